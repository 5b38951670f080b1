/*
 * plugin_call.cpp - calling `run` and taking the maps back.
 */
#include "plugin_call.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

namespace quindor {

void ensure_output_folder() {
  for (const char *dir : {"plugins", "plugins/output"}) {
    if (mkdir(dir, 0777) != 0 && errno != EEXIST)
      throw std::runtime_error(std::string("cannot create ") + dir + ": " + std::strerror(errno));
  }
}

std::recursive_mutex &plugin_lock(const ProcessingPlugin &plugin) {
  // One lock per loaded library (the same file opened twice is one library).
  static std::mutex table_guard;
  static std::map<const void *, std::recursive_mutex> locks;
  std::lock_guard<std::mutex> hold(table_guard);
  return locks[plugin.handle];
}

void call_plugin(const ProcessingPlugin &plugin, Workspace &work,
                 const std::vector<std::string> &values) {
  std::vector<guchar> block = plugin.parameter_block(values);
  ensure_output_folder();
  // The plug-in may free these blocks and store new ones through the pointers.
  guint32 *classification = work.classification.data;
  guint32 *segmentation = work.segmentation.data;
  work.classification.data = nullptr;
  work.segmentation.data = nullptr;
  int fail = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(plugin_lock(plugin));
    plugin.run(work.image.get(), nullptr, work.ground_truth.get(), &classification, &segmentation,
               block.empty() ? nullptr : block.data(), &fail);
  }
  const size_t width = get_image_width(work.image.get());
  const size_t height = get_image_height(work.image.get());
  // Maps always have the image's size; a map handed back is the host's now.
  for (auto [map, block_after] : {std::pair<LabelMap *, guint32 *>{&work.classification, classification},
                                  {&work.segmentation, segmentation}}) {
    map->data = block_after;
    map->width = block_after ? width : 0;
    map->height = block_after ? height : 0;
  }
  if (fail != 0) throw std::runtime_error(plugin.id + " reported a failure");
}

Image synthetic_ground_truth(size_t width, size_t height, guint32 classes) {
  Image gt = make_image(guint32(width), guint32(height), 1, BV);
  if (width * height > 0) get_image_data(gt.get())[0] = classes;
  return gt;
}

}  // namespace quindor
