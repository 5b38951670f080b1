/*
 * image_files.h - images, ground truths and label maps on disk, read and
 * written through the format plug-ins: the format is chosen by content on
 * load and by extension on save.  Label maps (classification, segmentation,
 * ground truth) are single-band images whose samples are the labels.
 */
#ifndef QUINDOR_HOST_IMAGE_FILES_H
#define QUINDOR_HOST_IMAGE_FILES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cubedata.h"
#include "host/plugin_registry.h"

namespace quindor {

struct ImageDeleter {
  void operator()(image_struct *image) const { free_image(image); }
};
using Image = std::unique_ptr<image_struct, ImageDeleter>;

// A label map on the C heap, as the plug-ins expect: they may free it and
// store a new block through the pointer.
struct LabelMap {
  guint32 *data = nullptr;
  size_t width = 0, height = 0;
  LabelMap() = default;
  LabelMap(size_t w, size_t h);  // zero-filled
  ~LabelMap();
  LabelMap(LabelMap &&other) noexcept;
  LabelMap &operator=(LabelMap &&other) noexcept;
  LabelMap(const LabelMap &) = delete;
  LabelMap &operator=(const LabelMap &) = delete;
  size_t size() const { return width * height; }
  guint32 largest() const;
};

Image make_image(guint32 width, guint32 height, guint32 bands, data_type_enum layout);

// Throws std::runtime_error with a one-line reason.  "FILE:VARIABLE" (when
// no file has that name itself) loads one named variable of a MAT file.
// `format`, when given, receives the name of the format that read it.
Image load_image(const PluginRegistry &registry, const std::string &path,
                 std::string *format = nullptr);
// The size and metadata of a file read through the gdal plug-in, without
// its samples (data null); nullptr for a file it does not read (QDR and
// MAT files, which hold no metadata).  Throws as load_image does.
Image load_image_metadata(const PluginRegistry &registry, const std::string &path);
// The metadata of `image` (its band count, no samples needed) onto an
// existing GeoTIFF or ENVI file, as save_image would have written it.
void save_image_metadata(const PluginRegistry &registry, const std::string &path,
                         image_struct *image);
// Writes by extension.  A MAT file (".mat") holds one variable, named
// `variable` (after what it holds: "cube", "smoothing", "segmentation"),
// or as the path says ("out.mat:name"); it is written by the host itself
// through the MAT writer the plug-in uses, so every variable need not be
// "Quindor".  The other formats go through their plug-ins.
void save_image(const PluginRegistry &registry, const std::string &path, image_struct *image,
                bool data_int = false, const std::string &variable = "cube");

// A single-band image of whole, non-negative labels into a map of the given
// size (0 = take the image's own size).
LabelMap map_from_image(image_struct *image, const std::string &what, size_t width = 0,
                        size_t height = 0);
Image image_from_map(const LabelMap &map);

LabelMap load_map(const PluginRegistry &registry, const std::string &path, const std::string &what,
                  size_t width = 0, size_t height = 0);
void save_map(const PluginRegistry &registry, const std::string &path, const LabelMap &map,
              const std::string &variable = "map");

// Samples that are NaN or infinite, and the pixels holding at least one
// (first_pixel: the lowest such pixel index, row-major).
struct NonFinite {
  size_t samples = 0, pixels = 0, first_pixel = 0;
};
NonFinite count_non_finite(image_struct *image);

// A size as every message gives it, rows first as in a MAT or numpy
// shape: "83 × 86 (rows × columns)", with bands "83 × 86 × 204 (rows ×
// columns × bands)".
std::string size_text(size_t rows, size_t columns);
std::string size_text(size_t rows, size_t columns, size_t bands);

// True when both names lead to the same file (or the same path, if absent);
// "FILE:VARIABLE" leads to FILE.
bool same_file(const std::string &a, const std::string &b);

}  // namespace quindor

#endif
