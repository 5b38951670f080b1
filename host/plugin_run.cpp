/*
 * plugin_run.cpp - the part of one plug-in run that lies between loading
 * the maps and writing them, shared by `quindor run` and the Python module.
 */
#include "host/plugin_run.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "host/workflow/label_set.h"
#include "host/plugin_fields.h"
#include "host/segmentation_forms.h"

namespace quindor {

namespace {

// One line per value that the plug-in will bring into its range.
void warn_about_values(const ProcessingPlugin &plugin, const std::vector<std::string> &values,
                       image_struct *image) {
  const SceneSize scene{get_image_width(image), get_image_height(image), get_image_bands(image)};
  for (size_t i = 0; i < values.size(); ++i) {
    const FieldReading r = read_plugin_field(plugin.id, i, values[i], scene);
    if (!r.in_range)
      std::fprintf(stderr,
                   "quindor: warning: %s parameter %zu (%s) \"%s\" is not %s; the plug-in will "
                   "use %s\n",
                   plugin.id.c_str(), i, r.name.c_str(), values[i].c_str(), r.allowed.c_str(),
                   r.uses.c_str());
  }
}

}  // namespace

double run_plugin_on_maps(const ProcessingPlugin &plugin, Workspace &work, LabelMap truth,
                          const std::vector<std::string> &values, const InspectionFolder &folder) {
  const size_t width = get_image_width(work.image.get()), height = get_image_height(work.image.get());
  RootOrder order;
  if (work.segmentation.data && vote_root_order(plugin.id, &order))
    std::printf("%s\n", describe_segmentation(prepare_segmentation(work.segmentation, order),
                                              order).c_str());
  // Label values are names, but the plug-ins size their tables by the
  // largest one; so they get the labels present numbered 1..K, in order (ties
  // fall the same way), and the map handed back carries the original values.
  // A class above the ground truth's largest is left for the plug-in to refuse.
  const bool given_truth = truth.data != nullptr;
  std::optional<LabelSet> renumbered;
  const guint32 largest = given_truth ? truth.largest() : work.classification.largest();
  if (work.classification.data && work.classification.largest() <= largest) {
    std::vector<guint32> all(work.classification.data,
                             work.classification.data + work.classification.size());
    all.insert(all.end(), truth.data, truth.data + truth.size());
    renumbered.emplace(all.data(), all.size());
    renumbered->to_dense(work.classification.data, work.classification.size());
    renumbered->to_dense(truth.data, truth.size());
  }
  work.ground_truth = given_truth ? image_from_map(truth)
                                  : synthetic_ground_truth(width, height,
                                                           renumbered ? renumbered->classes() : largest);

  warn_about_values(plugin, values, work.image.get());
  const auto start = std::chrono::steady_clock::now();
  call_plugin(plugin, work, values, folder);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (renumbered && work.classification.data)
    renumbered->to_original(work.classification.data, work.classification.size());
  return seconds;
}

}  // namespace quindor
