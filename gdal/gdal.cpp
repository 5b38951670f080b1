/*
 * gdal.cpp - the format plug-in for every raster GDAL reads: ENVI files (a
 * ".hdr" beside a binary file in any interleave, type and byte order),
 * GeoTIFF and the rest.  Scenes from the field come in these formats, with
 * their georeferencing and band descriptions, so those travel with the
 * image record: geotransform, coordinate system, wavelengths and units,
 * fwhm, bad-band list, data ignore value, class names and colour table.
 *
 * Loading reads the whole cube in one dataset RasterIO straight into the
 * record's samples as band-sequential doubles, so the record comes back in
 * BV layout and no pass is made over the samples here.  A large cube of
 * many bands is read by groups of bands on a few OpenMP threads, each
 * through a dataset handle of its own: one thread copies out of the page
 * cache (and faults the record's pages in) at a third of what a few do.  Everything that can
 * be checked beforehand (size, sample type, a raw data file long enough for
 * its header) is, and the record is only touched once the file passed; a
 * read that still fails restores the record's size and releases its buffers.
 *
 * Saving goes by extension: ".tif"/".tiff" is a tiled DEFLATE GeoTIFF,
 * ".img"/".hdr" an ENVI BSQ file with its header.  Samples are stored in the
 * smallest type that holds all of them exactly (so label maps become 8- or
 * 16-bit integers and can carry their colour table, and a cube of whole
 * numbers, negative ones too, an integer cube), else as doubles.  Files
 * are written beside the target and renamed over it once complete; so is
 * the "NAME.aux.xml" side file in which GDAL keeps a GeoTIFF's class names.
 *
 * GDAL keeps process-wide state of its own (the driver list, registered on
 * the first call; its block cache); the plug-in keeps none.  Its options are
 * set per thread for the duration of a call only.
 */
#include <gdal_priv.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "cubedata.h"
#include "format_frame/format_frame.h"

#include "quindor_export.h"

namespace {

// Longest message the contract lets us write, without its NUL.
constexpr size_t kMessageLimit = 72;

// Copies `text`, or, beyond kMessageLimit bytes, as much of it as fits with
// "..." (cut between words, never inside a UTF-8 character).  Unlike format::set_error, which copies the fixed
// texts of the other format plug-ins, this one also carries GDAL's own
// messages, which can be of any length.
void set_message(gchar *error, const std::string &text) {
  if (error == nullptr) return;
  std::string message = text;
  if (message.size() > kMessageLimit) {
    // Cut at the last word that fits with "...".
    size_t length = message.rfind(' ', kMessageLimit - 3);
    if (length == std::string::npos || length < kMessageLimit / 2) length = kMessageLimit - 3;
    while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xC0) == 0x80) --length;
    message = message.substr(0, length) + "...";
  }
  std::memcpy(error, message.c_str(), message.size() + 1);
}

void register_drivers() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

// For the length of a call: GDAL's messages are kept, not printed, and its
// options are the ones this plug-in relies on, on this thread only.
class GdalCall {
 public:
  GdalCall() {
    register_drivers();
    CPLPushErrorHandlerEx(&GdalCall::keep, this);
    for (const auto &[key, value] : kOptions) {
      const char *old = CPLGetThreadLocalConfigOption(key, nullptr);
      saved_.emplace_back(old != nullptr, old ? old : "");
      CPLSetThreadLocalConfigOption(key, value);
    }
  }
  ~GdalCall() {
    for (size_t i = 0; i < kOptions.size(); ++i)
      CPLSetThreadLocalConfigOption(kOptions[i].first,
                                    saved_[i].first ? saved_[i].second.c_str() : nullptr);
    CPLPopErrorHandler();
  }
  GdalCall(const GdalCall &) = delete;
  GdalCall &operator=(const GdalCall &) = delete;

  bool failed() const { return !last_.empty(); }
  void forget_errors() { last_.clear(); }

  // "what: GDAL's first error", cut to the contract's length.
  std::string reason(const std::string &what) const {
    return last_.empty() ? what : what + ": " + last_;
  }

 private:
  static void CPL_STDCALL keep(CPLErr level, CPLErrorNum, const char *message) {
    auto *self = static_cast<GdalCall *>(CPLGetErrorHandlerUserData());
    // The first failure names the cause; later ones are its consequences.
    if (self != nullptr && level >= CE_Failure && message != nullptr && self->last_.empty())
      self->last_ = message;
  }

  // Raw data read in one request instead of line by line through the block
  // cache; one thread, as the plug-in contract wants; side files as GDAL's
  // default has it (a save chooses per format).
  static inline const std::vector<std::pair<const char *, const char *>> kOptions = {
      {"GDAL_PAM_ENABLED", nullptr},
      {"GDAL_ONE_BIG_READ", "YES"},
      {"GTIFF_DIRECT_IO", "YES"},
      {"GDAL_NUM_THREADS", "1"},
  };
  std::vector<std::pair<bool, std::string>> saved_;
  std::string last_;
};

struct DatasetCloser {
  void operator()(GDALDataset *dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

std::string lower(std::string text) {
  for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string extension_of(const std::string &path) {
  const size_t dot = path.find_last_of('.'), slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot + 1));
}

bool is_file(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An ENVI header names no data file; it lies beside it under the same stem,
// bare or with one of the usual extensions.
constexpr const char *kEnviDataExtensions[] = {"", ".img", ".dat", ".raw", ".bsq", ".bil", ".bip",
                                               ".IMG", ".DAT", ".RAW", ".BSQ", ".BIL", ".BIP"};

bool is_header_name(const std::string &path) { return extension_of(path) == "hdr"; }

// The file GDAL is to open for `path`: the data file when a header is named
// ("" when there is none).
std::string data_file_for(const std::string &path) {
  if (!is_header_name(path)) return path;
  const std::string stem = path.substr(0, path.size() - 4);
  for (const char *ext : kEnviDataExtensions)
    if (is_file(stem + ext)) return stem + ext;
  return "";
}

// "scene.hdr" or "scene.img.hdr" beside "scene.img".
bool has_envi_header(const std::string &data) {
  const size_t dot = data.find_last_of('.'), slash = data.find_last_of('/');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_extension ? data.substr(0, dot) : data;
  for (const std::string &header : {stem + ".hdr", stem + ".HDR", data + ".hdr", data + ".HDR"})
    if (header != data && is_file(header)) return true;
  return false;
}

// Drivers that fetch their samples over the network from a small local
// description file: a file the host is given must not make it go online.
constexpr const char *kNetworkDrivers[] = {"HTTP",   "WMS",    "WMTS",   "WCS",   "EEDAI",
                                           "PLMOSAIC", "DAAS", "OGCAPI", "STACIT", "STACTA",
                                           "NGW"};

// Every raster driver GDAL has, but the network ones.
const CPLStringList &local_drivers() {
  static const CPLStringList list = [] {
    CPLStringList names;
    for (int i = 0; i < GDALGetDriverCount(); ++i) {
      GDALDriverH driver = GDALGetDriver(i);
      const char *name = GDALGetDriverShortName(driver);
      if (GDALGetMetadataItem(driver, GDAL_DCAP_RASTER, nullptr) == nullptr) continue;
      bool network = false;
      for (const char *n : kNetworkDrivers) network = network || EQUAL(name, n);
      if (!network) names.AddString(name);
    }
    return names;
  }();
  return list;
}

Dataset open_raster(const std::string &path) {
  return Dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                   local_drivers().List()));
}

// ---------------------------------------------------------------- loading

// "{450.5, 550,\n 650}" -> the numbers, or none when any item is no number.
std::vector<double> parse_number_list(const char *text) {
  std::vector<double> values;
  if (text == nullptr) return values;
  std::string item;
  auto flush = [&]() -> bool {
    const size_t first = item.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return item.empty();
    const size_t last = item.find_last_not_of(" \t\r\n");
    const std::string word = item.substr(first, last - first + 1);
    char *end = nullptr;
    const double value = CPLStrtod(word.c_str(), &end);  // "." whatever the locale
    if (end == word.c_str() || *end != '\0') return false;
    values.push_back(value);
    item.clear();
    return true;
  };
  for (const char *p = text; *p; ++p) {
    if (*p == '{' || *p == '}') continue;
    if (*p == ',') {
      if (!flush()) return {};
      continue;
    }
    item += *p;
  }
  if (!flush()) return {};
  return values;
}

// A per-band list from the ENVI header, else from each band's own item
// (how GeoTIFF files written here keep them).
std::vector<double> band_list(GDALDataset *dataset, const char *envi_key, const char *band_key) {
  std::vector<double> values = parse_number_list(dataset->GetMetadataItem(envi_key, "ENVI"));
  const int bands = dataset->GetRasterCount();
  if (!values.empty()) return values.size() == size_t(bands) ? values : std::vector<double>();
  for (int b = 1; b <= bands; ++b) {
    const char *text = dataset->GetRasterBand(b)->GetMetadataItem(band_key);
    char *end = nullptr;
    const double value = text ? CPLStrtod(text, &end) : 0;
    if (text == nullptr || end == text) return {};
    values.push_back(value);
  }
  return values;
}

// Everything the record will carry beside the samples, gathered before the
// record is touched.
struct Metadata {
  bool has_geotransform = false;
  double geotransform[6] = {0, 1, 0, 0, 0, 1};
  std::string projection;
  std::vector<double> wavelengths, fwhm;
  std::string wavelength_units;
  std::vector<guint8> bbl;
  bool has_ignore_value = false;
  double ignore_value = 0;
  std::vector<std::string> class_names;
  std::vector<guint8> colour_table;
};

Metadata read_metadata(GDALDataset *dataset) {
  Metadata m;
  m.has_geotransform = dataset->GetGeoTransform(m.geotransform) == CE_None;
  if (const char *wkt = dataset->GetProjectionRef()) m.projection = wkt;
  m.wavelengths = band_list(dataset, "wavelength", "wavelength");
  m.fwhm = band_list(dataset, "fwhm", "fwhm");
  for (double flag : band_list(dataset, "bbl", "bbl")) m.bbl.push_back(flag != 0 ? 1 : 0);
  const char *units = dataset->GetMetadataItem("wavelength_units", "ENVI");
  if (units == nullptr) units = dataset->GetMetadataItem("wavelength_units");
  if (units == nullptr) units = dataset->GetRasterBand(1)->GetMetadataItem("wavelength_units");
  if (units != nullptr) m.wavelength_units = units;
  GDALRasterBand *first = dataset->GetRasterBand(1);
  int has_nodata = FALSE;
  const double nodata = first->GetNoDataValue(&has_nodata);
  if (has_nodata) {
    m.has_ignore_value = true;
    m.ignore_value = nodata;
  }
  if (char **names = first->GetCategoryNames())
    for (char **name = names; *name; ++name) m.class_names.emplace_back(*name);
  if (GDALColorTable *table = first->GetColorTable()) {
    for (int i = 0; i < table->GetColorEntryCount(); ++i) {
      GDALColorEntry rgb;
      table->GetColorEntryAsRGB(i, &rgb);
      m.colour_table.insert(m.colour_table.end(),
                            {guint8(rgb.c1), guint8(rgb.c2), guint8(rgb.c3)});
    }
  }
  return m;
}

guint8 store_metadata(image_struct *image, const Metadata &m, gchar *error) {
  free_image_metadata(image);
  set_image_geotransform(image, m.has_geotransform ? m.geotransform : nullptr);
  set_image_ignore_value(image, m.has_ignore_value, m.ignore_value);
  std::vector<const gchar *> names;
  for (const std::string &name : m.class_names) names.push_back(name.c_str());
  if (set_image_projection(image, m.projection.c_str(), error) ||
      set_image_wavelengths(image, m.wavelengths.data(), guint32(m.wavelengths.size()), error) ||
      set_image_wavelength_units(image, m.wavelength_units.c_str(), error) ||
      set_image_fwhm(image, m.fwhm.data(), guint32(m.fwhm.size()), error) ||
      set_image_bbl(image, m.bbl.data(), guint32(m.bbl.size()), error) ||
      set_image_class_names(image, names.data(), guint32(names.size()), error) ||
      set_image_colour_table(image, m.colour_table.empty() ? nullptr : m.colour_table.data(),
                             guint32(m.colour_table.size() / 3), error)) {
    free_image_metadata(image);
    return 1;
  }
  return 0;
}

// False when the files cannot hold the samples the header declares.  For a
// raw file (ENVI and the like) that is exact: the data file must reach the
// last sample its header places, where GDAL itself would read zeros past
// the end.  Other formats get the bound above.
// No codec GDAL reads expands a byte by more than this (DEFLATE's limit is
// 1032); a double per stored byte makes it 8 times more in the record.
constexpr uint64_t kMaxExpansion = 1032;
constexpr uint64_t kMaxRecordBytesPerFileByte = 8 * kMaxExpansion;

// For any other file: false when it declares far more samples than its files
// could hold even compressed (a few bytes of TIFF may declare a sparse image
// of gigabytes), so that the record is never sized from the claim alone.
bool files_can_hold(GDALDataset *dataset, std::string *why) {
  uint64_t file_bytes = 0;
  char **files = dataset->GetFileList();
  for (char **file = files; file && *file; ++file) {
    VSIStatBufL info;
    if (VSIStatL(*file, &info) == 0) file_bytes += uint64_t(info.st_size);
  }
  CSLDestroy(files);
  const uint64_t pixels = uint64_t(dataset->GetRasterXSize()) * uint64_t(dataset->GetRasterYSize());
  const uint64_t record = pixels * uint64_t(dataset->GetRasterCount()) * 8 + pixels;
  if (record > kMaxRecordBytesPerFileByte * file_bytes + (uint64_t(1) << 20)) {
    *why = "The file declares " + std::to_string(record >> 20) + " MB of samples in " +
           std::to_string(file_bytes) + " bytes.";
    return false;
  }
  // GDAL reads a block whole, in a buffer of the block's declared size, even
  // when the raster is a few pixels: a tiny TIFF can declare 4 GB tiles.
  // Every block a band is read from is stored in the files, so it can expand
  // at most by the codec's ratio; a quarter GB is always let through, as
  // tiles larger than a small raster are common.
  uint64_t block = 0;
  for (int b = 1; b <= dataset->GetRasterCount(); ++b) {
    GDALRasterBand *band = dataset->GetRasterBand(b);
    int block_width = 0, block_height = 0;
    band->GetBlockSize(&block_width, &block_height);
    block += uint64_t(std::max(block_width, 0)) * uint64_t(std::max(block_height, 0)) *
             uint64_t(GDALGetDataTypeSizeBytes(band->GetRasterDataType()));
  }
  if (block <= kMaxExpansion * file_bytes + (uint64_t(1) << 28)) return true;
  *why = "The file declares blocks of " + std::to_string(block >> 20) + " MB in " +
         std::to_string(file_bytes) + " bytes.";
  return false;
}

bool samples_fit_the_files(GDALDataset *dataset, std::string *why) {
  GDALDataset::RawBinaryLayout layout;
  if (!dataset->GetRawBinaryLayout(layout)) return files_can_hold(dataset, why);
  const int64_t width = dataset->GetRasterXSize(), height = dataset->GetRasterYSize(),
                bands = dataset->GetRasterCount();
  const int64_t sample = GDALGetDataTypeSizeBytes(layout.eDataType);
  // The farthest byte any sample reaches, from the layout's signed offsets.
  int64_t far_end = int64_t(layout.nImageOffset) + sample;
  if (layout.nPixelOffset > 0) far_end += (width - 1) * layout.nPixelOffset;
  if (layout.nLineOffset > 0) far_end += (height - 1) * layout.nLineOffset;
  if (layout.nBandOffset > 0) far_end += (bands - 1) * layout.nBandOffset;
  VSIStatBufL info;
  if (VSIStatL(layout.osRawFilename.c_str(), &info) != 0) {
    *why = "No data file for the header.";
    return false;
  }
  if (int64_t(info.st_size) < far_end) {
    *why = "The data file holds " + std::to_string(info.st_size) + " bytes, its header needs " +
           std::to_string(far_end) + ".";
    return false;
  }
  return true;
}

// Below this a cube is read on the calling thread alone; above it by at
// most kMostReaders threads, which is where reading from the page cache
// stops getting faster.
constexpr uint64_t kParallelReadBytes = uint64_t(64) << 20;
constexpr int kMostReaders = 8;

// Every sample of `path` (already opened as `dataset`, width x height x
// bands) into `samples`, band after band; false with the reason otherwise.
bool read_samples(GDALDataset *dataset, const std::string &path, gdouble *samples, int width,
                  int height, int bands, const GdalCall &call, std::string *reason) {
  const GSpacing pixel = sizeof(gdouble), line = pixel * width, band = line * height;
  const uint64_t bytes = uint64_t(band) * uint64_t(bands);
  const int readers =
      bytes < kParallelReadBytes ? 1 : std::min({kMostReaders, bands, omp_get_max_threads()});
  if (readers <= 1) {
    if (dataset->RasterIO(GF_Read, 0, 0, width, height, samples, width, height, GDT_Float64,
                          bands, nullptr, pixel, line, band, nullptr) == CE_None)
      return true;
    *reason = call.reason("Cannot read the samples");
    return false;
  }
  std::vector<std::string> failures(static_cast<size_t>(readers));
#pragma omp parallel for num_threads(readers) schedule(static, 1)
  for (int r = 0; r < readers; ++r) {
    const int first = int(int64_t(bands) * r / readers);
    const int end = int(int64_t(bands) * (r + 1) / readers);
    GdalCall own;  // this thread's error handler and options
    Dataset mine = open_raster(path);
    std::vector<int> numbers(size_t(end - first));
    for (int b = first; b < end; ++b) numbers[size_t(b - first)] = b + 1;
    if (!mine || mine->GetRasterXSize() != width || mine->GetRasterYSize() != height ||
        mine->GetRasterCount() != bands)
      failures[size_t(r)] = own.reason("Cannot read the samples: the file changed while read");
    else if (mine->RasterIO(GF_Read, 0, 0, width, height,
                            samples + size_t(first) * size_t(width) * size_t(height), width,
                            height, GDT_Float64, end - first, numbers.data(), pixel, line, band,
                            nullptr) != CE_None)
      failures[size_t(r)] = own.reason("Cannot read the samples");
  }
  for (const std::string &failure : failures)
    if (!failure.empty()) {
      *reason = failure;
      return false;
    }
  return true;
}

// The raster behind a record's path (an ENVI header's data file), with at
// least one band, and the data file's path in `*data_path`; empty, and the
// reason in `error`, otherwise.
Dataset open_record_raster(image_struct *image, const GdalCall &call, gchar *error,
                           std::string *data_path) {
  const std::string named = get_image_path(image);
  const std::string path = data_file_for(named);
  if (path.empty()) {
    set_message(error, "No data file beside the header " + named.substr(named.find_last_of('/') + 1));
    return Dataset();
  }
  Dataset dataset = open_raster(path);
  if (!dataset) {
    set_message(error, call.reason("Cannot open"));
    return Dataset();
  }
  if (dataset->GetRasterCount() <= 0 || dataset->GetRasterXSize() <= 0 ||
      dataset->GetRasterYSize() <= 0) {
    set_message(error, "The file holds no raster bands.");
    return Dataset();
  }
  *data_path = path;
  return dataset;
}

guint8 load(image_struct *image, gchar *error) {
  GdalCall call;
  std::string path;
  Dataset dataset = open_record_raster(image, call, error, &path);
  if (!dataset) return 1;
  const int width = dataset->GetRasterXSize(), height = dataset->GetRasterYSize(),
            bands = dataset->GetRasterCount();
  for (int b = 1; b <= bands; ++b) {
    const GDALDataType type = dataset->GetRasterBand(b)->GetRasterDataType();
    if (type == GDT_Unknown || GDALDataTypeIsComplex(type)) {
      set_message(error, std::string("Samples of type ") + GDALGetDataTypeName(type) +
                           " are not real numbers.");
      return 1;
    }
  }
  std::string why;
  if (!samples_fit_the_files(dataset.get(), &why)) {
    set_message(error, why);
    return 1;
  }
  const Metadata metadata = read_metadata(dataset.get());

  // Only now the record changes; its size comes back if the read fails.
  const guint32 old_width = get_image_width(image), old_height = get_image_height(image),
                old_bands = get_image_bands(image);
  const data_type_enum old_layout = get_image_data_type(image);
  auto undo = [&] {
    quindor::format::release_record(image);
    set_image_width(image, old_width);
    set_image_height(image, old_height);
    set_image_bands(image, old_bands);
    set_image_data_type(image, old_layout);
  };
  set_image_width(image, guint32(width));
  set_image_height(image, guint32(height));
  set_image_bands(image, guint32(bands));
  set_image_data_type(image, BV);
  if (new_image_data(image, error) || new_image_data_bands(image, error) ||
      new_image_data_actual_band(image, error)) {
    undo();
    return 1;
  }
  std::string reason;
  if (!read_samples(dataset.get(), path, get_image_data(image), width, height, bands, call,
                    &reason)) {
    set_message(error, reason);
    undo();
    return 1;
  }
  if (store_metadata(image, metadata, error) != 0 ||
      quindor::format::make_band_zero_current(image, error) != 0) {
    free_image_metadata(image);
    undo();
    return 1;
  }
  return 0;
}

// A record's size and metadata without its samples: for a reader that
// takes the samples a block at a time elsewhere (quindor.open with chunks).
guint8 load_metadata_only(image_struct *image, gchar *error) {
  GdalCall call;
  std::string path;
  Dataset dataset = open_record_raster(image, call, error, &path);
  if (!dataset) return 1;
  const int width = dataset->GetRasterXSize(), height = dataset->GetRasterYSize(),
            bands = dataset->GetRasterCount();
  if (store_metadata(image, read_metadata(dataset.get()), error) != 0) return 1;
  set_image_width(image, guint32(width));
  set_image_height(image, guint32(height));
  set_image_bands(image, guint32(bands));
  return 0;
}

// ----------------------------------------------------------------- saving

// The smallest type that holds every sample exactly: for whole samples
// 8-bit unsigned, then 16-bit unsigned or signed, then 32-bit unsigned or
// signed integers (a scene's counts with a few negative values, -9..8373,
// take int16), else doubles.  A negative zero is kept only by a double.
// Signed 8-bit integers are left out: GDAL 3.6 knows them in GeoTIFF only,
// as a flag on bytes, and an ENVI file cannot say so at all.
GDALDataType storage_type(const gdouble *samples, size_t count) {
  double low = 0, high = 0;
  for (size_t i = 0; i < count; ++i) {
    const double v = samples[i];
    if (!(v >= -2147483648.0 && v <= 4294967295.0) || v != std::floor(v) ||
        (v == 0 && std::signbit(v)))
      return GDT_Float64;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  if (low >= 0) return high <= 255 ? GDT_Byte : high <= 65535 ? GDT_UInt16 : GDT_UInt32;
  if (low >= -32768 && high <= 32767) return GDT_Int16;
  if (high <= 2147483647.0) return GDT_Int32;
  return GDT_Float64;
}

std::string number_text(double value) {
  char text[32];
  CPLsnprintf(text, sizeof text, "%.17g", value);  // "." whatever the locale
  return text;
}

std::string list_text(const double *values, guint32 count) {
  std::string text = "{";
  for (guint32 i = 0; i < count; ++i) text += (i ? ", " : "") + number_text(values[i]);
  return text + "}";
}

// The record's metadata onto a dataset being written.  Per-band lists only
// when they have one entry per band; the colour table and class names only
// on integer samples, the only ones that can be labels.
void write_metadata(GDALDataset *dataset, image_struct *image, bool envi, bool integer) {
  const guint32 bands = get_image_bands(image);
  double transform[6];
  if (get_image_geotransform(image, transform)) dataset->SetGeoTransform(transform);
  if (*get_image_projection(image)) dataset->SetProjection(get_image_projection(image));
  guint32 count = 0;
  const gdouble *wavelengths = get_image_wavelengths(image, &count);
  if (count != bands) wavelengths = nullptr;
  const gdouble *fwhm = get_image_fwhm(image, &count);
  if (count != bands) fwhm = nullptr;
  const guint8 *bbl = get_image_bbl(image, &count);
  if (count != bands) bbl = nullptr;
  const char *units = get_image_wavelength_units(image);
  if (envi) {
    if (wavelengths) dataset->SetMetadataItem("wavelength", list_text(wavelengths, bands).c_str(), "ENVI");
    if (fwhm) dataset->SetMetadataItem("fwhm", list_text(fwhm, bands).c_str(), "ENVI");
    if (bbl) {
      std::vector<double> flags(bbl, bbl + bands);
      dataset->SetMetadataItem("bbl", list_text(flags.data(), bands).c_str(), "ENVI");
    }
    if (*units) dataset->SetMetadataItem("wavelength_units", units, "ENVI");
  } else {
    if (*units) dataset->SetMetadataItem("wavelength_units", units);
    for (guint32 b = 0; b < bands; ++b) {
      GDALRasterBand *band = dataset->GetRasterBand(int(b) + 1);
      if (wavelengths) band->SetMetadataItem("wavelength", number_text(wavelengths[b]).c_str());
      if (wavelengths && *units) band->SetMetadataItem("wavelength_units", units);
      if (fwhm) band->SetMetadataItem("fwhm", number_text(fwhm[b]).c_str());
      if (bbl) band->SetMetadataItem("bbl", bbl[b] ? "1" : "0");
    }
  }
  double ignore = 0;
  if (get_image_ignore_value(image, &ignore))
    for (guint32 b = 0; b < bands; ++b) dataset->GetRasterBand(int(b) + 1)->SetNoDataValue(ignore);
  if (!integer || bands != 1) return;
  GDALRasterBand *first = dataset->GetRasterBand(1);
  guint32 entries = 0;
  const guint8 *rgb = get_image_colour_table(image, &entries);
  if (rgb != nullptr && (first->GetRasterDataType() == GDT_Byte || first->GetRasterDataType() == GDT_UInt16)) {
    GDALColorTable table;
    for (guint32 i = 0; i < entries && i < 65536; ++i) {
      const GDALColorEntry entry = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255};
      table.SetColorEntry(int(i), &entry);
    }
    first->SetColorTable(&table);
  }
  const guint32 names = get_image_class_names_number(image);
  if (names > 0) {
    CPLStringList list;
    for (guint32 i = 0; i < names; ++i) list.AddString(get_image_class_name(image, i));
    first->SetCategoryNames(list.List());
  }
}

// The record's metadata onto a file already written elsewhere (a cube
// written block by block), by the writer's own rules.
guint8 save_metadata_only(const gchar *filename, image_struct *image, gchar *error) {
  GdalCall call;
  const std::string target = filename;
  const std::string ext = extension_of(target);
  const bool envi = ext == "img" || ext == "hdr";
  if (!envi && ext != "tif" && ext != "tiff") {
    set_message(error, "Saves .tif, .tiff, .img and .hdr files only.");
    return 1;
  }
  const std::string data = envi ? target.substr(0, target.size() - ext.size() - 1) + ".img" : target;
  CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", envi ? "NO" : "YES");
  Dataset dataset(GDALDataset::Open(data.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE,
                                    local_drivers().List(), nullptr, nullptr));
  if (!dataset) {
    set_message(error, call.reason("Cannot open"));
    return 1;
  }
  if (guint32(dataset->GetRasterCount()) != get_image_bands(image)) {
    set_message(error, "The file and the record have different band counts.");
    return 1;
  }
  GDALRasterBand *first = dataset->GetRasterBand(1);
  const GDALDataType type = first->GetRasterDataType();
  // An ENVI header is written anew from what the dataset holds: a colour
  // table the record does not replace is kept, and so is the description
  // (the file's own name, as the writer gives it).
  guint32 entries = 0;
  std::unique_ptr<GDALColorTable> table;
  if (first->GetColorTable() != nullptr && get_image_colour_table(image, &entries) == nullptr)
    table.reset(first->GetColorTable()->Clone());
  write_metadata(dataset.get(), image, envi, type != GDT_Float64 && type != GDT_Float32);
  if (table) first->SetColorTable(table.get());
  if (envi) dataset->SetDescription(data.substr(data.find_last_of('/') + 1).c_str());
  dataset.reset();
  if (call.failed()) {
    set_message(error, call.reason("Cannot write the metadata"));
    return 1;
  }
  return 0;
}

guint8 save(const gchar *filename, image_struct *image, gchar *error) {
  GdalCall call;
  const guint32 width = get_image_width(image), height = get_image_height(image),
                bands = get_image_bands(image);
  const data_type_enum layout = get_image_data_type(image);
  const gdouble *samples = get_image_data(image);
  if (width == 0 || height == 0 || bands == 0 || samples == nullptr) {
    set_message(error, "An image without samples cannot be saved here.");
    return 1;
  }
  if (width > uint32_t(std::numeric_limits<int>::max()) || height > uint32_t(std::numeric_limits<int>::max()) ||
      bands > 65535) {
    set_message(error, "The image is too large for this format.");
    return 1;
  }
  if (layout != PV && layout != BV) {
    set_message(error, "Unknown sample layout.");
    return 1;
  }
  const std::string target = filename;
  const std::string ext = extension_of(target);
  const bool envi = ext == "img" || ext == "hdr";
  if (!envi && ext != "tif" && ext != "tiff") {
    set_message(error, "Saves .tif, .tiff, .img and .hdr files only.");
    return 1;
  }
  // ENVI: "scene.img" + "scene.hdr"; a named header gets "scene.img" beside it.
  const std::string stem = target.substr(0, target.size() - ext.size() - 1);
  const std::string data_target = envi ? stem + ".img" : target;
  const std::string header_target = stem + ".hdr";

  const size_t pixels = size_t(width) * height, count = pixels * bands;
  const GDALDataType type = storage_type(samples, count);
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName(envi ? "ENVI" : "GTiff");
  if (driver == nullptr) {
    set_message(error, "GDAL has no driver for this format.");
    return 1;
  }
  CPLStringList options;
  if (envi) {
    options.SetNameValue("INTERLEAVE", "BSQ");
    options.SetNameValue("SUFFIX", "ADD");  // the temporary file's own header
  } else {
    // GDAL holds a whole tile per band while it writes, so a tile far larger
    // than a small raster costs memory and file for nothing: a 3 x 2 cube
    // of 28 000 bands took 1.3 GB in 256 x 256 tiles.  Tiles are at most
    // 256 a side and no larger than the raster, rounded up to the 16 the
    // format requires.
    auto tile_edge = [](size_t extent) {
      return std::to_string(std::min<size_t>(256, (extent + 15) / 16 * 16));
    };
    options.SetNameValue("TILED", "YES");
    options.SetNameValue("BLOCKXSIZE", tile_edge(width).c_str());
    options.SetNameValue("BLOCKYSIZE", tile_edge(height).c_str());
    options.SetNameValue("COMPRESS", "DEFLATE");
    options.SetNameValue("INTERLEAVE", bands > 1 ? "BAND" : "PIXEL");
    options.SetNameValue("BIGTIFF", "IF_SAFER");
    if (type == GDT_Float64) options.SetNameValue("PREDICTOR", "1");
  }
  quindor::AtomicFile data_file(data_target);
  if (!data_file.ok()) {
    set_message(error, "Cannot create the file.");
    return 1;
  }
  data_file.close_stream();
  const std::string temp_header = data_file.temp_path() + ".hdr";
  // What a GeoTIFF cannot hold itself (class names) GDAL keeps in a side
  // file "NAME.aux.xml", which every GDAL reader consults; an ENVI header
  // holds everything, so there GDAL writes none.
  CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", envi ? "NO" : "YES");
  const std::string temp_side = data_file.temp_path() + ".aux.xml",
                    side_target = data_target + ".aux.xml";
  auto fail = [&](const std::string &what) {
    set_message(error, call.reason(what));
    if (envi) VSIUnlink(temp_header.c_str());
    VSIUnlink(temp_side.c_str());
    return guint8(1);
  };
  {
    Dataset dataset(driver->Create(data_file.temp_path().c_str(), int(width), int(height),
                                   int(bands), type, options.List()));
    if (!dataset) return fail("Cannot create the file");
    write_metadata(dataset.get(), image, envi, type != GDT_Float64);
    // The header names its file as its description: the target's name,
    // not the temporary one it is written under.
    if (envi) dataset->SetDescription(data_target.substr(data_target.find_last_of('/') + 1).c_str());
    // Straight from the record: BV band after band, PV all bands of a pixel together.
    const GSpacing pixel = layout == BV ? 8 : GSpacing(8) * bands;
    const GSpacing line = pixel * width;
    const GSpacing band = layout == BV ? GSpacing(8) * pixels : 8;
    if (dataset->RasterIO(GF_Write, 0, 0, int(width), int(height), const_cast<gdouble *>(samples),
                          int(width), int(height), GDT_Float64, int(bands), nullptr, pixel, line,
                          band, nullptr) != CE_None)
      return fail("Cannot write the samples");
    // Closing writes what is still cached and the header; GDAL reports a
    // failure there only through its error handler.
    call.forget_errors();
    dataset.reset();
    if (call.failed()) return fail("Cannot write the file");
  }
  if (envi && std::rename(temp_header.c_str(), header_target.c_str()) != 0)
    return fail("Cannot write the header");
  // A side file left from an earlier file of that name would describe the
  // new one wrongly.
  if (is_file(temp_side) ? std::rename(temp_side.c_str(), side_target.c_str()) != 0
                         : is_file(side_target) && std::remove(side_target.c_str()) != 0)
    return fail("Cannot write the side file");
  if (!data_file.commit()) {
    set_message(error, "Cannot write the file.");
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" {

QUINDOR_EXPORT guint8 is_valid_gdal_file(const gchar *name) {
  if (name == nullptr) return 1;
  // A header without its data file, or a data file whose header GDAL
  // refuses (an unknown data type, say), is still ours to refuse clearly.
  return quindor::format::guarded(nullptr, "", [&]() -> guint8 {
    GdalCall call;
    const std::string path = data_file_for(name);
    if (path.empty() || has_envi_header(path)) return 0;
    return GDALIdentifyDriverEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr) != nullptr ? 0 : 1;
  });
}

QUINDOR_EXPORT guint8 load_gdal_data(image_struct *image, gchar *error) {
  if (image == nullptr) {
    set_message(error, "No image.");
    return 1;
  }
  return quindor::format::guarded(error, "Out of memory.", [&] { return load(image, error); });
}

// Not part of the format contract: the size and metadata of a file, its
// samples left unread.  The host finds it by name where it wants only these.
QUINDOR_EXPORT guint8 load_gdal_metadata(image_struct *image, gchar *error) {
  if (image == nullptr) {
    set_message(error, "No image.");
    return 1;
  }
  return quindor::format::guarded(error, "Out of memory.",
                                  [&] { return load_metadata_only(image, error); });
}

// Not part of the format contract either: the metadata of `image` (its
// bands counted, no samples needed) written onto an existing file.
QUINDOR_EXPORT guint8 save_gdal_metadata(const gchar *filename, image_struct *image, gchar *error) {
  if (filename == nullptr || image == nullptr) {
    set_message(error, "Cannot open the file.");
    return 1;
  }
  return quindor::format::guarded(error, "Out of memory.",
                                  [&] { return save_metadata_only(filename, image, error); });
}

QUINDOR_EXPORT guint8 save_gdal_data(const gchar *filename, image_struct *image, gchar *error) {
  if (filename == nullptr || image == nullptr) {
    set_message(error, "Cannot create the file.");
    return 1;
  }
  return quindor::format::guarded(error, "Out of memory.",
                                  [&] { return save(filename, image, error); });
}

}  // extern "C"
