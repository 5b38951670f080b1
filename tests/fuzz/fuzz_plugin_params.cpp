/*
 * fuzz_plugin_params.cpp - a processing plug-in's `run` with an arbitrary
 * parameter block on a tiny image.
 *
 * Built once per plug-in (FUZZ_PLUGIN).  The first tamano_total_param()
 * bytes of the input are the block exactly as the host would hand it over
 * (fields without a NUL, signs, huge numbers, letters); the bytes after it
 * choose a 1..4 x 1..4 x 1..3 image, its layout and its samples.  Whatever
 * the block holds, the run must come back with *fail 0 or 1, the host's map
 * pointers either untouched or pointing at new heap blocks of the image's
 * size, and nothing leaked or overrun.
 */
#include <vector>

#include "fuzz_support.h"

using namespace quindor::fuzz;

namespace {
ProcessingPlugin *plugin;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  enter_scratch_folder();
  plugin = new ProcessingPlugin(FUZZ_PLUGIN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Bytes in(data, size);
  const size_t block_size = plugin->total_param();
  std::vector<guchar> block(block_size ? block_size : 1);
  in.fill(block.data(), block_size);

  const guint32 width = 1 + in.u8() % 4, height = 1 + in.u8() % 4, bands = 1 + in.u8() % 3;
  const data_type_enum layout = (in.u8() & 1) ? BV : PV;
  image_struct *image = make_image(width, height, bands, layout);
  gdouble *samples = get_image_data(image);
  const size_t count = size_t(width) * height * bands;
  for (size_t i = 0; i < count; ++i) samples[i] = in.left() ? in.f64() : double(i % 7);
  char error[CUBEDATA_ERROR_SIZE];
  set_image_data_band(image, 0, error);
  set_image_actual_band(image, 0);

  const size_t pixels = size_t(width) * height;
  image_struct *ground_truth = make_image(width, height, 1, BV);
  std::vector<guint32> labels(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    labels[i] = guint32(i % 3);
    get_image_data(ground_truth)[i] = double(i % 3);
  }
  guint32 *classification = copy_to_heap(labels.data(), pixels);
  std::vector<guint32> roots(pixels, 0);  // one region rooted at pixel 0
  guint32 *segmentation = copy_to_heap(roots.data(), pixels);

  int fail = -1;
  const guint32 result = plugin->run(image, nullptr, ground_truth, &classification, &segmentation,
                                     block_size ? block.data() : nullptr, &fail);
  if (result != 0 || (fail != 0 && fail != 1)) std::abort();
  // Touch every label of the maps the host now owns: a block of the wrong
  // size shows as an overrun here.
  const size_t after = size_t(get_image_width(image)) * get_image_height(image);
  volatile guint32 sink = 0;
  for (guint32 *map : {classification, segmentation})
    for (size_t i = 0; map && i < after; ++i) sink = sink + map[i];
  std::free(classification);
  std::free(segmentation);
  free_image(ground_truth);
  free_image(image);
  return 0;
}
