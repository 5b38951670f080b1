/*
 * matfile.cpp - the format plug-in for MAT files, over libmatio.
 *
 * Loading takes the first variable of the file, whatever its name, and
 * makes it a band-sequential image (rows = height, columns = width, pages =
 * bands).  Saving writes one version-5 variable "Quindor", zlib-compressed:
 * a rows x columns x bands double array (or int32 class with data_int) for
 * multi-band images; a single-band image becomes a uint8 matrix when every
 * sample is a whole number in 0..255 (class maps, ground truths) and a
 * double matrix otherwise, so no value is ever wrapped.  The file is
 * written beside the target under a temporary name, read back (the MAT
 * library does not report failed writes), synced, and renamed only once it
 * is complete, so a failed save leaves an existing file as it was.
 */
#include <matio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "atomic_file.h"
#include "cubedata.h"
#include "format_frame.h"
#include "mat_reader.h"
#include "mat_screen.h"
#include "mat_variable.h"
#include "openmp_run.h"
#include "quindor_export.h"

namespace {

constexpr const char kVariableName[] = "Quindor";

constexpr const char kOutOfMemory[] = "No se ha podido reservar memoria para almacenar los datos.";

using quindor::format::set_error;
using quindor::mat::MatFile;
using quindor::mat::Variable;

struct Free {
  void operator()(void *block) const { std::free(block); }
};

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

// A single-band image keeps its exact values in uint8 only when each one
// is a whole number in 0..255.
bool fits_in_bytes(const double *samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const double v = samples[i];
    if (!(v >= 0.0 && v <= 255.0) || v != std::floor(v)) return false;
  }
  return true;
}

// The image's samples in MAT order: page after page, each column-major.
// Pages go to the OpenMP threads; every sample is copied once.
void to_column_major(const double *samples, data_type_enum layout, size_t height, size_t width,
                     size_t bands, double *out) {
  const size_t plane = height * width;
  quindor::frame::keep_openmp_runtime_loaded();
  std::optional<quindor::OpenMpTeam> team;  // only a pass that starts threads counts them
  if (plane * bands >= 65536) team.emplace();
#pragma omp parallel for schedule(static) if (plane * bands >= 65536)
  for (size_t band = 0; band < bands; ++band) {
    double *page = out + band * plane;
    for (size_t row = 0; row < height; ++row)
      for (size_t column = 0; column < width; ++column) {
        const size_t pixel = row * width + column;
        page[column * height + row] =
            layout == BV ? samples[band * plane + pixel] : samples[pixel * bands + band];
      }
  }
}

guint8 save(const gchar *filename, image_struct *image, gchar *error, gboolean data_int) {
  const size_t width = get_image_width(image), height = get_image_height(image),
               bands = get_image_bands(image);
  const uint64_t count = uint64_t(width) * height * bands;
  if (count > UINT32_MAX) {
    set_error(error, "La imagen tiene más elementos de los que caben en 32 bits.");
    return 1;
  }
  quindor::AtomicFile output(filename);
  if (!output.ok()) {
    set_error(error, "Error creating MAT file.");
    return 1;
  }
  output.close_stream();
  MatFile file(Mat_CreateVer(output.temp_path().c_str(), nullptr, MAT_FT_MAT5));
  if (!file) {
    set_error(error, "Error creating MAT file.");
    return 1;
  }
  std::unique_ptr<double, Free> column_major(
      static_cast<double *>(std::calloc(count ? count : 1, sizeof(double))));
  if (!column_major) {
    set_error(error, kOutOfMemory);
    return 1;
  }
  const data_type_enum layout = get_image_data_type(image);
  if (layout != PV && layout != BV) {
    set_error(error, "El tipo de datos de la imagen debe tener formato Pixel-View o Band-View.");
    return 1;
  }
  const double *samples = get_image_data(image);
  if (count > 0 && samples == nullptr) {
    set_error(error, "La imagen no tiene datos.");
    return 1;
  }
  if (count > 0) to_column_major(samples, layout, height, width, bands, column_major.get());

  // The library writes from our buffers (no copy of the cube of its own);
  // they outlive the variable.
  std::unique_ptr<guint8, Free> bytes;
  Variable variable;
  // A 0-band image stays rows x columns x 0: as a matrix it would declare
  // samples it does not have.
  if (bands != 1) {
    size_t dims[3] = {height, width, bands};
    variable.reset(Mat_VarCreate(kVariableName, data_int ? MAT_C_INT32 : MAT_C_DOUBLE,
                                 MAT_T_DOUBLE, 3, dims, column_major.get(), MAT_F_DONT_COPY_DATA));
  } else if (fits_in_bytes(column_major.get(), count)) {
    bytes.reset(static_cast<guint8 *>(std::calloc(count ? count : 1, 1)));
    if (!bytes) {
      set_error(error, kOutOfMemory);
      return 1;
    }
    for (size_t i = 0; i < count; ++i) bytes.get()[i] = guint8(column_major.get()[i]);
    size_t dims[2] = {height, width};
    variable.reset(Mat_VarCreate(kVariableName, MAT_C_UINT8, MAT_T_UINT8, 2, dims, bytes.get(),
                                 MAT_F_DONT_COPY_DATA));
  } else {
    size_t dims[2] = {height, width};
    variable.reset(Mat_VarCreate(kVariableName, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims,
                                 column_major.get(), MAT_F_DONT_COPY_DATA));
  }
  if (!variable) {
    set_error(error, "Error creating variable Quindor in MAT file.");
    return 1;
  }
  const bool written = Mat_VarWrite(file.get(), variable.get(), MAT_COMPRESSION_ZLIB) == 0;
  variable.reset();
  const bool closed = Mat_Close(file.release()) == 0;
  // The library reports no failed write (a full disk, a file-size limit),
  // so the file it left is read back before it may replace the target: its
  // one variable must lie inside the file and inflate to all its values.
  if (!written || !closed ||
      quindor::mat::screen_stored_values(output.temp_path().c_str(), 0) != nullptr ||
      !output.commit()) {
    set_error(error, "Error writing variable Quindor in MAT file.");
    return 1;
  }
  return 0;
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
