/*
 * make_scene.cpp - writes a synthetic benchmark scene as files:
 *   make-scene [--fields|--noise] CUBE.qdr GT.qdr [WIDTHxHEIGHTxBANDS] [SEED]
 * Without a size it is the Pavia-University-sized 340 x 610 x 103 cube.
 * By default the scene is the demo's (mixed field borders, per-pixel
 * variability); --fields gives piecewise-constant fields and small objects
 * under a smooth illumination and weak noise, --noise independent uniform
 * samples (fields_scene.h).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "fields_scene.h"
#include "image_files.h"
#include "plugin_registry.h"
#include "synthetic_scene.h"

int main(int argc, char **argv) {
  enum class Kind { demo, fields, noise } kind = Kind::demo;
  if (argc > 1 && std::strcmp(argv[1], "--fields") == 0) kind = Kind::fields;
  if (argc > 1 && std::strcmp(argv[1], "--noise") == 0) kind = Kind::noise;
  if (kind != Kind::demo) {
    ++argv;
    --argc;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: make-scene [--fields|--noise] CUBE.qdr GT.qdr [WIDTHxHEIGHTxBANDS] [SEED]\n");
    return 2;
  }
  try {
    quindor::SceneSettings settings = quindor::pavia_sized_settings();
    if (argc > 3 && std::sscanf(argv[3], "%zux%zux%zu", &settings.width, &settings.height, &settings.bands) != 3) {
      std::fprintf(stderr, "make-scene: size is WIDTHxHEIGHTxBANDS\n");
      return 2;
    }
    if (argc > 4) settings.seed = std::strtoull(argv[4], nullptr, 10);
    quindor::Scene scene;
    if (kind == Kind::demo) {
      scene = quindor::make_scene(settings);
    } else {
      bench::Cube cube =
          kind == Kind::fields
              ? bench::fields_scene(settings.width, settings.height, settings.bands,
                                    argc > 4 ? settings.seed : 7)
              : bench::noise_scene(settings.width, settings.height, settings.bands,
                                   argc > 4 ? settings.seed : 11);
      scene.width = cube.width;
      scene.height = cube.height;
      scene.bands = cube.bands;
      scene.cube = std::move(cube.samples);
      scene.labels = std::move(cube.labels);
    }
    quindor::PluginRegistry registry(QUINDOR_BENCH_PLUGIN_DIR);
    quindor::Image cube = quindor::make_image(guint32(scene.width), guint32(scene.height),
                                              guint32(scene.bands), BV);
    std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()));
    quindor::LabelMap truth(scene.width, scene.height);
    std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
    quindor::save_image(registry, argv[1], cube.get());
    quindor::save_map(registry, argv[2], truth);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make-scene: %s\n", e.what());
    return 1;
  }
}
