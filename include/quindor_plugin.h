/*
 * quindor_plugin.h - the C interface between Quindor and its plug-ins:
 * every name the host looks up in a plug-in library, with its signature
 * and the contract each side keeps.  A plug-in written against this header
 * (and cubedata.h, which it includes) alone works; quindor_plugin_helper.h
 * only saves typing.  The page quindor-plugins(7) walks through examples.
 *
 * Stability.  QUINDOR_PLUGIN_INTERFACE counts incompatible changes of this
 * contract.  Within one value no export is removed, renamed or given
 * another signature, no new export is required of a plug-in, and the host
 * keeps every promise below; libcubedata only gains calls (its soname,
 * libcubedata.so.1, changes when one would change or go).  A plug-in built
 * for interface 1 loads in every host of interface 1.
 *
 * Two kinds of plug-in, told apart by whether the library exports `run`:
 *
 * - A processing plug-in exports exactly the eleven names declared below:
 *   ambito, num_param, parametros, parametro_data, tamano_total_param,
 *   plugin_name, plugin_author, plugin_version, plugin_description, run and
 *   the variable mensaje.  Since every processing plug-in exports the same
 *   names, the host opens each library with RTLD_LOCAL, and a plug-in must
 *   bind its own names: link with -Wl,-Bsymbolic, compile with
 *   -fvisibility=hidden and export only these names (a version script).
 *   A library that lacks one of the eleven is reported and skipped.
 *
 * - A format plug-in exports three functions named after its format,
 *   is_valid_<fmt>_file, load_<fmt>_data and save_<fmt>_data, where <fmt>
 *   is the library's file name without ".so" (tiny.so: is_valid_tiny_file,
 *   ...).  The host saves a file through the format whose <fmt> is the
 *   file's extension (".tiny").  QUINDOR_DECLARE_FORMAT_PLUGIN(fmt) below
 *   declares the three.  (The built-in matfile.so is the one exception: it
 *   answers to "mat" and its save takes a fourth argument.)
 *
 * The declarations carry default visibility, so a definition in a file
 * compiled with -fvisibility=hidden is exported all the same.
 */
#ifndef QUINDOR_PLUGIN_H
#define QUINDOR_PLUGIN_H

#include "cubedata.h"

/* Incompatible changes of the contract below; see "Stability" above. */
#define QUINDOR_PLUGIN_INTERFACE 1

#if defined(__GNUC__)
#define QUINDOR_PLUGIN_API __attribute__((visibility("default")))
#else
#define QUINDOR_PLUGIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Room the host gives each text function (the texts and the NUL). */
#define QUINDOR_TEXT_BUFFER_SIZE 4096
/* Size of the message buffer every run sets up in `mensaje`. */
#define QUINDOR_MENSAJE_SIZE 300

/* ------------------------------------------------------------------------
 * Processing plug-ins
 *
 * The host may load, query and run a plug-in in any order and any number
 * of times; a plug-in keeps no state from one call to the next.  Queries
 * may come at any time, before or after a run.
 * --------------------------------------------------------------------- */

/* The plug-in's scope code, a constant.  This host shows it in `quindor
 * plugins` and does nothing else with it: any processing plug-in runs on
 * any image. */
QUINDOR_PLUGIN_API guint32 ambito(void);

/* The number N of parameters, 0 to 255. */
QUINDOR_PLUGIN_API guint32 num_param(void);

/* The width in bytes of parameter `param`'s field when param < N, else 0. */
QUINDOR_PLUGIN_API guint32 parametros(guint8 param);

/* When param < N: writes exactly parametros(param) bytes at `data`, the
 * default text followed by NUL bytes up to the field width, and returns 0.
 * Otherwise writes nothing and returns 1.  `data` holds at least the
 * field's width. */
QUINDOR_PLUGIN_API guint8 parametro_data(guint8 param, guchar *data);

/* The sum of parametros(i) for i < N: the size of the parameter block. */
QUINDOR_PLUGIN_API guint32 tamano_total_param(void);

/* The four text functions, each of type plugin_text_fn: append the text,
 * NUL included, after the NUL-terminated text already in `texto`
 * (concatenation, not a copy to the start) and return TRUE.  The host
 * passes an empty buffer of QUINDOR_TEXT_BUFFER_SIZE bytes.  UTF-8.
 *   plugin_name         the name shown and accepted by `quindor run`
 *                       (besides the file name)
 *   plugin_author       an author credit
 *   plugin_version      the version text
 *   plugin_description  the help text of `quindor plugins NAME`        */
QUINDOR_PLUGIN_API gboolean plugin_name(gchar *texto);
QUINDOR_PLUGIN_API gboolean plugin_author(gchar *texto);
QUINDOR_PLUGIN_API gboolean plugin_version(gchar *texto);
QUINDOR_PLUGIN_API gboolean plugin_description(gchar *texto);

/* The message buffer.  Each run points it at a fresh zero-filled buffer of
 * QUINDOR_MENSAJE_SIZE bytes before its first message, formats messages
 * with values into it and passes it to imprimir_mensaje, and frees it (and
 * sets it back to NULL) before returning.  The host only looks it up. */
QUINDOR_PLUGIN_API extern char *mensaje;

/* One run on the host's records.  Returns 0; the host reads only *fail.
 *
 * image1        the open image, never NULL.  Its samples arrive in the
 *               layout they were loaded in: a QDR file keeps the layout it
 *               was saved in (PV or BV), every other source arrives BV.  A
 *               plug-in that needs BV calls exchange_pv_bv first, and may
 *               leave the image in BV.  It may replace the samples
 *               (free_image_data, set_image_bands, new_image_data) and so
 *               change the number of bands.
 * image2        always NULL in this host.
 * ground_truth  never NULL.  When the user gives a ground truth: a
 *               one-band image of image1's size whose samples are labels
 *               1..C (0 = unlabelled).  When none is given: an image of
 *               image1's size whose image_classes_number() is the number
 *               of classes in the classification map (0 without one); its
 *               samples are then no labels.
 * clasificacion, segmentacion
 *               addresses of the host's two map pointers.  A map is width x
 *               height guint32 labels, row-major, of image1's size; a
 *               pointer is NULL when the host has no such map.  The
 *               classes of a classification map are numbered 1..C (0 = no
 *               class), C being image_classes_number(ground_truth).  To
 *               change a map in place, write through the pointer.  To hand
 *               back a new map, free(*map) (free(NULL) is harmless),
 *               allocate width x height guint32 with malloc or calloc,
 *               sized from image1 after the processing, and store it in
 *               *map: the host owns and frees it from then on.
 * param         the parameter block, tamano_total_param() bytes (NULL when
 *               that is 0): the fields of parameters 0, 1, ... back to
 *               back, each exactly parametros(i) bytes, no separators.  A
 *               value shorter than its field is NUL-padded; one that fills
 *               it has no NUL.  Copy each field into a buffer one byte
 *               longer before reading it as text.  Fields the user did not
 *               set hold the default text.  Bring values out of range into
 *               range rather than failing.
 * fail          store 0 on success, nonzero on failure; set it on every
 *               path.  A failure should say why through imprimir_mensaje.
 *
 * Every run prints a three-line banner through imprimir_mensaje (a frame
 * line, a title line, the frame line) before any other output, and frees
 * everything it allocated except the maps it hands back.
 *
 * Threads: the host calls run on one thread at a time for each library
 * (calls of one plug-in are serialised; different plug-ins may run at
 * once in the Python module), so `mensaje` needs no lock.  A plug-in may
 * use OpenMP inside the call, as long as every parallel region ends
 * before run returns; it starts no thread that outlives the call.
 *
 * Working directory: the host runs each call in a folder of its own that
 * holds a plugins/output/ folder (`quindor run`: a temporary folder, or
 * the one --keep-inspection DIR names; `quindor classify`: its --out
 * folder; Python: a temporary folder); inspection images go there under
 * relative names ("plugins/output/NAME.pgm", with save_pgm_byte).  Input
 * and output files are the host's business: run never opens them. */
QUINDOR_PLUGIN_API guint32 run(image_struct *image1, image_struct *image2,
                               image_struct *ground_truth, guint32 **clasificacion,
                               guint32 **segmentacion, guchar *param, int *fail);

/* ------------------------------------------------------------------------
 * Format plug-ins
 *
 * No parameters, no banner, no messages through imprimir_mensaje, no state
 * between calls.  `error` is the caller's buffer of at least
 * CUBEDATA_ERROR_SIZE bytes; on failure write one NUL-terminated message
 * into it (it is shown quoted after the host's own sentence) and return 1.
 * All results are 0 for success.
 *
 * is_valid_<fmt>_file(name)
 *     0 when the file `name` is of this format, 1 when it is not or cannot
 *     be read.  Only reads; cheap (the host asks every format in turn, the
 *     built-in gdal last).
 * load_<fmt>_data(image, error)
 *     Reads the file get_image_path(image) into the fresh record `image`:
 *     set_image_width / _height / _bands / _data_type, then
 *     new_image_data, new_image_data_bands, new_image_data_actual_band,
 *     the samples into get_image_data(image), set_image_data_band(image,
 *     0, error) and set_image_actual_band(image, 0).  On failure release
 *     what was allocated (free_image_data, free_image_data_bands,
 *     free_image_data_actual_band) and return 1.  The host sets the file
 *     type and frees the record.
 * save_<fmt>_data(filename, image, error)
 *     Writes the record to `filename`, only reading it.  `filename` is the
 *     final path: the host promises that a failed save leaves an earlier
 *     file as it was and nothing beside it, so write through
 *     cubedata_write_file_atomically (cubedata.h), never straight to the
 *     name.
 * --------------------------------------------------------------------- */
#define QUINDOR_DECLARE_FORMAT_PLUGIN(fmt)                                                    \
  QUINDOR_PLUGIN_API guint8 is_valid_##fmt##_file(const gchar *name);                        \
  QUINDOR_PLUGIN_API guint8 load_##fmt##_data(image_struct *image, gchar *error);            \
  QUINDOR_PLUGIN_API guint8 save_##fmt##_data(const gchar *filename, image_struct *image,    \
                                              gchar *error)

/* ---- what the host holds after dlsym ---- */
typedef guint32 (*ambito_fn)(void);
typedef guint32 (*num_param_fn)(void);
typedef guint32 (*parametros_fn)(guint8 param);
typedef guint8 (*parametro_data_fn)(guint8 param, guchar *data);
typedef guint32 (*tamano_total_param_fn)(void);
/* plugin_name, plugin_author, plugin_version and plugin_description. */
typedef gboolean (*plugin_text_fn)(gchar *texto);
typedef guint32 (*run_fn)(image_struct *image1, image_struct *image2,
                          image_struct *ground_truth, guint32 **clasificacion,
                          guint32 **segmentacion, guchar *param, int *fail);
typedef guint8 (*is_valid_file_fn)(const gchar *name);
typedef guint8 (*load_data_fn)(image_struct *image, gchar *error);
typedef guint8 (*save_data_fn)(const gchar *filename, image_struct *image, gchar *error);
/* The built-in matfile's save_mat_data: data_int stores integers. */
typedef guint8 (*save_data_int_fn)(const gchar *filename, image_struct *image, gchar *error,
                                   gboolean data_int);

#ifdef __cplusplus
}
#endif

#endif /* QUINDOR_PLUGIN_H */
