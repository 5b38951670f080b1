/*
 * segmentation_forms.cpp - telling a root map from region labels and
 * turning labels into roots.  A map is a root map only when every entry
 * names a root directly; the votes could follow chains too, but region
 * labels 1..K often form chains by accident (label 3 pointing at position 3,
 * whose label 1 points at a root), and reading them so would merge regions.
 * For a direct root map both readings give the same regions, so the test
 * only decides the numbering, never the result.
 */
#include "host/segmentation_forms.h"

#include <unordered_map>
#include <vector>

namespace quindor {

bool vote_root_order(const std::string &plugin_id, RootOrder *order) {
  if (plugin_id == "shedvote") *order = RootOrder::kRowMajor;
  else if (plugin_id == "rqsvote") *order = RootOrder::kColumnMajor;
  else return false;
  return true;
}

SegmentationForm prepare_segmentation(LabelMap &map, RootOrder order) {
  const size_t width = map.width, height = map.height, n = map.size();
  if (order == RootOrder::kColumnMajor) {
    std::vector<guint32> image(map.data, map.data + n);
    for (size_t x = 0; x < width; ++x)
      for (size_t y = 0; y < height; ++y) map.data[x * height + y] = image[y * width + x];
  }
  guint32 *entries = map.data;
  SegmentationForm form;
  form.root_map = true;
  for (size_t i = 0; i < n && form.root_map; ++i)
    form.root_map = entries[i] < n && entries[entries[i]] == entries[i];
  if (form.root_map) {
    for (size_t i = 0; i < n; ++i) form.regions += entries[i] == i;
    return form;
  }
  // Region labels: each region's root is its first pixel in the plug-in's order.
  std::unordered_map<guint32, guint32> root_of;
  for (size_t i = 0; i < n; ++i) {
    const auto [at, added] = root_of.try_emplace(entries[i], guint32(i));
    entries[i] = at->second;
  }
  form.regions = root_of.size();
  return form;
}

std::string describe_segmentation(const SegmentationForm &form, RootOrder order) {
  const std::string kind = order == RootOrder::kRowMajor ? "row-major" : "column-major";
  const std::string regions = std::to_string(form.regions) + " region" +
                              (form.regions == 1 ? "" : "s");
  if (form.root_map) return "segmentation: a " + kind + " root map, " + regions + ", used as it is";
  return "segmentation: region labels, " + regions + ", converted to a " + kind + " root map";
}

std::string segmentation_expectation(const std::string &plugin_id) {
  RootOrder order;
  if (!vote_root_order(plugin_id, &order)) return "";
  const bool rows = order == RootOrder::kRowMajor;
  return std::string("segmentation: a root map (each pixel holds the position of its region's "
                     "root, ") +
         (rows ? "row-major: y * width + x, as watershed writes it" : "column-major: x * height + y, as RQS writes it") +
         "); region labels (one integer per region, 0 included) are converted to it by quindor";
}

}  // namespace quindor
