// One pcaprofile run on the 610 x 340 x 103 synthetic cube with the radius
// text given as the first argument (default: empty), for /usr/bin/time -v.
// With "--no-run" as the second argument it only builds the cube, which
// gives the baseline to subtract.
#include <cstdio>
#include <string>

#include "bench_scene.h"

int main(int argc, char **argv) {
  const quindor::PluginRegistry registry(QUINDOR_BENCH_PLUGIN_DIR);
  quindor::Image image = bench::scene_image();
  std::vector<guchar> block = bench::parameter_block(argc > 1 ? argv[1] : "");
  const bool skip = argc > 2 && std::string(argv[2]) == "--no-run";
  const int fail =
      skip ? 0 : bench::run_quietly(registry.require_processing("pcaprofile"), image.get(), block);
  std::printf("fail %d, bands %u\n", fail, get_image_bands(image.get()));
  return fail;
}
