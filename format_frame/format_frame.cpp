/*
 * format_frame.cpp - the format plug-ins' shared error text, record release
 * and last load step.
 */
#include "format_frame/format_frame.h"

#include <cstring>

namespace quindor::format {

// Copies fixed messages into the host's buffer, frees a record's buffers and ends a load by
// selecting band 0, using the first two when that step fails.
void set_error(gchar *error, const char *text) {
  if (error != nullptr) std::strcpy(error, text);
}

void release_record(image_struct *image) {
  free_image_data_bands(image);
  free_image_data_actual_band(image);
  free_image_data(image);
}

guint8 make_band_zero_current(image_struct *image, gchar *error) {
  // Widening the first factor keeps the whole product in 64 bits; an empty cube skips the band
  // read and still succeeds.
  const bool has_samples = guint64(get_image_width(image)) * get_image_height(image) *
                               get_image_bands(image) > 0;
  if (has_samples && set_image_data_band(image, 0, error) != 0) {
    set_error(error, "Error al leer la banda 0.");
    release_record(image);
    return 1;
  }
  set_image_actual_band(image, 0);
  return 0;
}

}  // namespace quindor::format
