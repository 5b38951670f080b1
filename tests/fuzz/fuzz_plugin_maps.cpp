/*
 * fuzz_plugin_maps.cpp - a map-changing plug-in's `run` (smoothing, the
 * majority votes) with arbitrary classification maps, segmentation maps and
 * ground truths.
 *
 * Built once per plug-in (FUZZ_PLUGIN).  The input chooses a 1..16 x 1..16
 * size, which of the maps and the ground truth are missing, a class count,
 * labels that are mostly in range but sometimes beyond it or huge,
 * segmentation entries that may point outside the map or form cycles, and
 * finally the parameter block.  Promises checked besides the sanitizers':
 * *fail is 0 or 1; a failed run leaves the host's classification map as it
 * was; a successful run on labels within 0..C leaves labels within 0..C.
 */
#include <vector>

#include "fuzz_support.h"

using namespace quindor::fuzz;

namespace {

ProcessingPlugin *plugin;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

guint32 label_from(uint8_t byte, guint32 classes) {
  if (byte == 0xff) return 0xffffffffu;
  if (byte >= 0xf0) return classes + 1 + (byte & 0x0f);  // just beyond the classes
  return byte % (classes + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  enter_scratch_folder();
  plugin = new ProcessingPlugin(FUZZ_PLUGIN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes in(data, size);
  const guint32 width = 1 + in.u8() % 16, height = 1 + in.u8() % 16;
  const uint8_t missing = in.u8();  // bit 0: map, 1: segmentation, 2: ground truth
  const guint32 classes = in.u8() % 9;
  const size_t pixels = size_t(width) * height;

  image_struct *image = make_image(width, height, 1, BV);
  image_struct *ground_truth = make_image(width, height, 1, BV);
  gdouble *truth = get_image_data(ground_truth);
  truth[0] = classes;
  for (size_t i = 1; i < pixels; ++i) truth[i] = in.u8() % (classes + 1);

  std::vector<guint32> labels(pixels), roots(pixels);
  bool labels_in_range = true;
  for (size_t i = 0; i < pixels; ++i) {
    labels[i] = label_from(in.u8(), classes);
    labels_in_range = labels_in_range && labels[i] <= classes;
  }
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t kind = in.u8();
    const guint32 value = in.u8() | (guint32(in.u8()) << 8);
    // Mostly a pixel of the map (any pixel: cycles included), sometimes beyond it.
    roots[i] = kind == 0xff ? 0xffffffffu : kind >= 0xf0 ? guint32(pixels + value) : value % pixels;
  }
  const size_t block_size = plugin->total_param();
  std::vector<guchar> block(block_size ? block_size : 1);
  in.fill(block.data(), block_size);

  guint32 *classification = (missing & 1) ? nullptr : copy_to_heap(labels.data(), pixels);
  guint32 *segmentation = (missing & 2) ? nullptr : copy_to_heap(roots.data(), pixels);
  image_struct *given_truth = (missing & 4) ? nullptr : ground_truth;
  guint32 *const classification_before = classification;

  int fail = -1;
  const guint32 result = plugin->run(image, nullptr, given_truth, &classification, &segmentation,
                                     block_size ? block.data() : nullptr, &fail);
  check(result == 0, "run returns 0");
  check(fail == 0 || fail == 1, "*fail is 0 or 1");
  if (fail == 1 && classification_before != nullptr && classification == classification_before)
    check(std::memcmp(classification, labels.data(), pixels * sizeof(guint32)) == 0,
          "a failed run leaves the classification map as it was");
  if (fail == 0 && classification != nullptr && labels_in_range && given_truth != nullptr &&
      classification_before != nullptr)
    for (size_t i = 0; i < pixels; ++i)
      check(classification[i] <= classes, "labels stay within 0..C");
  volatile guint32 sink = 0;
  for (guint32 *map : {classification, segmentation})
    for (size_t i = 0; map && i < pixels; ++i) sink = sink + map[i];
  std::free(classification);
  std::free(segmentation);
  free_image(ground_truth);
  free_image(image);
  return 0;
}
