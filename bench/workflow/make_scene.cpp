/*
 * make_scene.cpp - writes the synthetic benchmark scene as files:
 *   make-scene CUBE.qdr GT.qdr [WIDTHxHEIGHTxBANDS] [SEED]
 * Without a size it is the Pavia-University-sized 340 x 610 x 103 cube.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "image_files.h"
#include "plugin_registry.h"
#include "synthetic_scene.h"

// Starts from the Pavia-sized settings, lets the optional arguments replace size and seed, then
// generates the scene and saves its cube and its labels through the plug-ins. Wrong usage ends
// with status 2, an exception with status 1.
int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make-scene CUBE.qdr GT.qdr [WIDTHxHEIGHTxBANDS] [SEED]\n");
    return 2;
  }
  try {
    quindor::SceneSettings settings = quindor::pavia_sized_settings();
    // All three numbers are required: "340x610" converts only two and is refused.
    if (argc > 3 && std::sscanf(argv[3], "%zux%zux%zu", &settings.width, &settings.height, &settings.bands) != 3) {
      std::fprintf(stderr, "make-scene: size is WIDTHxHEIGHTxBANDS\n");
      return 2;
    }
    // Text that does not start with a number gives seed 0.
    if (argc > 4) settings.seed = std::strtoull(argv[4], nullptr, 10);
    const quindor::Scene scene = quindor::make_scene(settings);
    quindor::PluginRegistry registry(QUINDOR_BENCH_PLUGIN_DIR);
    quindor::Image cube = quindor::make_image(guint32(scene.width), guint32(scene.height),
                                              guint32(scene.bands), BV);
    std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()));
    quindor::LabelMap truth(scene.width, scene.height);
    std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
    // The cube is saved first, so it remains on disk if saving the map throws.
    quindor::save_image(registry, argv[1], cube.get());
    quindor::save_map(registry, argv[2], truth);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make-scene: %s\n", e.what());
    return 1;
  }
}
