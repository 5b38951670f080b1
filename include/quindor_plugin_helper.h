/*
 * quindor_plugin_helper.h - the part of a plug-in that is not its
 * algorithm, for plug-in authors: include it in one C (or C++) file.
 *
 * Processing plug-ins describe themselves once and name a run function:
 *
 *   static const quindor_param_field fields[] = {{16, "0.5"}};
 *   static const quindor_plugin_info info = {
 *       2, "Brightness", "1.0", "A. Author", "Help text...\n", fields, 1, NULL, NULL};
 *   static int brightness(quindor_run *r) { ... return 0; }
 *   QUINDOR_PROCESSING_PLUGIN(info, brightness)
 *
 * QUINDOR_PROCESSING_PLUGIN defines the eleven exports of quindor_plugin.h.
 * Its run sets up `mensaje`, copies every parameter field into a
 * NUL-terminated text, stores 0 into *fail, prints the banner, calls the
 * function (a nonzero result sets *fail), and frees all of it again.
 *
 * Format plug-ins get the error text, the three buffers of a load, its
 * last step, and (in cubedata.h) cubedata_write_file_atomically for saves.
 *
 * Everything here is static inline and so private to the plug-in.  It
 * uses GLib's locale-independent number parsing (a field "2.5" reads as
 * 2.5 under a comma-decimal locale too), so link glib-2.0, as
 * `pkg-config cubedata` and the CMake package Quindor do.
 */
#ifndef QUINDOR_PLUGIN_HELPER_H
#define QUINDOR_PLUGIN_HELPER_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quindor_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One parameter: its field width in bytes and its default text. */
typedef struct {
  guint32 width;
  const char *default_text;
} quindor_param_field;

typedef struct {
  guint32 ambito;            /* scope code; this host only shows it */
  const char *name;          /* plugin_name */
  const char *version;       /* plugin_version */
  const char *author;        /* plugin_author */
  const char *description;   /* plugin_description, the help text */
  const quindor_param_field *params;
  guint32 num_params;
  const char *banner_frame;  /* banner lines 1 and 3; NULL: 39 '#' */
  const char *banner_title;  /* banner line 2; NULL: "###  NAME  ###" */
} quindor_plugin_info;

/* What the run function gets: the run's arguments and its fields. */
typedef struct {
  const quindor_plugin_info *info;
  image_struct *image1;
  image_struct *ground_truth;
  guint32 **clasificacion;
  guint32 **segmentacion;
  char **fields; /* num_params NUL-terminated copies of the fields */
} quindor_run;

/* Parameter i as text ("" for an index beyond the parameters). */
static inline const char *quindor_field(const quindor_run *r, guint32 i) {
  return (r->fields != NULL && i < r->info->num_params) ? r->fields[i] : "";
}

/* Parameter i as atoi reads it, in every locale: blanks, sign, digits;
 * 0 when there is no number, saturated at the range of int. */
static inline int quindor_field_int(const quindor_run *r, guint32 i) {
  gint64 value = g_ascii_strtoll(quindor_field(r, i), NULL, 10);
  if (value > G_MAXINT) return G_MAXINT;
  if (value < G_MININT) return G_MININT;
  return (int)value;
}

/* Parameter i as atof reads it in the C locale; 0 when there is no number. */
static inline double quindor_field_double(const quindor_run *r, guint32 i) {
  return g_ascii_strtod(quindor_field(r, i), NULL);
}

/* printf into `mensaje` (cut at QUINDOR_MENSAJE_SIZE), then to the console. */
static inline void quindor_print(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
static inline void quindor_print(const char *format, ...) {
  va_list args;
  if (mensaje == NULL) return;
  va_start(args, format);
  vsnprintf(mensaje, QUINDOR_MENSAJE_SIZE, format, args);
  va_end(args);
  imprimir_mensaje(mensaje);
}

/* Hands a new zero-filled width x height map back through `map` (the
 * address the host passed): allocates it with calloc first, then frees the
 * host's old block and stores the new one.  NULL when memory is short, and
 * the host's map stays as it was. */
static inline guint32 *quindor_new_map(guint32 **map, size_t width, size_t height) {
  size_t pixels = width * height;
  guint32 *fresh = (guint32 *)calloc(pixels ? pixels : 1, sizeof(guint32));
  if (fresh == NULL || map == NULL) {
    free(fresh);
    return NULL;
  }
  free(*map);
  *map = fresh;
  return fresh;
}

/* The frame around a processing plug-in's run; used by the macro below. */
static inline guint32 quindor_run_frame(const quindor_plugin_info *info,
                                        int (*body)(quindor_run *), image_struct *image1,
                                        image_struct *ground_truth, guint32 **clasificacion,
                                        guint32 **segmentacion, const guchar *param, int *fail) {
  quindor_run r;
  size_t offset = 0;
  guint32 i;
  int ok = 1;
  if (fail) *fail = 0;
  r.info = info;
  r.image1 = image1;
  r.ground_truth = ground_truth;
  r.clasificacion = clasificacion;
  r.segmentacion = segmentacion;
  r.fields = info->num_params ? (char **)calloc(info->num_params, sizeof(char *)) : NULL;
  mensaje = (char *)calloc(QUINDOR_MENSAJE_SIZE, 1);
  ok = mensaje != NULL && (info->num_params == 0 || r.fields != NULL);
  for (i = 0; ok && i < info->num_params; ++i) {
    /* The block holds the fields back to back; one that is full has no NUL. */
    guint32 width = info->params[i].width;
    r.fields[i] = (char *)calloc((size_t)width + 1, 1);
    if (r.fields[i] == NULL) ok = 0;
    else if (param != NULL) memcpy(r.fields[i], param + offset, width);
    offset += width;
  }
  if (!ok) {
    imprimir_mensaje("Not enough memory for the parameters.\n");
    if (fail) *fail = 1;
  } else {
    char frame_line[64], title_line[128];
    const char *frame = info->banner_frame, *title = info->banner_title;
    if (frame == NULL) {
      memset(frame_line, '#', 39);
      strcpy(frame_line + 39, " \n");
      frame = frame_line;
    }
    if (title == NULL) {
      /* The name centred between "###" and "###" on 39 characters. */
      size_t length = strlen(info->name), inner = 33;
      size_t left = length < inner ? (inner - length) / 2 : 0;
      size_t right = length < inner ? inner - length - left : 0;
      snprintf(title_line, sizeof title_line, "###%*s%.*s%*s### \n", (int)left, "",
               (int)(length < 100 ? length : 100), info->name, (int)right, "");
      title = title_line;
    }
    imprimir_mensaje(frame);
    imprimir_mensaje(title);
    imprimir_mensaje(frame);
    if (body(&r) != 0 && fail) *fail = 1;
  }
  for (i = 0; r.fields != NULL && i < info->num_params; ++i) free(r.fields[i]);
  free(r.fields);
  free(mensaje);
  mensaje = NULL;
  return 0;
}

/* Appends `text` after the NUL-terminated text in `buffer`. */
static inline gboolean quindor_append_text(gchar *buffer, const char *text) {
  if (buffer != NULL && text != NULL) memcpy(buffer + strlen(buffer), text, strlen(text) + 1);
  return TRUE;
}

/* The eleven exports of a processing plug-in from INFO (a
 * quindor_plugin_info) and BODY, an int BODY(quindor_run *) that returns 0
 * on success. */
#define QUINDOR_PROCESSING_PLUGIN(INFO, BODY)                                                  \
  char *mensaje = NULL;                                                                       \
  guint32 ambito(void) { return (INFO).ambito; }                                              \
  guint32 num_param(void) { return (INFO).num_params; }                                       \
  guint32 parametros(guint8 param) {                                                          \
    return param < (INFO).num_params ? (INFO).params[param].width : 0;                        \
  }                                                                                           \
  guint8 parametro_data(guint8 param, guchar *data) {                                         \
    size_t length;                                                                            \
    if (param >= (INFO).num_params || data == NULL) return 1;                                 \
    length = strlen((INFO).params[param].default_text);                                       \
    if (length > (INFO).params[param].width) length = (INFO).params[param].width;             \
    memset(data, 0, (INFO).params[param].width);                                              \
    memcpy(data, (INFO).params[param].default_text, length);                                  \
    return 0;                                                                                 \
  }                                                                                           \
  guint32 tamano_total_param(void) {                                                          \
    guint32 i, total = 0;                                                                     \
    for (i = 0; i < (INFO).num_params; ++i) total += (INFO).params[i].width;                  \
    return total;                                                                             \
  }                                                                                           \
  gboolean plugin_name(gchar *texto) { return quindor_append_text(texto, (INFO).name); }      \
  gboolean plugin_author(gchar *texto) { return quindor_append_text(texto, (INFO).author); }  \
  gboolean plugin_version(gchar *texto) { return quindor_append_text(texto, (INFO).version); } \
  gboolean plugin_description(gchar *texto) {                                                 \
    return quindor_append_text(texto, (INFO).description);                                    \
  }                                                                                           \
  guint32 run(image_struct *image1, image_struct *image2, image_struct *ground_truth,         \
              guint32 **clasificacion, guint32 **segmentacion, guchar *param, int *fail) {    \
    (void)image2;                                                                             \
    return quindor_run_frame(&(INFO), BODY, image1, ground_truth, clasificacion,              \
                             segmentacion, param, fail);                                      \
  }

/* ---- format plug-ins ---- */

/* Copies `text` into the host's error buffer, cut to CUBEDATA_ERROR_SIZE. */
static inline void quindor_format_error(gchar *error, const char *text) {
  if (error != NULL) g_strlcpy(error, text, CUBEDATA_ERROR_SIZE);
}

/* The three buffers of a load, after width, height, bands and layout are
 * recorded: 0, or 1 with the library's message in `error` and nothing
 * left allocated. */
static inline guint8 quindor_new_image_buffers(image_struct *image, gchar *error) {
  if (new_image_data(image, error) == 0 && new_image_data_bands(image, error) == 0 &&
      new_image_data_actual_band(image, error) == 0)
    return 0;
  free_image_data(image);
  free_image_data_bands(image);
  free_image_data_actual_band(image);
  return 1;
}

/* The last step of a load, once the samples are in: band 0's display copy
 * made and current.  0, or 1 with the buffers released. */
static inline guint8 quindor_finish_load(image_struct *image, gchar *error) {
  if (get_image_bands(image) > 0 && get_image_width(image) > 0 && get_image_height(image) > 0 &&
      set_image_data_band(image, 0, error) != 0) {
    free_image_data(image);
    free_image_data_bands(image);
    free_image_data_actual_band(image);
    return 1;
  }
  set_image_actual_band(image, 0);
  return 0;
}

#ifdef __cplusplus
}
#endif

#endif /* QUINDOR_PLUGIN_HELPER_H */
