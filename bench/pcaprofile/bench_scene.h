/*
 * bench_scene.h - the 610 x 340 x 103 synthetic cube as an image record,
 * and a way to call a plug-in's run with its standard output discarded.
 */
#ifndef PCAPROFILE_BENCH_SCENE_H
#define PCAPROFILE_BENCH_SCENE_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/image_files.h"
#include "host/plugin_registry.h"
#include "host/synthetic_scene.h"

namespace bench {

// Built on the first call and shared from then on; calling it ahead of a measurement keeps the
// building out of the timing.
inline const quindor::Scene &benchmark_scene() {
  static const quindor::Scene scene = quindor::make_scene(quindor::pavia_sized_settings());
  return scene;
}

// Every call fills a new image, so a run that changes its samples cannot affect the next one.
inline quindor::Image scene_image() {
  const quindor::Scene &s = benchmark_scene();
  quindor::Image image =
      quindor::make_image(guint32(s.width), guint32(s.height), guint32(s.bands), BV);
  std::copy(s.cube.begin(), s.cube.end(), get_image_data(image.get()));
  return image;
}

// Two four-byte text fields at 0 and 4, then 256 bytes for the radius text at 8, which makes 264.
// Longer text is cut; the zero fill ends shorter text.
inline std::vector<guchar> parameter_block(const std::string &radius) {
  std::vector<guchar> block(264, 0);
  block[0] = '7';
  block[4] = '7';
  std::memcpy(block.data() + 8, radius.data(), std::min<size_t>(radius.size(), 256));
  return block;
}

// Returns the fail flag, which stays 0 unless the run sets it.
inline int run_quietly(const quindor::ProcessingPlugin &plugin, image_struct *image,
                       std::vector<guchar> &block) {
  guint32 *map = nullptr;
  int fail = 0;
  // Text already buffered must leave before descriptor 1 is switched, or it would end up in
  // /dev/null; the second flush keeps the run's own text from reaching the restored output.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  plugin.run(image, nullptr, nullptr, &map, nullptr, block.data(), &fail);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  std::free(map);
  return fail;
}

}  // namespace bench

#endif
