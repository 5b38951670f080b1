/*
 * command_demo.cpp - `quindor demo [--out DIR]`: the main job on a fresh
 * machine, with no data to fetch.  Makes the deterministic synthetic scene,
 * writes it and its ground truth, and runs the classification workflow on
 * it with its defaults.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/commands.h"
#include "host/image_files.h"
#include "host/options.h"
#include "host/synthetic_scene.h"
#include "host/workflow/classify.h"

namespace quindor {

int command_demo(const PluginRegistry &registry, const Arguments &args) {
  ClassifyOptions options;
  options.out = "demo-output";
  const CommandHelp help = {
      "demo", "", "make the synthetic scene and classify it",
      "Writes the synthetic scene and its ground truth into a folder and classifies it\n"
      "with the defaults of quindor classify."};
  parse_arguments(args,
                  {{"--out", "DIR", [&](const std::string &v) { options.out = v; },
                    "the folder of the scene and of the run's files (demo-output)"}},
                  help, 0, 0);
  if (mkdir(options.out.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + options.out + ": " + std::strerror(errno));

  const Scene scene = make_scene(SceneSettings());
  Image cube = make_image(guint32(scene.width), guint32(scene.height), guint32(scene.bands), BV);
  std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()));
  LabelMap truth(scene.width, scene.height);
  std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
  options.cube = options.out + "/scene.qdr";
  options.ground_truth = options.out + "/ground_truth.qdr";
  save_image(registry, options.cube, cube.get(), false, "cube");
  save_map(registry, options.ground_truth, truth, "ground_truth");
  std::printf("synthetic scene: %s, %u materials -> %s, %s\n",
              size_text(scene.height, scene.width, scene.bands).c_str(), truth.largest(),
              options.cube.c_str(), options.ground_truth.c_str());
  // Stages whose plug-in is not installed are left out, so the demo runs on
  // any subset of the plug-ins.
  auto installed = [&](const std::string &step) {
    const char *plugin = plugin_of_step(step);
    return plugin == nullptr || registry.find_processing(plugin) != nullptr;
  };
  std::vector<std::string> steps;
  for (const std::string &step : options.steps) {
    // The vote counts within the watershed's regions.
    const bool available = installed(step) && (step != "vote" || installed("watershed"));
    if (available) steps.push_back(step);
    else std::printf("demo: leaving out %s, its plug-in is not installed\n", step.c_str());
  }
  options.steps = steps;
  run_classification(registry, options);
  return 0;
}

}  // namespace quindor
