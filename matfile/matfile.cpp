/*
 * matfile.cpp - the format plug-in for MAT files, over libmatio.
 *
 * Loading takes the first variable of the file, whatever its name, and
 * makes it a band-sequential image (rows = height, columns = width, pages =
 * bands).  Saving writes one version-5 variable "Quindor", zlib-compressed,
 * through the writer the host shares (mat_writer.h): a rows x columns x bands double array (or int32 class with data_int) for
 * multi-band images; a single-band image becomes a uint8 matrix when every
 * sample is a whole number in 0..255 (class maps, ground truths) and a
 * double matrix otherwise, so no value is ever wrapped.  The file is
 * written beside the target under a temporary name, read back (the MAT
 * library does not report failed writes), synced, and renamed only once it
 * is complete, so a failed save leaves an existing file as it was.
 */
#include <matio.h>

#include <string>

#include "cubedata.h"
#include "format_frame/format_frame.h"
#include "mat_reader.h"
#include "matfile/mat_screen.h"
#include "matfile/mat_variable.h"
#include "mat_writer.h"
#include "quindor_export.h"

namespace {

constexpr const char kVariableName[] = "Quindor";

constexpr const char kOutOfMemory[] = "No se ha podido reservar memoria para almacenar los datos.";

using quindor::format::set_error;
using quindor::mat::MatFile;
using quindor::mat::Variable;

guint8 load(image_struct *image, gchar *error) {
  if (get_image_name(image)[0] == '\0') {
    set_error(error, "Missing filename.");
    return 1;
  }
  if (const char *why = quindor::mat::screen_before_open(get_image_path(image))) {
    set_error(error, why);
    return 1;
  }
  MatFile file(Mat_Open(get_image_path(image), MAT_ACC_RDONLY));
  if (!file) {
    set_error(error, "Error opening MAT file.");
    return 1;
  }
  quindor::mat::ElementScreen screen(file.get());
  if (const char *why = screen.next()) {
    set_error(error, why);
    return 1;
  }
  Variable info(Mat_VarReadNextInfo(file.get()));
  if (!info) {
    set_error(error, "No se encuentran datos dentro del fichero indicado.");
    return 1;
  }
  return quindor::mat::load_variable(file.get(), info.get(), 0, image, error);
}

// The plug-in's images are always the one variable "Quindor".
guint8 save(const gchar *filename, image_struct *image, gchar *error, gboolean data_int) {
  const std::string why = quindor::mat::save_variable(filename, kVariableName, image, data_int);
  if (why.empty()) return 0;
  set_error(error, why.c_str());
  return 1;
}

}  // namespace

extern "C" {

QUINDOR_EXPORT guint8 is_valid_mat_file(const gchar *name) {
  return name != nullptr && quindor::mat::opens(name) ? 0 : 1;
}

QUINDOR_EXPORT guint8 load_mat_data(image_struct *image, gchar *error) {
  if (image == nullptr) {
    set_error(error, "Missing filename.");
    return 1;
  }
  return quindor::format::guarded(error, kOutOfMemory, [&] { return load(image, error); });
}

QUINDOR_EXPORT guint8 save_mat_data(const gchar *filename, image_struct *image, gchar *error,
                                    gboolean data_int) {
  if (filename == nullptr || image == nullptr) {
    set_error(error, "Error creating MAT file.");
    return 1;
  }
  return quindor::format::guarded(error, kOutOfMemory,
                                  [&] { return save(filename, image, error, data_int); });
}

}  // extern "C"
