/*
 * command_demo.cpp - `quindor demo [--out DIR]`: the main job on a fresh
 * machine, with no data to fetch.  Makes the deterministic synthetic scene,
 * writes it and its ground truth, and runs the analysis chain on it.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "commands.h"
#include "plugin_call.h"
#include "synthetic_scene.h"

namespace quindor {

namespace {

void make_directory(const std::string &path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

}  // namespace

int command_demo(const PluginRegistry &registry, const Arguments &args) {
  std::string out = "demo-output";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--out" && i + 1 < args.size()) out = args[++i];
    else throw UsageError("usage: quindor demo [--out DIR]");
  }
  make_directory(out);
  const Scene scene = make_scene(SceneSpec());
  Image cube = make_image(guint32(scene.width), guint32(scene.height), guint32(scene.bands), BV);
  std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()));
  LabelMap truth(scene.width, scene.height);
  std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
  save_image(registry, out + "/scene.qdr", cube.get());
  save_map(registry, out + "/ground_truth.qdr", truth);
  std::printf("scene: %zu x %zu pixels, %zu bands -> %s/scene.qdr, %s/ground_truth.qdr\n",
              scene.width, scene.height, scene.bands, out.c_str(), out.c_str());

  // A classification with 15 % of its labels wrong, cleaned by smoothing.
  Workspace work;
  work.image = std::move(cube);
  work.ground_truth = image_from_map(truth);
  work.classification = LabelMap(scene.width, scene.height);
  std::mt19937_64 rng(11);
  const guint32 classes = truth.largest();
  size_t wrong = 0;
  for (size_t p = 0; p < truth.size(); ++p) {
    const bool flip = rng() % 100 < 15;
    work.classification.data[p] = flip ? guint32(1 + rng() % classes) : truth.data[p];
  }
  for (size_t p = 0; p < truth.size(); ++p) wrong += work.classification.data[p] != truth.data[p];
  call_plugin(registry.require_processing("smoothing"), work, {});
  size_t wrong_after = 0;
  for (size_t p = 0; p < truth.size(); ++p) wrong_after += work.classification.data[p] != truth.data[p];
  save_map(registry, out + "/smoothed.qdr", work.classification);
  std::printf("smoothing: %.2f %% of pixels wrong before, %.2f %% after -> %s/smoothed.qdr\n",
              100.0 * double(wrong) / double(truth.size()),
              100.0 * double(wrong_after) / double(truth.size()), out.c_str());
  return 0;
}

}  // namespace quindor
