/*
 * mat_variable.cpp - one MAT variable into an image record, for the plug-in
 * and the reader of named variables alike.
 */
#include "mat_variable.h"

#include "mat_screen.h"
#include "openmp_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "format_frame.h"

namespace quindor::mat {

namespace {

// The texts that refusal returns must each stay within the 72 bytes its declaration promises; the
// limit counts bytes, so an accented letter in UTF-8 uses two.
constexpr const char kRankMessage[] = "El número de dimensiones debe ser 2 o 3.";
constexpr const char kTooManyElements[] = "La variable tiene más elementos de los que caben en 32 bits.";
constexpr const char kUnreadable[] = "No se pueden leer los datos de la variable.";

using quindor::format::release_record;
using quindor::format::set_error;

// Every element converted by value; logical data are 0 or 1 whatever byte
// the writer stored for "true".  Each page is transposed in square tiles so
// that both the column-major source and the row-major target are walked
// through short contiguous runs; the result is the plain element-by-element
// reorder, only the order of the copies differs.
constexpr size_t kTile = 32;

// Does no bounds checks: `data` and `out` must each hold height * width * bands elements, which
// to_band_sequential establishes for the source. In a page of 2 rows by 3 columns, the sample at
// row 0, column 1 is read from index 1 * 2 + 0 = 2 and written to index 0 * 3 + 1 = 1.
template <class Element>
void reorder(const void *data, size_t height, size_t width, size_t bands, bool logical,
             double *out) {
  const Element *source = static_cast<const Element *>(data);
  // Rounded up so that a last, shorter strip is kept: 33 rows give two strips, the second holding
  // one row.
  const size_t plane = height * width, strips = (height + kTile - 1) / kTile;
  quindor::frame::keep_openmp_runtime_loaded();
  std::optional<quindor::OpenMpTeam> team;  // only a pass that starts threads counts them
  if (plane * bands >= 65536) team.emplace();
  // Strips of kTile rows of every page go to the OpenMP threads; each sample
  // is converted once, by whichever thread, so the result is the same.
#pragma omp parallel for collapse(2) schedule(static) if (plane * bands >= 65536)
  for (size_t band = 0; band < bands; ++band) {
    for (size_t strip = 0; strip < strips; ++strip) {
      // Both page pointers are computed inside the strip loop because collapse(2) needs the two
      // loops directly nested. Strips cover disjoint rows, so no two threads write the same
      // sample.
      const Element *page = source + band * plane;
      double *target = out + band * plane;
      const size_t row0 = strip * kTile;
      const size_t row_end = std::min(height, row0 + kTile);
      for (size_t column0 = 0; column0 < width; column0 += kTile) {
        const size_t column_end = std::min(width, column0 + kTile);
        for (size_t column = column0; column < column_end; ++column)
          for (size_t row = row0; row < row_end; ++row) {
            const Element value = page[column * height + row];
            target[row * width + column] =
                logical ? (value != 0 ? 1.0 : 0.0) : static_cast<double>(value);
          }
      }
    }
  }
}

struct Shape {
  size_t height, width, bands;
};

// Reads dims[0] and dims[1] unchecked, so the rank must already be known to be 2 or 3 and dims to
// be non-null. A matrix counts as one band.
Shape shape_of(const matvar_t *info) {
  return {info->dims[0], info->dims[1], info->rank == 3 ? info->dims[2] : 1};
}

}  // namespace

// The checks run from rank to class to size, and the first that fails gives the message. The rank
// and dims tests must precede shape_of, which relies on them.
const char *refusal(const matvar_t *info) {
  if (info->rank != 2 && info->rank != 3) return kRankMessage;
  if (info->dims == nullptr) return kUnreadable;
  switch (info->class_type) {
    case MAT_C_DOUBLE: case MAT_C_SINGLE:
    case MAT_C_INT8: case MAT_C_UINT8: case MAT_C_INT16: case MAT_C_UINT16:
    case MAT_C_INT32: case MAT_C_UINT32: case MAT_C_INT64: case MAT_C_UINT64:
      break;
    case MAT_C_SPARSE: return "Las matrices dispersas (sparse) no se cargan como imagen.";
    case MAT_C_CELL: return "Los arrays de celdas (cell) no se cargan como imagen.";
    case MAT_C_STRUCT: return "Las estructuras (struct) no se cargan como imagen.";
    case MAT_C_CHAR: return "Las variables de texto (char) no se cargan como imagen.";
    default: return "Solo las variables numéricas o lógicas se cargan como imagen.";
  }
  if (info->isComplex) return "Las variables complejas no se cargan como imagen.";
  const Shape shape = shape_of(info);
  // The product of three 64-bit sizes could wrap even in 128 bits, but the test below rejects any
  // single dimension above UINT32_MAX before count matters; within that bound the product stays
  // under 2^96. The plane is tested separately because zero bands make count 0: 70000 x 70000 x 0
  // is still refused for its 4,900,000,000 samples per plane.
  const unsigned __int128 count =
      (unsigned __int128)shape.height * shape.width * shape.bands;
  // The record holds one band of height x width samples even when there
  // are no bands.
  const unsigned __int128 plane = (unsigned __int128)shape.height * shape.width;
  if (shape.height > UINT32_MAX || shape.width > UINT32_MAX || shape.bands > UINT32_MAX ||
      count > UINT32_MAX || plane > UINT32_MAX)
    return kTooManyElements;
  return nullptr;
}

bool to_band_sequential(const matvar_t *variable, size_t height, size_t width, size_t bands,
                        double *out) {
  const size_t count = height * width * bands;
  // An empty variable succeeds before the data pointer is examined, and `out` is left untouched.
  if (count == 0) return true;
  if (variable->data == nullptr || variable->isComplex) return false;
  const size_t element = Mat_SizeOf(variable->data_type);
  // Dividing nbytes avoids an overflow that count * element could cause. With 8-byte elements, 100
  // bytes hold 12 whole values, so a count of 13 is refused.
  if (element == 0 || size_t(variable->data_size) != element ||
      variable->nbytes / element < count)
    return false;
  const void *data = variable->data;
  const bool logical = variable->isLogical != 0;
  // The choice follows data_type, which describes the elements in memory, and not class_type,
  // which names the MATLAB class.
  switch (variable->data_type) {
    case MAT_T_DOUBLE: reorder<double>(data, height, width, bands, logical, out); return true;
    case MAT_T_SINGLE: reorder<float>(data, height, width, bands, logical, out); return true;
    case MAT_T_INT8: reorder<int8_t>(data, height, width, bands, logical, out); return true;
    case MAT_T_UINT8: reorder<uint8_t>(data, height, width, bands, logical, out); return true;
    case MAT_T_INT16: reorder<int16_t>(data, height, width, bands, logical, out); return true;
    case MAT_T_UINT16: reorder<uint16_t>(data, height, width, bands, logical, out); return true;
    case MAT_T_INT32: reorder<int32_t>(data, height, width, bands, logical, out); return true;
    case MAT_T_UINT32: reorder<uint32_t>(data, height, width, bands, logical, out); return true;
    case MAT_T_INT64: reorder<int64_t>(data, height, width, bands, logical, out); return true;
    case MAT_T_UINT64: reorder<uint64_t>(data, height, width, bands, logical, out); return true;
    default: return false;
  }
}

guint8 load_variable(mat_t *file, const matvar_t *info, size_t ordinal, image_struct *image,
                     gchar *error) {
  if (const char *why = refusal(info)) {
    set_error(error, why);
    return 1;
  }
  // The variable is read below by name, so a description without one cannot be loaded.
  if (info->name == nullptr) {
    set_error(error, kUnreadable);
    return 1;
  }
  // Must come before Mat_VarRead, since values missing from the file would afterwards look like
  // genuine zeros.
  if (const char *why = screen_stored_values(Mat_GetFilename(file), ordinal)) {
    set_error(error, why);
    return 1;
  }
  const Shape shape = shape_of(info);
  // The narrowing casts lose nothing, because refusal has limited each dimension to UINT32_MAX.
  // The sizes are set before the buffers are allocated.
  set_image_height(image, guint32(shape.height));
  set_image_width(image, guint32(shape.width));
  set_image_bands(image, guint32(shape.bands));
  Variable variable(Mat_VarRead(file, info->name));
  // The lookup by name might yield something other than what `info` describes, while the buffers
  // and the conversion use the shape from `info`. Rank is compared first, so shape_of only sees a
  // rank of 2 or 3.
  if (!variable || variable->rank != info->rank || variable->class_type != info->class_type ||
      shape_of(variable.get()).height != shape.height ||
      shape_of(variable.get()).width != shape.width ||
      shape_of(variable.get()).bands != shape.bands) {
    set_error(error, kUnreadable);
    return 1;
  }
  set_image_file_type(image, MAT);
  set_image_data_type(image, BV);
  // Allocation stops at the first call that fails, and release_record then releases what the
  // earlier ones obtained.
  if (new_image_data_bands(image, error) != 0 || new_image_data_actual_band(image, error) != 0 ||
      new_image_data(image, error) != 0) {
    release_record(image);
    return 1;
  }
  if (!to_band_sequential(variable.get(), shape.height, shape.width, shape.bands,
                          get_image_data(image))) {
    set_error(error, kUnreadable);
    release_record(image);
    return 1;
  }
  // Frees the library's copy of the samples before the last step, as the image now has its own.
  variable.reset();
  return quindor::format::make_band_zero_current(image, error);
}

std::string class_text(const matvar_t *info) {
  std::string text;
  switch (info->class_type) {
    case MAT_C_DOUBLE: text = "double"; break;
    case MAT_C_SINGLE: text = "single"; break;
    case MAT_C_INT8: text = "int8"; break;
    case MAT_C_UINT8: text = "uint8"; break;
    case MAT_C_INT16: text = "int16"; break;
    case MAT_C_UINT16: text = "uint16"; break;
    case MAT_C_INT32: text = "int32"; break;
    case MAT_C_UINT32: text = "uint32"; break;
    case MAT_C_INT64: text = "int64"; break;
    case MAT_C_UINT64: text = "uint64"; break;
    case MAT_C_SPARSE: text = "sparse"; break;
    case MAT_C_CELL: text = "cell"; break;
    case MAT_C_STRUCT: text = "struct"; break;
    case MAT_C_CHAR: text = "char"; break;
    case MAT_C_OBJECT: text = "object"; break;
    case MAT_C_FUNCTION: text = "function"; break;
    case MAT_C_OPAQUE: text = "opaque"; break;
    default: text = "empty"; break;
  }
  // Logical replaces the numeric class name, and the complex prefix is added last, to whatever
  // text is there by then.
  if (info->isLogical) text = info->class_type == MAT_C_SPARSE ? "sparse logical" : "logical";
  if (info->isComplex) text = "complex " + text;
  return text;
}

std::string size_text(const matvar_t *info) {
  std::string text;
  // Works for any rank, also those refusal rejects: dimensions 3, 4, 5 and 2 give "3x4x5x2". Null
  // dims give an empty text.
  for (int i = 0; info->dims != nullptr && i < info->rank; ++i)
    text += (i ? "x" : "") + std::to_string(info->dims[i]);
  return text;
}

}  // namespace quindor::mat
