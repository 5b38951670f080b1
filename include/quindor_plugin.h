/*
 * quindor_plugin.h - what Quindor looks up in a plug-in library.
 *
 * Processing plug-ins export the same eleven names (ten functions and the
 * message buffer `mensaje`), so each library is loaded with its names kept
 * private.  Format plug-ins export three functions whose names carry the
 * format's short name: is_valid_<fmt>_file, load_<fmt>_data, save_<fmt>_data.
 * The typedefs are what the host uses after dlsym.
 */
#ifndef QUINDOR_PLUGIN_H
#define QUINDOR_PLUGIN_H

#include "cubedata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- processing plug-ins ---- */
typedef guint32 (*ambito_fn)(void);
typedef guint32 (*num_param_fn)(void);
typedef guint32 (*parametros_fn)(guint8 param);
typedef guint8 (*parametro_data_fn)(guint8 param, guchar *data);
typedef guint32 (*tamano_total_param_fn)(void);
typedef gboolean (*plugin_text_fn)(gchar *texto);
typedef guint32 (*run_fn)(image_struct *image1, image_struct *image2,
                          image_struct *ground_truth, guint32 **clasificacion,
                          guint32 **segmentacion, guchar *param, int *fail);

/* ---- format plug-ins ---- */
typedef guint8 (*is_valid_file_fn)(const gchar *name);
typedef guint8 (*load_data_fn)(image_struct *image, gchar *error);
typedef guint8 (*save_data_fn)(const gchar *filename, image_struct *image, gchar *error);
typedef guint8 (*save_data_int_fn)(const gchar *filename, image_struct *image, gchar *error,
                                   gboolean data_int);

/* Longest help text of the set (pcaprofile's 1137 bytes) with its NUL. */
#define QUINDOR_TEXT_BUFFER_SIZE 4096
/* Size of the message buffer every run sets up. */
#define QUINDOR_MENSAJE_SIZE 300

#ifdef __cplusplus
}
#endif

#endif /* QUINDOR_PLUGIN_H */
