// Smoothing on a 610 x 340 classification map: the synthetic scene's fields
// with 15 % of the labels replaced at random, as a pixel-wise classifier
// leaves them; the kernel alone and the whole plug-in run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "host/plugin_call.h"
#include "smoothing/spacial_smoothing.h"
#include "host/synthetic_scene.h"

namespace {

const std::vector<int> &noisy_map() {
  static const std::vector<int> map = [] {
    quindor::SceneSettings settings = quindor::pavia_sized_settings();
    settings.bands = 1;  // only the fields matter here
    const quindor::Scene scene = quindor::make_scene(settings);
    std::vector<int> labels(scene.labels.begin(), scene.labels.end());
    std::mt19937 rng(5);
    for (int &label : labels)
      if (rng() % 100 < 15) label = 1 + int(rng() % unsigned(settings.materials));
    return labels;
  }();
  return map;
}

void BM_SpacialSmoothing(benchmark::State &state) {
  const int neighbours = int(state.range(0));
  std::vector<int> map;
  for (auto _ : state) {
    state.PauseTiming();
    map = noisy_map();
    state.ResumeTiming();
    spacialSmoothing(map.data(), 340, 610, 10, neighbours, 50);
    benchmark::DoNotOptimize(map.data());
  }
}
BENCHMARK(BM_SpacialSmoothing)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_SmoothingRun(benchmark::State &state) {
  const quindor::PluginRegistry registry(QUINDOR_BENCH_PLUGIN_DIR);
  const quindor::ProcessingPlugin &plugin = registry.require_processing("smoothing");
  quindor::Workspace work;
  work.image = quindor::make_image(340, 610, 1, BV);
  work.ground_truth = quindor::synthetic_ground_truth(340, 610, 9);
  // The plug-in's banner and settings would drown the table: send them away.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int sink = open("/dev/null", O_WRONLY);
  dup2(sink, STDOUT_FILENO);
  for (auto _ : state) {
    state.PauseTiming();
    work.classification = quindor::LabelMap(340, 610);
    std::copy(noisy_map().begin(), noisy_map().end(), work.classification.data);
    state.ResumeTiming();
    quindor::call_plugin(plugin, work, {});
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(sink);
}
BENCHMARK(BM_SmoothingRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
