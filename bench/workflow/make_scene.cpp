/*
 * make_scene.cpp - writes a synthetic benchmark scene as files:
 *   make-scene [--fields|--noise] CUBE GT [WIDTHxHEIGHTxBANDS] [SEED]
 *              [--reflectance] [--sparse]
 * Without a size it is the Pavia-University-sized 340 x 610 x 103 cube.
 * By default the scene is the demo's (mixed field borders, per-pixel
 * variability); --fields gives piecewise-constant fields and small objects
 * under a smooth illumination and weak noise, --noise independent uniform
 * samples (fields_scene.h).  --reflectance divides the samples by 10 000,
 * so that they are fractions and an ENVI or GeoTIFF cube is stored as
 * doubles (whole numbers go in 16-bit integers); --sparse keeps the labels
 * of 20 x 20 blocks on a 2 % lattice only, as a ground truth of surveyed
 * fields (the scene's every pixel is labelled otherwise).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "fields_scene.h"
#include "host/image_files.h"
#include "host/plugin_registry.h"
#include "host/synthetic_scene.h"

int main(int argc, char **argv) {
  enum class Kind { demo, fields, noise } kind = Kind::demo;
  bool reflectance = false, sparse = false;
  int given = 0;
  char *positional[4] = {};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fields") == 0)
      kind = Kind::fields;
    else if (std::strcmp(argv[i], "--noise") == 0)
      kind = Kind::noise;
    else if (std::strcmp(argv[i], "--reflectance") == 0)
      reflectance = true;
    else if (std::strcmp(argv[i], "--sparse") == 0)
      sparse = true;
    else if (given < 4)
      positional[given++] = argv[i];
  }
  if (given < 2) {
    std::fprintf(stderr,
                 "usage: make-scene [--fields|--noise] CUBE GT [WIDTHxHEIGHTxBANDS] [SEED] "
                 "[--reflectance] [--sparse]\n");
    return 2;
  }
  try {
    quindor::SceneSettings settings = quindor::pavia_sized_settings();
    if (given > 2 && std::sscanf(positional[2], "%zux%zux%zu", &settings.width, &settings.height,
                                 &settings.bands) != 3) {
      std::fprintf(stderr, "make-scene: size is WIDTHxHEIGHTxBANDS\n");
      return 2;
    }
    if (given > 3) settings.seed = std::strtoull(positional[3], nullptr, 10);
    quindor::Scene scene;
    if (kind == Kind::demo) {
      scene = quindor::make_scene(settings);
    } else {
      bench::Cube cube =
          kind == Kind::fields
              ? bench::fields_scene(settings.width, settings.height, settings.bands,
                                    given > 3 ? settings.seed : 7)
              : bench::noise_scene(settings.width, settings.height, settings.bands,
                                   given > 3 ? settings.seed : 11);
      scene.width = cube.width;
      scene.height = cube.height;
      scene.bands = cube.bands;
      scene.cube = std::move(cube.samples);
      scene.labels = std::move(cube.labels);
    }
    quindor::PluginRegistry registry(QUINDOR_BENCH_PLUGIN_DIR);
    quindor::Image cube = quindor::make_image(guint32(scene.width), guint32(scene.height),
                                              guint32(scene.bands), BV);
    double *samples = get_image_data(cube.get());
    for (size_t i = 0; i < scene.cube.size(); ++i)
      samples[i] = reflectance ? scene.cube[i] / 10000.0 : scene.cube[i];
    scene.cube = std::vector<double>();  // the cube is not held twice while it is saved
    quindor::LabelMap truth(scene.width, scene.height);
    for (size_t p = 0; p < truth.size(); ++p) {
      const size_t x = p % scene.width, y = p / scene.width;
      if (!sparse || ((x / 20) * 7 + (y / 20) * 13) % 50 == 0) truth.data[p] = scene.labels[p];
    }
    quindor::save_image(registry, positional[0], cube.get());
    quindor::save_map(registry, positional[1], truth);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make-scene: %s\n", e.what());
    return 1;
  }
}
