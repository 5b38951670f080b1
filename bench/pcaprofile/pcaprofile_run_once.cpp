// One pcaprofile run on the 610 x 340 x 103 synthetic cube with the radius
// text given as the first argument (default: empty), for /usr/bin/time -v.
#include <cstdio>

#include "bench_scene.h"

int main(int argc, char **argv) {
  const quindor::PluginRegistry registry(QUINDOR_BENCH_PLUGIN_DIR);
  quindor::Image image = bench::scene_image();
  std::vector<guchar> block = bench::parameter_block(argc > 1 ? argv[1] : "");
  const int fail = bench::run_quietly(registry.require_processing("pcaprofile"), image.get(), block);
  std::printf("fail %d, bands %u\n", fail, get_image_bands(image.get()));
  return fail;
}
