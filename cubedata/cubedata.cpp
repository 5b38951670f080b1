/*
 * cubedata.cpp - the image record behind cubedata.h.
 *
 * Samples are one malloc'd block of width*height*bands doubles; asking for
 * new samples on a record that has some resizes that block in place.  The display
 * copies are made lazily: new_image_data_bands only allocates the table of
 * band pointers, and set_image_data_band fills one band's 8-bit copy when it
 * is asked for, so a 100-band cube costs one byte plane, not a hundred.
 * Every size is computed in 64 bits and every allocation is checked; PGM
 * files are written whole or not at all (atomic_file.h), but not synced to
 * disk, since they are the plug-ins' inspection images.  The passes over
 * every sample (range, rescaling, layout change) run on the OpenMP threads,
 * as many as can be started (openmp_team.h), with results identical to one
 * pass in order.  Plug-in authors get the whole-or-nothing writer too
 * (cubedata_write_file_atomically).
 */
#include "cubedata.h"

#include <omp.h>

#include "large_pages.h"
#include "openmp_team.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

// What some file formats carry beside the samples: georeferencing and the
// band and class descriptions.  Held with the standard containers; every
// setter builds the new value first, so a failed allocation keeps the old.
struct image_metadata {
  // The has_ flags, not the values, tell whether a geotransform or an ignore value is present,
  // because any number, 0 included, could be a real one. The getters return FALSE while the flag
  // is false and leave the caller's output untouched.
  bool has_geotransform = false;
  gdouble geotransform[6] = {0, 1, 0, 0, 0, 1};
  std::string projection;
  std::vector<gdouble> wavelengths;
  std::string wavelength_units;
  std::vector<gdouble> fwhm;
  std::vector<guint8> bbl;
  bool has_ignore_value = false;
  gdouble ignore_value = 0;
  std::vector<std::string> class_names;
  std::vector<guint8> colour_table;  // three bytes per entry
};

#include "atomic_file.h"

struct image_struct {
  guint32 width = 0;
  guint32 height = 0;
  guint32 bands = 0;
  // Kept as a plain integer: a loaded file may carry a layout byte other than
  // PV or BV, which is recorded unchanged, and such a value must never be
  // read back through the enum type.
  int data_type = PV;
  file_type_enum file_type = QDR;
  gchar *name = nullptr;
  gchar *path = nullptr;
  gdouble *data = nullptr;
  size_t data_count = 0;          // doubles in `data`
  guint8 **band_bytes = nullptr;  // one display plane per band, filled on demand
  guint32 band_table_size = 0;    // bands when band_bytes was allocated
  // A separate copy of one display plane, not a pointer into band_bytes, so it outlives
  // free_image_data_bands.
  guint8 *actual_band_bytes = nullptr;
  guint32 actual_band = 0;
  image_metadata metadata;
};

namespace {

// Callers that don't want the text may pass null. Otherwise the buffer must hold
// CUBEDATA_ERROR_SIZE bytes; a longer message is cut and still terminated.
void write_error(gchar *error, const char *text) {
  if (error != nullptr) std::snprintf(error, CUBEDATA_ERROR_SIZE, "%s", text);
}

// width*height*bands without wrapping; false when it does not fit in size_t
// bytes of `element` size.
bool sample_count(const image_struct *image, size_t element, size_t *count) {
  // Two 32-bit factors always fit in 64 bits, but multiplying by bands and element may not, so
  // that product is taken in 128 bits.
  const uint64_t pixels = uint64_t(image->width) * image->height;
  const unsigned __int128 total = (unsigned __int128)pixels * image->bands * element;
  // Stopping at half of size_t leaves room for pointer differences within the block. On failure
  // *count is not written, so callers must test the result before using it.
  if (total > std::numeric_limits<size_t>::max() / 2) return false;
  *count = size_t(pixels * image->bands);
  return true;
}

size_t pixel_count(const image_struct *image) {
  return size_t(uint64_t(image->width) * image->height);
}

// Null text becomes an empty string, so a null result can only mean that malloc failed. The caller
// owns the copy and releases it with std::free.
gchar *duplicate_text(const gchar *text) {
  const size_t length = text ? std::strlen(text) : 0;
  gchar *copy = static_cast<gchar *>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  if (length) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Stands in for text that is not there, so the text getters never return null. It is static and
// shared by all records: a caller must neither free it nor write to it.
gchar empty_text[1] = {'\0'};

// Zeroes `count` samples, on the OpenMP threads when there are many: the
// bands a step appends to a cube are its first touch of a gigabyte or more.
void zero_samples(gdouble *data, size_t count) {
  constexpr size_t kSlice = size_t(1) << 20;  // samples per task
  const int64_t slices = int64_t((count + kSlice - 1) / kSlice);
  std::optional<quindor::OpenMpTeam> team;  // only a pass that starts threads counts them
  if (slices > 1) team.emplace();
#pragma omp parallel for schedule(static) if (slices > 1)
  for (int64_t i = 0; i < slices; ++i) {
    const size_t first = size_t(i) * kSlice;
    std::memset(data + first, 0, std::min(kSlice, count - first) * sizeof(gdouble));
  }
}

// Runs `assign` (which may throw std::bad_alloc) on the record's metadata.
template <class Assign>
guint8 change_metadata(image_struct *image, gchar *error, Assign assign) {
  // This template and the functions that use it return 0 for success and 1 for failure, with the
  // message in `error`.
  if (image == nullptr) {
    write_error(error, "No hay imagen.");
    return 1;
  }
  // Everything thrown is caught here, because the callers are extern "C" functions and an
  // exception must not travel on into C code.
  try {
    assign(image->metadata);
  } catch (...) {
    write_error(error, "No se ha podido reservar memoria para los metadatos.");
    return 1;
  }
  return 0;
}

// An empty list is reported as null with a count of 0. Any other pointer looks straight into the
// vector, so it is good only until that list is replaced or the record is freed.
template <class T>
const T *list_of(const std::vector<T> &list, guint32 *count) {
  if (count) *count = guint32(list.size());
  return list.empty() ? nullptr : list.data();
}

// Null values give an empty list whatever the count says, which is how a caller clears an entry.
// The new vector is complete before the old one is released, so `values` may even point into the
// list being replaced.
template <class T>
std::vector<T> list_from(const T *values, guint32 count) {
  return values == nullptr ? std::vector<T>() : std::vector<T>(values, values + count);
}

}  // namespace

extern "C" {

image_struct *new_image(void) {
  void *memory = std::malloc(sizeof(image_struct));
  if (memory == nullptr) return nullptr;
  // Placement new on malloc'd memory gives the containers proper construction while a lack of
  // memory still shows up as a null result instead of an exception. Such a record must go to
  // free_image, never to delete or a bare free.
  return new (memory) image_struct();
}

void free_image(image_struct *image) {
  if (image == nullptr) return;
  // The raw buffers go first, while the fields that describe them can still be read; the
  // destructor ends the containers, and only then is the memory under the record returned.
  free_image_data(image);
  free_image_data_bands(image);
  free_image_data_actual_band(image);
  std::free(image->name);
  std::free(image->path);
  image->~image_struct();  // also the metadata's containers
  std::free(image);
}

// The getters accept a null record and answer with 0, null or a default, so callers may chain them
// without testing first.
guint32 get_image_width(image_struct *image) { return image ? image->width : 0; }
guint32 get_image_height(image_struct *image) { return image ? image->height : 0; }
guint32 get_image_bands(image_struct *image) { return image ? image->bands : 0; }
gdouble *get_image_data(image_struct *image) { return image ? image->data : nullptr; }
data_type_enum get_image_data_type(image_struct *image) {
  return image ? static_cast<data_type_enum>(image->data_type) : PV;
}
file_type_enum get_image_file_type(image_struct *image) { return image ? image->file_type : QDR; }
gchar *get_image_name(image_struct *image) {
  return (image && image->name) ? image->name : empty_text;
}
gchar *get_image_path(image_struct *image) {
  return (image && image->path) ? image->path : empty_text;
}
guint32 get_image_actual_band(image_struct *image) { return image ? image->actual_band : 0; }

// The size setters change only the number. Samples and display planes keep the size they were
// allocated with, so set the sizes first and then call the new_image_data functions.
void set_image_width(image_struct *image, guint32 width) { if (image) image->width = width; }
void set_image_height(image_struct *image, guint32 height) { if (image) image->height = height; }
void set_image_bands(image_struct *image, guint32 bands) { if (image) image->bands = bands; }
// This only relabels the record and moves no samples; exchange_pv_bv is the function that reorders
// them.
void set_image_data_type(image_struct *image, data_type_enum type) {
  // The bytes of `type`, not a read of it as an enum: a C caller may pass any
  // int here, and the loader passes a file's layout byte unchanged.
  static_assert(sizeof(data_type_enum) == sizeof(int), "layout is passed as an int");
  int value;
  std::memcpy(&value, &type, sizeof value);
  if (image) image->data_type = value;
}
void set_image_file_type(image_struct *image, file_type_enum type) {
  if (image) image->file_type = type;
}
void set_image_name(image_struct *image, const gchar *name) {
  if (image == nullptr) return;
  // Copying before freeing also lets a caller pass the record's own current name back in.
  gchar *copy = duplicate_text(name);
  if (copy == nullptr) return;  // keep the old text rather than lose it
  std::free(image->name);
  image->name = copy;
}
void set_image_path(image_struct *image, const gchar *path) {
  if (image == nullptr) return;
  gchar *copy = duplicate_text(path);
  if (copy == nullptr) return;
  std::free(image->path);
  image->path = copy;
}

guint8 new_image_data(image_struct *image, gchar *error) {
  if (image == nullptr) {
    write_error(error, "No hay imagen.");
    return 1;
  }
  size_t count = 0;
  if (!sample_count(image, sizeof(gdouble), &count)) {
    write_error(error, "La imagen es demasiado grande.");
    return 1;
  }
  const size_t wanted = count ? count : 1;
  if (image->data != nullptr) {
    // A record that has samples is resized where it lies: the samples that
    // fit are kept and the rest is zero.  A large block grows or shrinks by
    // remapping its pages, so a step that appends bands to a cube neither
    // copies the cube nor touches its pages again.
    void *resized = std::realloc(image->data, wanted * sizeof(gdouble));
    if (resized == nullptr) {
      write_error(error, "No se ha podido reservar memoria para la imagen.");
      return 1;
    }
    gdouble *data = static_cast<gdouble *>(resized);
    quindor::advise_large_pages(data, wanted * sizeof(gdouble));
    if (wanted > image->data_count) zero_samples(data + image->data_count, wanted - image->data_count);
    image->data = data;
    image->data_count = wanted;
    return 0;
  }
  gdouble *data = static_cast<gdouble *>(std::calloc(wanted, sizeof(gdouble)));
  if (data == nullptr) {
    write_error(error, "No se ha podido reservar memoria para la imagen.");
    return 1;
  }
  quindor::advise_large_pages(data, wanted * sizeof(gdouble));
  image->data = data;
  image->data_count = wanted;
  return 0;
}

guint8 new_image_data_bands(image_struct *image, gchar *error) {
  if (image == nullptr) {
    write_error(error, "No hay imagen.");
    return 1;
  }
  // calloc leaves each entry null, which is the mark for a band whose plane has not been made yet.
  guint8 **table = static_cast<guint8 **>(std::calloc(image->bands ? image->bands : 1,
                                                      sizeof(guint8 *)));
  if (table == nullptr) {
    write_error(error, "No se ha podido reservar memoria para las bandas.");
    return 1;
  }
  // The old table must go before the new one is stored, since the release loop walks band_bytes up
  // to the old band_table_size.
  free_image_data_bands(image);
  image->band_bytes = table;
  // Remembered apart from bands because set_image_bands can change that later, and the release
  // loop needs the length the table really has.
  image->band_table_size = image->bands;
  return 0;
}

guint8 new_image_data_actual_band(image_struct *image, gchar *error) {
  if (image == nullptr) {
    write_error(error, "No hay imagen.");
    return 1;
  }
  const size_t pixels = pixel_count(image);
  guint8 *bytes = static_cast<guint8 *>(std::calloc(pixels ? pixels : 1, 1));
  if (bytes == nullptr) {
    write_error(error, "No se ha podido reservar memoria para la banda actual.");
    return 1;
  }
  free_image_data_actual_band(image);
  image->actual_band_bytes = bytes;
  // The plane is all zeros at this point even though the number says band 0; set_image_actual_band
  // has to be called to fill it.
  image->actual_band = 0;
  return 0;
}

void free_image_data(image_struct *image) {
  if (image == nullptr) return;
  std::free(image->data);
  image->data = nullptr;
  image->data_count = 0;
}

void free_image_data_bands(image_struct *image) {
  if (image == nullptr || image->band_bytes == nullptr) return;
  for (guint32 b = 0; b < image->band_table_size; ++b) std::free(image->band_bytes[b]);
  std::free(image->band_bytes);
  image->band_bytes = nullptr;
  image->band_table_size = 0;
}

void free_image_data_actual_band(image_struct *image) {
  if (image == nullptr) return;
  std::free(image->actual_band_bytes);
  image->actual_band_bytes = nullptr;
}

// Scales one band to 0..255 between its own lowest and highest sample. It recomputes the plane on
// every call, so call it again for a band whose samples have changed.
guint8 set_image_data_band(image_struct *image, guint32 band, gchar *error) {
  if (image == nullptr || image->data == nullptr || image->band_bytes == nullptr) {
    write_error(error, "La imagen no tiene datos.");
    return 1;
  }
  // Both limits count: the first guards the table as it was allocated, the second the samples if
  // bands has been lowered since.
  if (band >= image->band_table_size || band >= image->bands) {
    write_error(error, "La banda no existe.");
    return 1;
  }
  const size_t pixels = pixel_count(image);
  guint8 *bytes = image->band_bytes[band];
  if (bytes == nullptr) {
    bytes = static_cast<guint8 *>(std::malloc(pixels ? pixels : 1));
    if (bytes == nullptr) {
      write_error(error, "No se ha podido reservar memoria para la banda.");
      return 1;
    }
    // Stored in the table at once, so the table owns the plane and frees it with the others.
    image->band_bytes[band] = bytes;
  }
  // Sample i of the band, whichever layout the record is in.
  const size_t stride = image->data_type == BV ? 1 : image->bands;
  // With 3 bands, band 1 of a pixel-interleaved image is read at 1, 4, 7 and so on; in BV order
  // with 100 pixels it is read at 100, 101, 102.
  const gdouble *first = image->data_type == BV ? image->data + size_t(band) * pixels
                                                : image->data + band;
  // Comparisons with NaN are false, so NaN samples never move the limits. A band of nothing but
  // NaN keeps these start values, its range is minus infinity, and it comes out black.
  double low = INFINITY, high = -INFINITY;
  for (size_t i = 0; i < pixels; ++i) {
    const double v = first[i * stride];
    if (v < low) low = v;
    if (v > high) high = v;
  }
  const double range = high - low;
  for (size_t i = 0; i < pixels; ++i) {
    const double v = first[i * stride];
    // With limits 10 and 30 a sample of 20 gives 127.5, stored as 128 after rounding. A flat band,
    // or one with an infinite sample, has no usable range and becomes 0 throughout.
    double scaled = (range > 0 && std::isfinite(range)) ? (v - low) / range * 255.0 : 0.0;
    if (!(scaled >= 0)) scaled = 0;  // NaN samples show as black
    if (scaled > 255) scaled = 255;
    // Adding 0.5 makes the cast round to nearest; the clamp to 255 above keeps the result at 255.5
    // or less, which still truncates to 255.
    bytes[i] = guint8(scaled + 0.5);
  }
  return 0;
}

void set_image_actual_band(image_struct *image, guint32 band) {
  if (image == nullptr) return;
  // The number is recorded before the checks, so it is kept even when there is no plane to copy
  // into.
  image->actual_band = band;
  if (image->actual_band_bytes == nullptr || image->band_bytes == nullptr) return;
  if (band >= image->band_table_size) return;
  // An existing plane is reused as it stands; only a missing one is computed. After changing
  // samples, refresh the band with set_image_data_band first.
  if (image->band_bytes[band] == nullptr && set_image_data_band(image, band, nullptr) != 0) return;
  std::memcpy(image->actual_band_bytes, image->band_bytes[band], pixel_count(image));
}

guint8 *get_image_actual_band_data(image_struct *image) {
  return image ? image->actual_band_bytes : nullptr;
}

guint8 exchange_pv_bv(image_struct *image, gchar *error) {
  if (image == nullptr) {
    write_error(error, "No hay imagen.");
    return 1;
  }
  if (image->data_type == BV) return 0;
  size_t count = 0;
  if (!sample_count(image, sizeof(gdouble), &count)) {
    write_error(error, "La imagen es demasiado grande.");
    return 1;
  }
  if (image->data == nullptr || image->bands <= 1) {
    image->data_type = BV;  // one band reads the same in both layouts
    return 0;
  }
  gdouble *converted = static_cast<gdouble *>(std::malloc(count * sizeof(gdouble)));
  if (converted == nullptr) {
    write_error(error, "No se ha podido reservar memoria para cambiar el formato.");
    return 1;
  }
  quindor::advise_large_pages(converted, count * sizeof(gdouble));
  const size_t pixels = pixel_count(image);
  const size_t bands = image->bands;
  const gdouble *source = image->data;
  std::optional<quindor::OpenMpTeam> team;  // only a pass that starts threads counts them
  if (count >= 65536) team.emplace();
#pragma omp parallel for schedule(static) if (count >= 65536)
  for (size_t b = 0; b < bands; ++b)
    for (size_t p = 0; p < pixels; ++p) converted[b * pixels + p] = source[p * bands + b];
  std::free(image->data);
  image->data = converted;
  image->data_count = count;
  image->data_type = BV;
  return 0;
}

}  // extern "C"

namespace {

// The range of data[first, last) joined to *high and *low with strict
// comparisons.  Out of line, so that the running extremes stay in registers:
// inlined beside the team guard, whose clean-up must see them, they were
// kept in memory and the pass ran four times slower.
__attribute__((noinline)) void scan_range(const double *data, size_t first, size_t last,
                                          double *high, double *low) {
  double h = *high, l = *low;
  for (size_t i = first; i < last; ++i) {
    const double v = data[i];
    if (v > h) h = v;
    if (v < l) l = v;
  }
  *high = h;
  *low = l;
}

}  // namespace

extern "C" {

void image_max_min(image_struct *image, gdouble *max, gdouble *min) {
  size_t count = 0;
  double high = 0, low = 0;
  if (image && image->data && sample_count(image, sizeof(gdouble), &count) && count > 0) {
    const double *data = image->data;
    high = low = data[0];
    std::optional<quindor::OpenMpTeam> team;
    if (count >= 65536) team.emplace();
    // Each thread takes one contiguous range, starting from the first sample
    // as a serial pass does, and the ranges are joined in order with the
    // same strict comparisons: the result is the serial pass's, bit for bit
    // (NaN samples are passed over, the first of equal extremes is kept).
    const int threads = omp_get_max_threads() > 0 ? omp_get_max_threads() : 1;
    double *ranges = count >= 65536 && threads > 1
                         ? static_cast<double *>(std::malloc(2 * size_t(threads) * sizeof(double)))
                         : nullptr;
    if (ranges == nullptr) {
      scan_range(data, 1, count, &high, &low);
    } else {
      int team = 1;
#pragma omp parallel num_threads(threads)
      {
        const size_t t = size_t(omp_get_thread_num()), n = size_t(omp_get_num_threads());
        const size_t first = count * t / n, last = count * (t + 1) / n;
        double h = data[0], l = data[0];
        scan_range(data, first, last, &h, &l);
        ranges[2 * t] = h;
        ranges[2 * t + 1] = l;
        if (t == 0) team = int(n);
      }
      for (int t = 0; t < team; ++t) {
        if (ranges[2 * t] > high) high = ranges[2 * t];
        if (ranges[2 * t + 1] < low) low = ranges[2 * t + 1];
      }
      std::free(ranges);
    }
  }
  if (max) *max = high;
  if (min) *min = low;
}

void image_scale_0_1(image_struct *image) {
  size_t count = 0;
  if (image == nullptr || image->data == nullptr ||
      !sample_count(image, sizeof(gdouble), &count))
    return;
  std::optional<quindor::OpenMpTeam> team;  // one count for the range and the pass
  if (count >= 65536) team.emplace();
  double high = 0, low = 0;
  image_max_min(image, &high, &low);
  const double range = high - low;
  double *data = image->data;
#pragma omp parallel for schedule(static) if (count >= 65536)
  for (size_t i = 0; i < count; ++i) data[i] = range == 0 ? 0.0 : (data[i] - low) / range;
}

guint8 save_pgm_byte(const gchar *path, const guint8 *bytes, guint32 width, guint32 height,
                     gchar *error, const gchar *creator, const gchar *comment) {
  if (path == nullptr || (bytes == nullptr && uint64_t(width) * height > 0)) {
    write_error(error, "No hay datos para el fichero PGM.");
    return 1;
  }
  quindor::AtomicFile output(path, quindor::AtomicFile::Sync::kSkip);
  FILE *file = output.stream();
  if (file == nullptr) {
    write_error(error, "No se puede crear el fichero PGM.");
    return 1;
  }
  bool ok = std::fprintf(file, "P5\n") > 0;
  if (ok && creator && *creator) ok = std::fprintf(file, "# %s\n", creator) > 0;
  if (ok && comment && *comment) ok = std::fprintf(file, "# %s\n", comment) > 0;
  ok = ok && std::fprintf(file, "%u %u\n255\n", width, height) > 0;
  const size_t count = size_t(uint64_t(width) * height);
  if (ok && count) ok = std::fwrite(bytes, 1, count, file) == count;
  if (!ok || !output.commit()) {
    write_error(error, "Error al escribir el fichero PGM.");
    return 1;
  }
  return 0;
}

// Returns the largest label, not the number of different ones: a map holding 0, 1 and 3 gives 3.
// Negative and NaN samples are passed over, and a map without positive labels gives 0.
guint32 image_classes_number(image_struct *ground_truth) {
  size_t count = 0;
  if (ground_truth == nullptr || ground_truth->data == nullptr ||
      !sample_count(ground_truth, sizeof(gdouble), &count))
    return 0;
  double largest = 0;
  for (size_t i = 0; i < count; ++i)
    if (ground_truth->data[i] > largest) largest = ground_truth->data[i];
  // Converting a double beyond the range of guint32 is undefined in C++, so such values stop at
  // the largest one.
  if (largest >= 4294967295.0) return 4294967295u;
  return guint32(largest);
}

void set_image_geotransform(image_struct *image, const gdouble *transform) {
  if (image == nullptr) return;
  // Null withdraws the geotransform; the six old numbers stay in the record, but the getter no
  // longer hands them out.
  image->metadata.has_geotransform = transform != nullptr;
  if (transform) std::memcpy(image->metadata.geotransform, transform, 6 * sizeof(gdouble));
}

gboolean get_image_geotransform(image_struct *image, gdouble *transform) {
  if (image == nullptr || !image->metadata.has_geotransform) return FALSE;
  // With a null `transform` the call just asks whether there is one.
  if (transform) std::memcpy(transform, image->metadata.geotransform, 6 * sizeof(gdouble));
  return TRUE;
}

guint8 set_image_projection(image_struct *image, const gchar *wkt, gchar *error) {
  return change_metadata(image, error, [&](image_metadata &m) { m.projection = wkt ? wkt : ""; });
}

const gchar *get_image_projection(image_struct *image) {
  return image ? image->metadata.projection.c_str() : empty_text;
}

guint8 set_image_wavelengths(image_struct *image, const gdouble *values, guint32 count,
                             gchar *error) {
  return change_metadata(image, error,
                         [&](image_metadata &m) { m.wavelengths = list_from(values, count); });
}

const gdouble *get_image_wavelengths(image_struct *image, guint32 *count) {
  if (image == nullptr) return list_of(std::vector<gdouble>(), count);
  return list_of(image->metadata.wavelengths, count);
}

guint8 set_image_wavelength_units(image_struct *image, const gchar *units, gchar *error) {
  return change_metadata(image, error,
                         [&](image_metadata &m) { m.wavelength_units = units ? units : ""; });
}

const gchar *get_image_wavelength_units(image_struct *image) {
  return image ? image->metadata.wavelength_units.c_str() : empty_text;
}

guint8 set_image_fwhm(image_struct *image, const gdouble *values, guint32 count, gchar *error) {
  return change_metadata(image, error,
                         [&](image_metadata &m) { m.fwhm = list_from(values, count); });
}

const gdouble *get_image_fwhm(image_struct *image, guint32 *count) {
  if (image == nullptr) return list_of(std::vector<gdouble>(), count);
  return list_of(image->metadata.fwhm, count);
}

guint8 set_image_bbl(image_struct *image, const guint8 *flags, guint32 count, gchar *error) {
  return change_metadata(image, error,
                         [&](image_metadata &m) { m.bbl = list_from(flags, count); });
}

const guint8 *get_image_bbl(image_struct *image, guint32 *count) {
  if (image == nullptr) return list_of(std::vector<guint8>(), count);
  return list_of(image->metadata.bbl, count);
}

void set_image_ignore_value(image_struct *image, gboolean present, gdouble value) {
  if (image == nullptr) return;
  image->metadata.has_ignore_value = present != FALSE;
  image->metadata.ignore_value = present ? value : 0;
}

gboolean get_image_ignore_value(image_struct *image, gdouble *value) {
  if (image == nullptr || !image->metadata.has_ignore_value) return FALSE;
  if (value) *value = image->metadata.ignore_value;
  return TRUE;
}

guint8 set_image_class_names(image_struct *image, const gchar *const *names, guint32 count,
                             gchar *error) {
  return change_metadata(image, error, [&](image_metadata &m) {
    std::vector<std::string> list;
    // A null entry becomes an empty name rather than being skipped, so the indices of the names
    // after it stay right.
    for (guint32 i = 0; names && i < count; ++i) list.emplace_back(names[i] ? names[i] : "");
    // The swap cannot fail, and the old names are released with the local list.
    m.class_names.swap(list);
  });
}

guint32 get_image_class_names_number(image_struct *image) {
  return image ? guint32(image->metadata.class_names.size()) : 0;
}

const gchar *get_image_class_name(image_struct *image, guint32 index) {
  // An index past the end gives empty text, so a class without a name needs no special handling by
  // the caller.
  if (image == nullptr || index >= image->metadata.class_names.size()) return empty_text;
  return image->metadata.class_names[index].c_str();
}

guint8 set_image_colour_table(image_struct *image, const guint8 *rgb, guint32 entries,
                              gchar *error) {
  return change_metadata(image, error, [&](image_metadata &m) {
    // The multiplication is done in size_t because three times a large 32-bit count could wrap.
    m.colour_table = rgb ? std::vector<guint8>(rgb, rgb + size_t(entries) * 3) : std::vector<guint8>();
  });
}

const guint8 *get_image_colour_table(image_struct *image, guint32 *entries) {
  const guint8 *table = image ? list_of(image->metadata.colour_table, entries)
                              : list_of(std::vector<guint8>(), entries);
  // list_of counts bytes, while callers count colours: a table of 6 bytes is reported as 2
  // entries.
  if (entries) *entries /= 3;
  return table;
}

guint8 copy_image_metadata(image_struct *to, image_struct *from, gchar *error) {
  if (from == nullptr) {
    write_error(error, "No hay imagen.");
    return 1;
  }
  if (to == from) return 0;
  return change_metadata(to, error, [&](image_metadata &m) {
    // The full copy is made first, as it is the step that can run out of memory; until the swap
    // the target still has all its old metadata.
    image_metadata copy = from->metadata;
    std::swap(m, copy);
  });
}

void free_image_metadata(image_struct *image) {
  if (image == nullptr) return;
  image_metadata empty;
  // The record takes the default values, and the old containers are released when `empty` goes out
  // of scope. Pointers the metadata getters gave out before are dead from then on.
  std::swap(image->metadata, empty);
}

void imprimir_mensaje(const gchar *text) {
  if (text == nullptr) return;
  std::fputs(text, stdout);
  // Flushing makes progress text appear at once, even when stdout is a pipe or a file and would
  // otherwise hold it back.
  std::fflush(stdout);
}

guint8 cubedata_write_file_atomically(const gchar *path, cubedata_file_writer writer,
                                      gpointer user_data, gchar *error) {
  if (path == nullptr || writer == nullptr) {
    write_error(error, "No hay fichero que escribir.");
    return 1;
  }
  try {
    quindor::AtomicFile output(path);
    if (output.stream() == nullptr) {
      write_error(error, "No se puede crear el fichero.");
      return 1;
    }
    // A C caller's writer cannot throw; the library's own strings can.
    const bool written = writer(output.stream(), output.temp_path().c_str(), user_data) != FALSE;
    if (!written || !output.commit()) {
      write_error(error, "Error al escribir el fichero.");
      return 1;
    }
    return 0;
  } catch (...) {
    write_error(error, "No se ha podido reservar memoria.");
    return 1;
  }
}

}  // extern "C"
