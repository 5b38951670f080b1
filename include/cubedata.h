/*
 * cubedata.h - the host image library shared by Quindor and every plug-in.
 *
 * An image record holds a cube of width x height x bands doubles in one of
 * two layouts (pixel after pixel, or band after band), its file type, name
 * and path, and small 8-bit display copies of its bands.  Plug-ins only ever
 * reach an image through these functions, so the record itself is opaque.
 * The record and all its buffers belong to the library: never free() a
 * pointer it hands out, and never keep one past the call that replaces it.
 *
 * Statuses are 0 for success and 1 for failure; on failure a message is
 * written into the caller's `error` buffer (when it is not NULL), which must
 * hold at least CUBEDATA_ERROR_SIZE bytes, and the record is left as it was.
 * Every call accepts a NULL image: getters then give 0, NULL or "", setters
 * do nothing, status calls fail.  The calls are safe on different records
 * at once, not on one record from two threads.
 */
#ifndef CUBEDATA_H
#define CUBEDATA_H

#include <glib.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CUBEDATA_API __attribute__((visibility("default")))
#else
#define CUBEDATA_API
#endif

/* "Pixel-View": the bands of a pixel together; "Band-View": band after band.
 * A file may carry any layout byte; the last enumerator gives the type room
 * for all 256 values, so such a byte is kept as it is. */
typedef enum { PV = 0, BV = 1, DATA_TYPE_BYTE_MAX = 0xFF } data_type_enum;
typedef enum { QDR = 0, MAT = 1, RAW = 2 } file_type_enum;

typedef struct image_struct image_struct;

/* Smallest error buffer a caller may hand to the library or a format plug-in. */
#define CUBEDATA_ERROR_SIZE 73

/* A new empty record (sizes 0, PV, QDR, no name, path or buffers), or NULL
 * when memory is short.  The host makes the records; plug-ins never do. */
CUBEDATA_API image_struct *new_image(void);
/* Frees the record, its three buffers, texts and metadata. */
CUBEDATA_API void free_image(image_struct *image);

/* The recorded values.  get_image_data is the sample buffer (NULL before
 * new_image_data), read and written in place: sample b of pixel (x, y) is
 * at (y*width + x)*bands + b in PV, b*width*height + y*width + x in BV.
 * The name and path texts are never NULL ("" when unset): an empty name
 * means the image has no file. */
CUBEDATA_API guint32 get_image_width(image_struct *image);
CUBEDATA_API guint32 get_image_height(image_struct *image);
CUBEDATA_API guint32 get_image_bands(image_struct *image);
CUBEDATA_API gdouble *get_image_data(image_struct *image);
CUBEDATA_API data_type_enum get_image_data_type(image_struct *image);
CUBEDATA_API file_type_enum get_image_file_type(image_struct *image);
CUBEDATA_API gchar *get_image_name(image_struct *image);
CUBEDATA_API gchar *get_image_path(image_struct *image);
CUBEDATA_API guint32 get_image_actual_band(image_struct *image);

/* Record a value, nothing else: the buffers keep the size they were made
 * with, so after changing the size or the bands call new_image_data (and
 * the band buffers) before touching the samples.  The name and the path are
 * copied; when memory is short the old text stays. */
CUBEDATA_API void set_image_width(image_struct *image, guint32 width);
CUBEDATA_API void set_image_height(image_struct *image, guint32 height);
CUBEDATA_API void set_image_bands(image_struct *image, guint32 bands);
CUBEDATA_API void set_image_data_type(image_struct *image, data_type_enum type);
CUBEDATA_API void set_image_file_type(image_struct *image, file_type_enum type);
CUBEDATA_API void set_image_name(image_struct *image, const gchar *name);
CUBEDATA_API void set_image_path(image_struct *image, const gchar *path);

/* Buffers sized from the recorded width, height and bands.
 *   new_image_data              the samples, width*height*bands doubles; on
 *                               a record that already has samples the block
 *                               is resized, keeping the samples that fit (in
 *                               their order) and zero beyond; a fresh block
 *                               is zero-filled
 *   new_image_data_bands        the table of per-band display copies (each
 *                               made when first asked for)
 *   new_image_data_actual_band  the current band's display copy, width *
 *                               height bytes; the current band becomes 0
 * On failure (status 1) the record keeps its old buffer.
 * Replacing the samples by a cube of another number of bands:
 * free_image_data, set_image_bands, new_image_data, fill get_image_data. */
CUBEDATA_API guint8 new_image_data(image_struct *image, gchar *error);
CUBEDATA_API guint8 new_image_data_bands(image_struct *image, gchar *error);
CUBEDATA_API guint8 new_image_data_actual_band(image_struct *image, gchar *error);
/* Free that buffer and record it as absent; a second call does nothing. */
CUBEDATA_API void free_image_data(image_struct *image);
CUBEDATA_API void free_image_data_bands(image_struct *image);
CUBEDATA_API void free_image_data_actual_band(image_struct *image);

/* Fills the 8-bit display copy of one band (the band's range stretched to
 * 0..255), allocating it on first use.  Fails without samples, without the
 * band table, for a band beyond the bands, or when memory is short; the
 * samples are only read. */
CUBEDATA_API guint8 set_image_data_band(image_struct *image, guint32 band, gchar *error);
/* Makes a band current: its display copy (made if need be) goes into the
 * current-band buffer.  Records the number even when there is no buffer. */
CUBEDATA_API void set_image_actual_band(image_struct *image, guint32 band);
/* The display copy of the current band (width x height bytes), or NULL. */
CUBEDATA_API guint8 *get_image_actual_band_data(image_struct *image);

/* Converts PV samples to BV in place and records BV; an image already in
 * BV is left as it is.  The sample buffer is replaced (a new block, the old
 * one freed): pointers from get_image_data taken before are stale.  When
 * memory is short it fails and the image stays PV. */
CUBEDATA_API guint8 exchange_pv_bv(image_struct *image, gchar *error);
/* The largest and smallest sample (NaN samples passed over; 0 and 0
 * without samples).  Only reads. */
CUBEDATA_API void image_max_min(image_struct *image, gdouble *max, gdouble *min);
/* (x - min) / (max - min) for every sample, in place; all 0 when
 * max == min. */
CUBEDATA_API void image_scale_0_1(image_struct *image);

/* Binary greyscale PGM (P5, maxval 255) of width x height bytes, with
 * `creator` and `comment` (either may be NULL or "") as comment lines.
 * Written whole or not at all (as cubedata_write_file_atomically): a
 * failure leaves an earlier file at `path` untouched.  Not synced to disk:
 * it is an inspection image. */
CUBEDATA_API guint8 save_pgm_byte(const gchar *path, const guint8 *bytes, guint32 width,
                                  guint32 height, gchar *error, const gchar *creator,
                                  const gchar *comment);

/* The largest sample of a ground truth, as a whole number: classes run
 * 1..C, 0 is no class.  0 without samples.  Only reads. */
CUBEDATA_API guint32 image_classes_number(image_struct *ground_truth);

/* Georeferencing and band metadata, for the file formats that hold them
 * (QDR and MAT files do not).  A record starts with none.  Per-band lists
 * keep their own count, which a processing step that changes the number of
 * bands leaves behind: a writer stores a list only when its count equals
 * the bands.  The getters' pointers stay valid until the next setter or
 * free_image_metadata; an absent text reads as "", an absent list as NULL
 * with count 0.  Setters copy their input; passing NULL (or count 0)
 * removes the item. */
CUBEDATA_API void set_image_geotransform(image_struct *image, const gdouble *transform);
/* TRUE and the six coefficients (x0, dx/dcol, dx/drow, y0, dy/dcol, dy/drow)
 * when the record has them. */
CUBEDATA_API gboolean get_image_geotransform(image_struct *image, gdouble *transform);
/* The coordinate system as WKT. */
CUBEDATA_API guint8 set_image_projection(image_struct *image, const gchar *wkt, gchar *error);
CUBEDATA_API const gchar *get_image_projection(image_struct *image);
CUBEDATA_API guint8 set_image_wavelengths(image_struct *image, const gdouble *values, guint32 count,
                                          gchar *error);
CUBEDATA_API const gdouble *get_image_wavelengths(image_struct *image, guint32 *count);
CUBEDATA_API guint8 set_image_wavelength_units(image_struct *image, const gchar *units,
                                               gchar *error);
CUBEDATA_API const gchar *get_image_wavelength_units(image_struct *image);
/* Full width at half maximum of each band, in the wavelengths' units. */
CUBEDATA_API guint8 set_image_fwhm(image_struct *image, const gdouble *values, guint32 count,
                                   gchar *error);
CUBEDATA_API const gdouble *get_image_fwhm(image_struct *image, guint32 *count);
/* The bad-band list: 1 for a good band, 0 for a bad one. */
CUBEDATA_API guint8 set_image_bbl(image_struct *image, const guint8 *flags, guint32 count,
                                  gchar *error);
CUBEDATA_API const guint8 *get_image_bbl(image_struct *image, guint32 *count);
/* The sample value that marks "no data". */
CUBEDATA_API void set_image_ignore_value(image_struct *image, gboolean present, gdouble value);
CUBEDATA_API gboolean get_image_ignore_value(image_struct *image, gdouble *value);
/* Names of the labels of a class map, index 0 being label 0. */
CUBEDATA_API guint8 set_image_class_names(image_struct *image, const gchar *const *names,
                                          guint32 count, gchar *error);
CUBEDATA_API guint32 get_image_class_names_number(image_struct *image);
CUBEDATA_API const gchar *get_image_class_name(image_struct *image, guint32 index);
/* A colour per label of a class map, `entries` red-green-blue triples. */
CUBEDATA_API guint8 set_image_colour_table(image_struct *image, const guint8 *rgb, guint32 entries,
                                           gchar *error);
CUBEDATA_API const guint8 *get_image_colour_table(image_struct *image, guint32 *entries);
/* Every item above of `from` into `to` (whose own are replaced); on failure
 * `to` keeps what it had. */
CUBEDATA_API guint8 copy_image_metadata(image_struct *to, image_struct *from, gchar *error);
CUBEDATA_API void free_image_metadata(image_struct *image);

/* The host's console: the text on standard output, flushed.  No newline
 * is added.  NULL prints nothing. */
CUBEDATA_API void imprimir_mensaje(const gchar *text);

/* Writes a file whole or not at all.  Creates a temporary file beside
 * `path` (same folder, so the rename cannot cross file systems) and calls
 * writer(stream, temp_path, user_data): the writer writes through `stream`
 * (open for "w+b"), or opens `temp_path` itself and leaves `stream` alone,
 * and returns TRUE when everything was written.  The file is then flushed,
 * synced to disk and renamed over `path`, and the folder synced.  Returns 0
 * on success.  On failure (the temporary file cannot be made, the writer
 * returns FALSE, a write, flush, sync or the rename fails) returns 1 with a
 * message in `error`, removes the temporary file and leaves an earlier
 * file at `path` as it was.  The writer must not close `stream`.  What
 * every format plug-in's save should use, since it gets the final path. */
typedef gboolean (*cubedata_file_writer)(FILE *stream, const gchar *temp_path, gpointer user_data);
CUBEDATA_API guint8 cubedata_write_file_atomically(const gchar *path, cubedata_file_writer writer,
                                                   gpointer user_data, gchar *error);

#ifdef __cplusplus
}
#endif

#endif /* CUBEDATA_H */
