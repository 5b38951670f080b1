/*
 * image_files.cpp - loading and saving through the format plug-ins.
 */
#include "host/image_files.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/mat_variables.h"
#include "mat_writer.h"
#include "host/plugin_texts.h"

namespace quindor {

// An empty map still gets one element, since calloc may return null for a size of 0 and that would
// read here as out of memory. So data is non-null after this constructor whatever the size.
LabelMap::LabelMap(size_t w, size_t h) : width(w), height(h) {
  data = static_cast<guint32 *>(std::calloc(w * h > 0 ? w * h : 1, sizeof(guint32)));
  if (data == nullptr) throw std::runtime_error("out of memory for a label map");
}
// data is null after a default construction or a move, and free accepts that. The block must come
// from malloc or calloc, including one that a plug-in stored in its place.
LabelMap::~LabelMap() { std::free(data); }
// Takes over the block without copying the labels. Only the source's data is cleared, so that its
// destructor does not free the block a second time; its width and height keep their old values.
LabelMap::LabelMap(LabelMap &&other) noexcept
    : data(other.data), width(other.width), height(other.height) {
  other.data = nullptr;
}
LabelMap &LabelMap::operator=(LabelMap &&other) noexcept {
  // Without this test a map assigned to itself would free the very block it goes on to keep.
  if (this != &other) {
    std::free(data);
    data = other.data;
    width = other.width;
    height = other.height;
    other.data = nullptr;
  }
  return *this;
}
// Returns 0 both for a map of zeros and for one without data. The test of data matters after a
// move, when size() can still be above 0 while data is null.
guint32 LabelMap::largest() const {
  guint32 high = 0;
  for (size_t i = 0; data && i < size(); ++i)
    if (data[i] > high) high = data[i];
  return high;
}

namespace {

// Lower-case and without the dot: "scene.TIF" gives "tif". A dot in a folder name does not count:
// in "run.2/scene" the dot at 3 lies before the slash at 5, so the result is "".
std::string extension_of(const std::string &path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // The cast is needed because tolower is undefined for a negative char, which bytes of UTF-8
  // names can be.
  for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The format plug-in that writes files with this extension.
std::string format_for_extension(const std::string &ext) {
  // The raster extensions share one plug-in; any other extension is itself taken as the plug-in's
  // id, and the caller deals with an id the registry does not know.
  for (const char *raster : {"tif", "tiff", "img", "hdr"})
    if (ext == raster) return "gdal";
  return ext;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The size and layout go into the record before the buffers are requested, as the allocating calls
// are given nothing but the record. On a failure the Image frees the record while the exception
// leaves.
Image make_image(guint32 width, guint32 height, guint32 bands, data_type_enum layout) {
  Image image(new_image());
  if (!image) throw std::runtime_error("out of memory for an image record");
  set_image_width(image.get(), width);
  set_image_height(image.get(), height);
  set_image_bands(image.get(), bands);
  set_image_data_type(image.get(), layout);
  char error[256] = "";
  // Each call returns non-zero on failure, and || stops at the first one, so error holds the
  // reason of the step that failed.
  if (new_image_data(image.get(), error) || new_image_data_bands(image.get(), error) ||
      new_image_data_actual_band(image.get(), error))
    throw std::runtime_error(explained(error));
  return image;
}

Image load_image(const PluginRegistry &registry, const std::string &path, std::string *format_id) {
  // "scene.mat:scene_gt" names one variable of a MAT file.
  std::string mat_file, variable;
  // Handled before the probe below, because a reference such as "scene.mat:scene_gt" is not itself
  // the name of a file that could be opened.
  if (split_variable_reference(path, &mat_file, &variable)) {
    if (format_id) *format_id = "mat";
    return load_mat_variable(mat_file, variable);
  }
  // Opening the file here first gives the system's reason for a missing or unreadable file, and
  // tells an empty file apart from one in an unknown format.
  FILE *probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  const bool empty = std::fgetc(probe) == EOF;
  std::fclose(probe);
  if (empty) throw std::runtime_error(path + " is empty");
  // The registry's order decides: the first plug-in whose is_valid returns 0 gets the file. If its
  // load then fails, the error is thrown at once and no later plug-in is tried.
  for (const FormatPlugin &format : registry.formats()) {
    if (format.is_valid(path.c_str()) != 0) continue;
    Image image(new_image());
    if (!image) throw std::runtime_error("out of memory for an image record");
    set_image_path(image.get(), path.c_str());
    set_image_name(image.get(), base_name(path).c_str());
    char error[256] = "";
    if (format.load(image.get(), error) != 0)
      throw std::runtime_error("cannot load " + path + ": " + explained(error));
    set_image_file_type(image.get(), format.id == "mat" ? MAT : format.id == "gdal" ? RAW : QDR);
    if (format_id) *format_id = format.id;
    return image;
  }
  throw std::runtime_error(path + " is in no format the loaded plug-ins read");
}

Image load_image_metadata(const PluginRegistry &registry, const std::string &path) {
  const FormatPlugin *gdal = registry.find_format("gdal");
  // A null result means there is no metadata to be had this way, not an error. Only a failed
  // allocation or a failed read throws.
  if (gdal == nullptr || gdal->handle == nullptr) return nullptr;
  // QDR and MAT come first on load, as in load_image.
  for (const FormatPlugin &format : registry.formats())
    if (format.id != "gdal" && format.is_valid(path.c_str()) == 0) return nullptr;
  if (gdal->is_valid(path.c_str()) != 0) return nullptr;
  using metadata_fn = guint8 (*)(image_struct *, gchar *);
  // The function is looked up by name in the loaded plug-in, so a gdal plug-in without it also
  // leads to nullptr. Its signature must match metadata_fn, as the cast cannot check it.
  const auto read = reinterpret_cast<metadata_fn>(dlsym(gdal->handle, "load_gdal_metadata"));
  if (read == nullptr) return nullptr;
  Image image(new_image());
  if (!image) throw std::runtime_error("out of memory for an image record");
  set_image_path(image.get(), path.c_str());
  set_image_name(image.get(), base_name(path).c_str());
  char error[256] = "";
  if (read(image.get(), error) != 0)
    throw std::runtime_error("cannot load " + path + ": " + explained(error));
  return image;
}

void save_image_metadata(const PluginRegistry &registry, const std::string &path,
                         image_struct *image) {
  const FormatPlugin *gdal = registry.find_format("gdal");
  using metadata_fn = guint8 (*)(const gchar *, image_struct *, gchar *);
  // Unlike in load_image_metadata, a missing plug-in or symbol is an error here: returning quietly
  // would let the caller believe that the metadata was written.
  const auto write = gdal && gdal->handle ? reinterpret_cast<metadata_fn>(
                                                dlsym(gdal->handle, "save_gdal_metadata"))
                                          : nullptr;
  if (write == nullptr)
    throw std::runtime_error("cannot write the metadata of " + path + ": no gdal plug-in");
  char error[256] = "";
  if (write(path.c_str(), image, error) != 0)
    throw std::runtime_error("cannot write the metadata of " + path + ": " + explained(error));
}

void save_image(const PluginRegistry &registry, const std::string &path, image_struct *image,
                bool data_int, const std::string &variable) {
  // "out.mat:name" names the variable; any other path is a file.
  std::string file = path, name = variable;
  // For "out.mat:gt" the text after the last dot is "mat:gt", not "mat", so the path is split into
  // "out.mat" and "gt". A path that ends in ".mat" is taken whole, and the `variable` argument
  // names its content.
  if (extension_of(path) != "mat") {
    std::string named_file, named_variable;
    if (split_variable_reference(path, &named_file, &named_variable) &&
        extension_of(named_file) == "mat") {
      file = named_file;
      name = named_variable;
    }
  }
  if (extension_of(file) == "mat") {
    // Checked before the writer is called, so a bad name is refused without the file being
    // touched.
    if (!mat::is_variable_name(name))
      throw std::runtime_error("cannot save " + path + ": \"" + name +
                               "\" is no MAT variable name (a letter, then letters, digits or _, "
                               "63 at most)");
    // The writer reports through its return value: an empty text means success, anything else is
    // the reason.
    const std::string why = mat::save_variable(file, name, image, data_int);
    if (!why.empty()) throw std::runtime_error("cannot save " + path + ": " + explained(why));
    return;
  }
  const std::string ext = extension_of(path);
  const FormatPlugin *format = registry.find_format(format_for_extension(ext));
  if (format == nullptr)
    throw std::runtime_error("cannot save " + path + ": no format plug-in for \"." + ext + "\"");
  char error[256] = "";
  // save_int is optional in a plug-in, and data_int has an effect only where it is present;
  // otherwise the plain save is used.
  const guint8 status = format->save_int ? format->save_int(path.c_str(), image, error, data_int)
                                         : format->save(path.c_str(), image, error);
  if (status != 0) throw std::runtime_error("cannot save " + path + ": " + explained(error));
}

LabelMap map_from_image(image_struct *image, const std::string &what, size_t width,
                        size_t height) {
  const size_t w = get_image_width(image), h = get_image_height(image);
  // With a single band, sample i is the label of pixel i, which the copy below relies on.
  if (get_image_bands(image) != 1)
    throw std::runtime_error(what + " must have one band, not " +
                             std::to_string(get_image_bands(image)));
  // Width and height are checked separately, and a 0 skips its own check: with width 86 and height
  // 0 an image of any height passes if it is 86 wide.
  if ((width && w != width) || (height && h != height))
    throw std::runtime_error(what + " is " + std::to_string(h) + " × " + std::to_string(w) +
                             ", the image " + size_text(height, width));
  LabelMap map(w, h);
  const gdouble *samples = get_image_data(image);
  for (size_t i = 0; i < map.size(); ++i) {
    const double v = samples[i];
    // The condition is negated so that NaN, for which every comparison is false, is refused too.
    // 4294967295 is the largest guint32, and the range has to be checked before the cast, which is
    // undefined outside it. A value such as 2.5 fails the comparison with its floor.
    if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v))
      throw std::runtime_error(what + ": sample " + std::to_string(i) + " (" + std::to_string(v) +
                               ") is not a label (a whole number from 0)");
    map.data[i] = guint32(v);
  }
  return map;
}

Image image_from_map(const LabelMap &map) {
  Image image = make_image(guint32(map.width), guint32(map.height), 1, BV);
  gdouble *samples = get_image_data(image.get());
  // A double holds every 32-bit whole number exactly, so map_from_image gets the same labels back.
  for (size_t i = 0; i < map.size(); ++i) samples[i] = map.data[i];
  char error[256] = "";
  // Band 0 is marked as the actual band only once its data has been set, which returns 0 on
  // success. A map without pixels skips both.
  if (map.size() && set_image_data_band(image.get(), 0, error) == 0)
    set_image_actual_band(image.get(), 0);
  return image;
}

LabelMap load_map(const PluginRegistry &registry, const std::string &path, const std::string &what,
                  size_t width, size_t height) {
  // The image is only needed for the conversion and is freed on return. `what` and the path
  // together open the error messages, so these say which file is at fault.
  Image image = load_image(registry, path);
  return map_from_image(image.get(), what + " " + path, width, height);
}

void save_map(const PluginRegistry &registry, const std::string &path, const LabelMap &map,
              const std::string &variable) {
  Image image = image_from_map(map);
  save_image(registry, path, image.get(), false, variable);
}

NonFinite count_non_finite(image_struct *image) {
  NonFinite found;
  const gdouble *samples = get_image_data(image);
  const size_t pixels = size_t(get_image_width(image)) * get_image_height(image);
  const size_t bands = get_image_bands(image);
  if (samples == nullptr || pixels == 0 || bands == 0) return found;
  const bool by_band = get_image_data_type(image) == BV;
  // Almost every cube has none: one pass on the OpenMP threads finds that,
  // and only a cube with some is gone through again to name the pixels.
  const int64_t total = int64_t(pixels * bands);
  size_t non_finite = 0;
#pragma omp parallel for schedule(static) reduction(+ : non_finite)
  // The reduction gives each thread its own count and adds them up at the end, so the threads
  // share nothing they write to.
  for (int64_t i = 0; i < total; ++i) non_finite += !std::isfinite(samples[i]);
  if (non_finite == 0) return found;
  std::vector<char> bad(pixels, 0);
  for (size_t i = 0; i < pixels * bands; ++i) {
    if (std::isfinite(samples[i])) continue;
    ++found.samples;
    // Band after band, the pixel is the remainder; otherwise the bands of one pixel lie together
    // and it is the quotient. With 6 pixels and 3 bands, sample 10 belongs to pixel 10 % 6 = 4 in
    // the first case and to 10 / 3 = 3 in the second.
    bad[by_band ? i % pixels : i / bands] = 1;
  }
  if (found.samples == 0) return found;
  for (size_t p = 0; p < pixels; ++p) {
    if (!bad[p]) continue;
    // Pixels are visited in rising order, so the first one counted is the lowest index. A pixel
    // bad in several bands counts once here but once per band in samples.
    if (found.pixels++ == 0) found.first_pixel = p;
  }
  return found;
}

std::string size_text(size_t rows, size_t columns) {
  return std::to_string(rows) + " × " + std::to_string(columns) + " (rows × columns)";
}

std::string size_text(size_t rows, size_t columns, size_t bands) {
  return std::to_string(rows) + " × " + std::to_string(columns) + " × " + std::to_string(bands) +
         " (rows × columns × bands)";
}

bool same_file(const std::string &a_name, const std::string &b_name) {
  const std::string a = referenced_file(a_name), b = referenced_file(b_name);
  struct stat sa, sb;
  // stat follows links, so two names for one inode, by symbolic or hard link, count as the same
  // file. If either file cannot be looked at, only identical text does.
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return a == b;
}

}  // namespace quindor
