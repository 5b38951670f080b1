/*
 * denoising_bench.cpp - the Denoising run on the 610 x 340 x 103 synthetic
 * cube with 2 and 4 stages, threshold 1, on one thread and on every thread
 * of the OpenMP runtime (the second argument; 0 means all), so that the
 * scaling with cores shows next to the single-thread time.  Every
 * iteration starts from a fresh copy of the cube, outside the timing.  Peak
 * resident memory of the process is reported as a counter (it includes the
 * benchmark's own copies of the cube).
 */
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "host/image_files.h"
#include "host/plugin_registry.h"
#include "host/synthetic_scene.h"

namespace {

const quindor::Scene &scene() {
  static const quindor::Scene cube = quindor::make_scene(quindor::pavia_sized_settings());
  return cube;
}

const quindor::ProcessingPlugin &plugin() {
  static quindor::PluginRegistry registry(QUINDOR_BENCH_PLUGIN_DIR);
  return registry.require_processing("denoising");
}

// Sets the runtime's thread count for one benchmark and gives the old one
// back; 0 asks for the count the runtime started with.
class Threads {
 public:
  explicit Threads(int64_t count) : saved_(omp_get_max_threads()) {
    omp_set_num_threads(count > 0 ? int(count) : saved_);
  }
  ~Threads() { omp_set_num_threads(saved_); }
  Threads(const Threads &) = delete;
  Threads &operator=(const Threads &) = delete;

 private:
  int saved_;
};

double peak_resident_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_DenoisingRun(benchmark::State &state) {
  const Threads threads(state.range(1));
  const quindor::Scene &cube = scene();
  const quindor::ProcessingPlugin &denoising = plugin();
  const std::string stages = std::to_string(state.range(0));
  guchar block[8] = {};
  std::memcpy(block, stages.data(), stages.size());
  block[4] = '1';
  guint32 *map = nullptr;
  // The run's console lines go to /dev/null so they do not mix with the table.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FILE *sink = std::fopen("/dev/null", "w");
  dup2(fileno(sink), STDOUT_FILENO);
  quindor::Image image;
  for (auto _ : state) {
    state.PauseTiming();
    // The previous iteration's image is released here, outside the timing.
    image = quindor::make_image(guint32(cube.width), guint32(cube.height), guint32(cube.bands), BV);
    std::copy(cube.cube.begin(), cube.cube.end(), get_image_data(image.get()));
    state.ResumeTiming();
    int fail = 0;
    denoising.run(image.get(), nullptr, nullptr, &map, nullptr, block, &fail);
    benchmark::DoNotOptimize(get_image_data(image.get()));
    if (fail != 0) state.SkipWithError("the run failed");
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(sink);
  std::free(map);
  state.counters["peak_rss_MiB"] = peak_resident_mib();
  state.counters["samples"] = double(cube.cube.size());
}

// The kernel alone on the cube padded as the run pads it, for comparison
// with the whole run (padding, new samples, map).
void BM_DenoisingKernel(benchmark::State &state) {
  const Threads threads(state.range(1));
  const quindor::Scene &cube = scene();
  const int stages = int(state.range(0));
  const size_t block = size_t(1) << stages;
  const size_t columns = (cube.width + block - 1) / block * block;
  const size_t rows = (cube.height + block - 1) / block * block;
  std::vector<double> padded(columns * rows * cube.bands, 0.0), out(padded.size());
  for (size_t b = 0; b < cube.bands; ++b)
    for (size_t y = 0; y < cube.height; ++y)
      std::copy_n(&cube.cube[(b * cube.height + y) * cube.width], cube.width,
                  &padded[(b * rows + y) * columns]);
  using Kernel = void (*)(double *, double *, int, int, int, int, float);
  void *handle = dlopen((std::string(QUINDOR_BENCH_PLUGIN_DIR) + "/denoising.so").c_str(),
                        RTLD_NOW | RTLD_LOCAL);
  const Kernel kernel = handle ? reinterpret_cast<Kernel>(dlsym(handle, "computeDWT_2D_OMP")) : nullptr;
  if (kernel == nullptr) {
    state.SkipWithError("no computeDWT_2D_OMP");
    return;
  }
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FILE *sink = std::fopen("/dev/null", "w");
  dup2(fileno(sink), STDOUT_FILENO);
  for (auto _ : state) {
    kernel(padded.data(), out.data(), int(columns), int(rows), int(cube.bands), stages, 1.0f);
    benchmark::DoNotOptimize(out.data());
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(sink);
  dlclose(handle);
}

// Arguments: stages, threads (0: all).
BENCHMARK(BM_DenoisingKernel)
    ->ArgsProduct({{2, 4}, {1, 0}})
    ->ArgNames({"stages", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DenoisingRun)
    ->ArgsProduct({{2, 4}, {1, 0}})
    ->ArgNames({"stages", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
