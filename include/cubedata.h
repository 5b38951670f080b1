/*
 * cubedata.h - the host image library shared by Quindor and every plug-in.
 *
 * An image record holds a cube of width x height x bands doubles in one of
 * two layouts (pixel after pixel, or band after band), its file type, name
 * and path, and small 8-bit display copies of its bands.  Plug-ins only ever
 * reach an image through these functions, so the record itself is opaque.
 *
 * Statuses are 0 for success and 1 for failure; on failure a message is
 * written into the caller's `error` buffer, which must hold at least 73 bytes.
 */
#ifndef CUBEDATA_H
#define CUBEDATA_H

#include <glib.h>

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

CUBEDATA_API image_struct *new_image(void);
CUBEDATA_API void free_image(image_struct *image);

CUBEDATA_API guint32 get_image_width(image_struct *image);
CUBEDATA_API guint32 get_image_height(image_struct *image);
CUBEDATA_API guint32 get_image_bands(image_struct *image);
CUBEDATA_API gdouble *get_image_data(image_struct *image);
CUBEDATA_API data_type_enum get_image_data_type(image_struct *image);
CUBEDATA_API file_type_enum get_image_file_type(image_struct *image);
CUBEDATA_API gchar *get_image_name(image_struct *image);
CUBEDATA_API gchar *get_image_path(image_struct *image);
CUBEDATA_API guint32 get_image_actual_band(image_struct *image);

CUBEDATA_API void set_image_width(image_struct *image, guint32 width);
CUBEDATA_API void set_image_height(image_struct *image, guint32 height);
CUBEDATA_API void set_image_bands(image_struct *image, guint32 bands);
CUBEDATA_API void set_image_data_type(image_struct *image, data_type_enum type);
CUBEDATA_API void set_image_file_type(image_struct *image, file_type_enum type);
CUBEDATA_API void set_image_name(image_struct *image, const gchar *name);
CUBEDATA_API void set_image_path(image_struct *image, const gchar *path);

/* Buffers sized from the recorded width, height and bands.  new_image_data
 * on a record that already has samples resizes them, keeping those that fit
 * (zero beyond); on failure the old samples stay. */
CUBEDATA_API guint8 new_image_data(image_struct *image, gchar *error);
CUBEDATA_API guint8 new_image_data_bands(image_struct *image, gchar *error);
CUBEDATA_API guint8 new_image_data_actual_band(image_struct *image, gchar *error);
CUBEDATA_API void free_image_data(image_struct *image);
CUBEDATA_API void free_image_data_bands(image_struct *image);
CUBEDATA_API void free_image_data_actual_band(image_struct *image);

/* Fills the 8-bit display copy of one band (the band's range stretched to 0..255). */
CUBEDATA_API guint8 set_image_data_band(image_struct *image, guint32 band, gchar *error);
/* Makes a band current: its display copy goes into the current-band buffer. */
CUBEDATA_API void set_image_actual_band(image_struct *image, guint32 band);
/* The display copy of the current band (width x height bytes), or NULL. */
CUBEDATA_API guint8 *get_image_actual_band_data(image_struct *image);

/* Converts PV samples to BV; an image already in BV is left as it is. */
CUBEDATA_API guint8 exchange_pv_bv(image_struct *image, gchar *error);
CUBEDATA_API void image_max_min(image_struct *image, gdouble *max, gdouble *min);
/* (x - min) / (max - min) for every sample; all 0 when max == min. */
CUBEDATA_API void image_scale_0_1(image_struct *image);

/* Binary greyscale PGM (P5, maxval 255) of width x height bytes. */
CUBEDATA_API guint8 save_pgm_byte(const gchar *path, const guint8 *bytes, guint32 width,
                                  guint32 height, gchar *error, const gchar *creator,
                                  const gchar *comment);

/* The largest label of a ground truth: classes run 1..C, 0 is no class. */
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

/* The host's console: the text on standard output, flushed. */
CUBEDATA_API void imprimir_mensaje(const gchar *text);

#ifdef __cplusplus
}
#endif

#endif /* CUBEDATA_H */
