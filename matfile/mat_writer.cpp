/*
 * mat_writer.cpp - one image into one named MAT variable, for the matfile
 * plug-in ("Quindor") and the host (a name per content).  The library
 * reports no failed write, so the file is read back before it replaces
 * the target.
 */
#include "mat_writer.h"

#include <matio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "atomic_file.h"
#include "matfile/mat_screen.h"
#include "matfile/mat_variable.h"
#include "plugin_frame/openmp_run.h"

namespace quindor::mat {

namespace {

constexpr const char kOutOfMemory[] = "No se ha podido reservar memoria para almacenar los datos.";

struct Free {
  void operator()(void *block) const { std::free(block); }
};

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

}  // namespace

bool is_variable_name(const std::string &name) {
  if (name.empty() || name.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

std::string save_variable(const std::string &filename, const std::string &name,
                          image_struct *image, bool data_int) {
  const size_t width = get_image_width(image), height = get_image_height(image),
               bands = get_image_bands(image);
  const uint64_t count = uint64_t(width) * height * bands;
  if (count > UINT32_MAX) return "La imagen tiene más elementos de los que caben en 32 bits.";
  AtomicFile output(filename);
  if (!output.ok()) return "Error creating MAT file.";
  output.close_stream();
  MatFile file(Mat_CreateVer(output.temp_path().c_str(), nullptr, MAT_FT_MAT5));
  if (!file) return "Error creating MAT file.";
  std::unique_ptr<double, Free> column_major(
      static_cast<double *>(std::calloc(count ? count : 1, sizeof(double))));
  if (!column_major) return kOutOfMemory;
  const data_type_enum layout = get_image_data_type(image);
  if (layout != PV && layout != BV)
    return "El tipo de datos de la imagen debe tener formato Pixel-View o Band-View.";
  const double *samples = get_image_data(image);
  if (count > 0 && samples == nullptr) return "La imagen no tiene datos.";
  if (count > 0) to_column_major(samples, layout, height, width, bands, column_major.get());

  // The library writes from our buffers (no copy of the cube of its own);
  // they outlive the variable.
  std::unique_ptr<guint8, Free> bytes;
  Variable variable;
  // A 0-band image stays rows x columns x 0: as a matrix it would declare
  // samples it does not have.
  if (bands != 1) {
    size_t dims[3] = {height, width, bands};
    variable.reset(Mat_VarCreate(name.c_str(), data_int ? MAT_C_INT32 : MAT_C_DOUBLE,
                                 MAT_T_DOUBLE, 3, dims, column_major.get(), MAT_F_DONT_COPY_DATA));
  } else if (fits_in_bytes(column_major.get(), count)) {
    bytes.reset(static_cast<guint8 *>(std::calloc(count ? count : 1, 1)));
    if (!bytes) return kOutOfMemory;
    for (size_t i = 0; i < count; ++i) bytes.get()[i] = guint8(column_major.get()[i]);
    size_t dims[2] = {height, width};
    variable.reset(Mat_VarCreate(name.c_str(), MAT_C_UINT8, MAT_T_UINT8, 2, dims, bytes.get(),
                                 MAT_F_DONT_COPY_DATA));
  } else {
    size_t dims[2] = {height, width};
    variable.reset(Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims,
                                 column_major.get(), MAT_F_DONT_COPY_DATA));
  }
  if (!variable) return "Error creating variable " + name + " in MAT file.";
  const bool written = Mat_VarWrite(file.get(), variable.get(), MAT_COMPRESSION_ZLIB) == 0;
  variable.reset();
  const bool closed = Mat_Close(file.release()) == 0;
  // The library reports no failed write (a full disk, a file-size limit),
  // so the file it left is read back before it may replace the target: its
  // one variable must lie inside the file and inflate to all its values.
  if (!written || !closed || screen_stored_values(output.temp_path().c_str(), 0) != nullptr ||
      !output.commit())
    return "Error writing variable " + name + " in MAT file.";
  return "";
}

}  // namespace quindor::mat
