/*
 * smoothing.cpp - the Smoothing plug-in: removes isolated labels from the
 * host's classification map by iterative majority smoothing over 4 or 8
 * neighbours (spacial_smoothing.cpp).  Reads the image only for its size and
 * the ground truth only for its number of classes.
 */
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "plugin_frame/plugin_frame.h"
#include "smoothing/spacial_smoothing.h"

namespace {

using quindor::frame::ParamField;
using quindor::frame::PluginInfo;
using quindor::frame::RunFrame;

namespace sm = quindor::smoothing;

// The order is the parameter index: smooth() reads the neighbour count with field_int(0) and the
// majority with field_int(1), so swapping the entries would swap the settings.
constexpr ParamField kParams[] = {{sm::kNeighboursField.width, sm::kNeighboursField.default_text},
                                  {sm::kMajorityField.width, sm::kMajorityField.default_text}};

constexpr const char kHelp[] =
    "This postprocessing technique introduces spatial information \n"
    "of the closest neighborhood of a pixel to classification map.\n"
    "\n"
    "Parameters:\n"
    "\t\u00b7 Number of neighbors: Number of neighbors to take in account \n"
    "\t            to perform the regularization. Only two values\n"
    "\t            are possible (4 or 8). The default value is 8.\n"
    "\t\u00b7 % to majority: The percentage of neighbors with the\n"
    "\t            same class should be higher than this to be \n"
    "\t            updated. The values are between 50 and 100.\n"
    "\t            The default value is 50.\n";

const PluginInfo kInfo = {11,
                          "Smoothing",
                          "1.0",
                          "Quindor developers",
                          kHelp,
                          kParams,
                          2,
                          "####################################### \n",
                          "###           SMOOTHING             ### \n"};

// Every check comes before the kernel call, the only step that writes to the map, so a run that
// fails here leaves the host's labels as they were.
void smooth(RunFrame &frame, image_struct *image1, image_struct *ground_truth,
            guint32 **clasificacion) {
  if (image1 == nullptr || ground_truth == nullptr || clasificacion == nullptr ||
      *clasificacion == nullptr) {
    frame.fail("Smoothing: missing image, ground truth or classification map.\n");
    return;
  }
  const guint32 classes = image_classes_number(ground_truth);
  const int64_t width = get_image_width(image1), height = get_image_height(image1);
  // INT_MAX itself is refused too, because label_count adds one and must still fit an int.
  if (classes >= guint32(INT_MAX)) {
    frame.print("Smoothing: the ground truth has %u classes, more than labels can count.\n",
                classes);
    frame.fail("Smoothing: the classification map was left unchanged.\n");
    return;
  }
  // The kernel takes its dimensions as int; this bound also keeps the 64-bit pixel product below
  // from overflowing.
  if (width > INT_MAX || height > INT_MAX) {
    frame.fail("Smoothing: the map is too large.\n");
    return;
  }
  // Label 0 counts beside the classes: with 16 classes the valid labels are 0..16, so 17 are
  // passed.
  const int label_count = int(classes) + 1;

  const int neighbors = sm::kNeighboursField.use(frame.field_int(0), sm::kNeighboursField.high);
  // At 50 a pixel with 8 neighbours has threshold ceil(8 / 2) = 4 and needs 5 equal neighbours to
  // change; a corner with 3 has ceil(1.5) = 2 and needs all 3.
  const int majority = sm::kMajorityField.use(frame.field_int(1), sm::kMajorityField.high);
  frame.print("Number of neighbors = %d\n%% for majority = %d%%\n", neighbors, majority);

  guint32 *map = *clasificacion;
  const size_t pixels = size_t(width) * size_t(height);
  // The whole map is scanned first, since a bad label found midway through smoothing would leave
  // it half changed. An empty map skips the loop, and the kernel returns at once.
  for (size_t p = 0; p < pixels; ++p) {
    if (map[p] > classes) {
      frame.print("Smoothing: label %u at pixel %zu is outside 0..%u.\n", map[p], p, classes);
      frame.fail("Smoothing: the classification map was left unchanged.\n");
      return;
    }
  }
  // The cast keeps every value, as labels are now known to be below INT_MAX. Smoothing happens in
  // place, so *clasificacion still points to the same buffer.
  spacialSmoothing(reinterpret_cast<int *>(map), int(width), int(height), label_count, neighbors,
                   majority);
}

}  // namespace

QUINDOR_PROCESSING_PLUGIN(kInfo, smooth(frame, image1, ground_truth, clasificacion))
