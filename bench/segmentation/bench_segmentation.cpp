/*
 * bench_segmentation.cpp - timings of the segmentation plug-ins on the
 * Pavia-sized synthetic cube (340 x 610 pixels, 103 bands): the gradient
 * and watershed kernels (next to the plain literal versions they must
 * match), the whole watershed run, the relabelling and the watershed vote,
 * on the threads OMP_NUM_THREADS gives.  Then the watershed automaton alone
 * on the gradients of three scenes of that size (the demo's, fields of one
 * material each with wide plateaus, and noise) at 1 thread and at every
 * thread, with the sweeps it takes.
 */
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <omp.h>

#include "bench/workflow/fields_scene.h"
#include "host/image_files.h"
#include "quindor_plugin.h"
#include "tests/segmentation/reference_kernels.h"
#include "host/synthetic_scene.h"

namespace {

using RcmgFn = void (*)(const double *, guint8 *, guint32, guint32, guint32);
using WatershedFn = void (*)(const unsigned char *, int *, int, int);
using RootsFn = int (*)(const int *, int *, guint32);
using PixelsFn = void (*)(const int *, int *, guint32);

// Ends the program when a library does not load, as nothing could be timed without it. RTLD_NOW
// binds the symbols here and not during a measurement. RTLD_LOCAL keeps the plug-ins apart, since
// both export a function named run. The handles are never closed, so looked-up functions stay
// valid.
void *open_plugin(const char *name) {
  const std::string path = std::string(QUINDOR_BENCH_PLUGIN_DIR) + "/" + name + ".so";
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::exit(1);
  }
  return handle;
}
// dlsym knows no types, so Fn has to match the signature the plug-in exports; a change there must
// be repeated in the aliases above.
template <class Fn>
Fn symbol(void *handle, const char *name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

// The cube, its rescaled and bordered copy, its gradient and its watershed.
struct Fixture {
  // Must stay ahead of the sizes, whose initialisers read it: members are initialised in the order
  // of their declaration.
  quindor::Scene scene = quindor::make_scene(quindor::pavia_sized_settings());
  guint32 w = guint32(scene.width), h = guint32(scene.height), bands = guint32(scene.bands);
  std::vector<double> padded;
  std::vector<uint8_t> gradient;
  std::vector<int32_t> labels;
  void *watershed = open_plugin("watershed");
  void *shedvote = open_plugin("shedvote");

  // Prepares the input of each later stage in turn: samples, rescaled samples, bordered copy,
  // gradient, labels. The gradient and the labels come from the plug-in's own kernels, so the
  // benchmarks start from what a real run would pass on.
  Fixture() {
    const auto [low, high] = std::minmax_element(scene.cube.begin(), scene.cube.end());
    std::vector<double> scaled(scene.cube.size());
    // The smallest sample becomes 0 and the largest 1, so the scene must not be constant. The
    // result goes to a second vector because BM_WatershedRun needs the cube unscaled.
    for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = (scene.cube[i] - *low) / (*high - *low);
    padded = quindor::reference::pad_bands(scaled, w, h, bands);
    gradient.resize(size_t(w) * h);
    symbol<RcmgFn>(watershed, "computeRCMG")(padded.data(), gradient.data(), w, h, bands);
    labels.resize(gradient.size());
    symbol<WatershedFn>(watershed, "CA_Watershed")(gradient.data(), labels.data(), int(w), int(h));
    // Plug-ins write their inspection images under the working directory.
    char pattern[] = "/tmp/quindor-bench-XXXXXX";
    // Changes the working directory of the whole process. Both libraries were opened by the member
    // initialisers before this, so a relative plug-in folder still resolved.
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::exit(1);
    // mkdir makes one level at a time, so the parent comes first.
    mkdir("plugins", 0777);
    mkdir("plugins/output", 0777);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void BM_RCMG(benchmark::State &state) {
  Fixture &f = fixture();
  auto rcmg = symbol<RcmgFn>(f.watershed, "computeRCMG");
  // A buffer of its own, because the fixture's gradient is the input of the watershed benchmarks.
  std::vector<uint8_t> out(f.gradient.size());
  for (auto _ : state) {
    rcmg(f.padded.data(), out.data(), f.w, f.h, f.bands);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RCMG)->Unit(benchmark::kMillisecond);

// Takes the same bordered cube as BM_RCMG, so the two times compare directly.
void BM_RCMG_PlainReference(benchmark::State &state) {
  Fixture &f = fixture();
  std::vector<uint8_t> out(f.gradient.size());
  for (auto _ : state) {
    quindor::reference::rcmg(f.padded.data(), out.data(), f.w, f.h, f.bands);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RCMG_PlainReference)->Unit(benchmark::kMillisecond);

void BM_CAWatershed(benchmark::State &state) {
  Fixture &f = fixture();
  auto watershed = symbol<WatershedFn>(f.watershed, "CA_Watershed");
  std::vector<int32_t> out(f.labels.size());
  for (auto _ : state) {
    watershed(f.gradient.data(), out.data(), int(f.w), int(f.h));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CAWatershed)->Unit(benchmark::kMillisecond);

void BM_CAWatershed_PlainReference(benchmark::State &state) {
  Fixture &f = fixture();
  std::vector<int32_t> out(f.labels.size());
  int64_t sweeps = 0;
  for (auto _ : state) {
    quindor::reference::ca_watershed(f.gradient.data(), out.data(), int(f.w), int(f.h), &sweeps);
    benchmark::DoNotOptimize(out.data());
  }
  // The count comes from the last iteration; the input is the same each time.
  state.counters["sweeps"] = double(sweeps);
}
BENCHMARK(BM_CAWatershed_PlainReference)->Unit(benchmark::kMillisecond);

// The whole plug-in run, from the host's BV image to the segmentation map.
void BM_WatershedRun(benchmark::State &state) {
  Fixture &f = fixture();
  auto run = symbol<run_fn>(f.watershed, "run");
  FILE *quiet = std::fopen("/dev/null", "w");
  // Keeps the real standard output, so that descriptor 1 can be pointed at /dev/null for each run
  // and restored after it.
  const int saved = dup(1);
  for (auto _ : state) {
    state.PauseTiming();
    quindor::Image image = quindor::make_image(f.w, f.h, f.bands, BV);
    std::memcpy(get_image_data(image.get()), f.scene.cube.data(), f.scene.cube.size() * 8);
    guint32 *segmentation = nullptr;
    int fail = 0;
    // Flushed before each switch of descriptor 1, so buffered text goes where it was meant to: the
    // table's to the real output, the run's to /dev/null.
    std::fflush(stdout);
    dup2(fileno(quiet), 1);
    state.ResumeTiming();
    run(image.get(), nullptr, nullptr, nullptr, &segmentation, nullptr, &fail);
    state.PauseTiming();
    std::fflush(stdout);
    dup2(saved, 1);
    // The run does its own rescaling and framing, so equal labels show that the fixture prepares
    // the kernels' input in the same way. The null test has to come before the comparison, which
    // reads one label per pixel.
    if (fail != 0 || segmentation == nullptr ||
        !std::equal(f.labels.begin(), f.labels.end(), reinterpret_cast<int32_t *>(segmentation)))
      state.SkipWithError("the run's labels differ from the kernels'");
    // The run hands over a new map each time, which is released here outside the timing.
    std::free(segmentation);
    state.ResumeTiming();
  }
  close(saved);
  std::fclose(quiet);
}
BENCHMARK(BM_WatershedRun)->Unit(benchmark::kMillisecond);

void BM_Relabel(benchmark::State &state) {
  Fixture &f = fixture();
  auto roots = symbol<RootsFn>(f.shedvote, "relabelRegionRoots");
  auto pixels = symbol<PixelsFn>(f.shedvote, "relabelRegionPixels");
  std::vector<int> numbers(f.labels.size());
  int regions = 0;
  for (auto _ : state) {
    // The order matters: the first call fills numbers and returns the count of regions, and the
    // second works on that same array.
    regions = roots(f.labels.data(), numbers.data(), guint32(numbers.size()));
    pixels(f.labels.data(), numbers.data(), guint32(numbers.size()));
    benchmark::DoNotOptimize(numbers.data());
  }
  state.counters["regions"] = regions;
}
BENCHMARK(BM_Relabel)->Unit(benchmark::kMicrosecond);

// The whole watershed vote with the scene's labels as the classification.
void BM_ShedvoteRun(benchmark::State &state) {
  Fixture &f = fixture();
  auto run = symbol<run_fn>(f.shedvote, "run");
  quindor::Image gt = quindor::make_image(f.w, f.h, 1, BV);
  // The ground truth is a one-band image of doubles, so each label is converted. Classification
  // and ground truth are thus the same labels at the start of a run.
  for (size_t p = 0; p < f.scene.labels.size(); ++p) get_image_data(gt.get())[p] = f.scene.labels[p];
  std::vector<guint32> classification(f.scene.labels.size());
  std::vector<guint32> segmentation(f.labels.begin(), f.labels.end());
  FILE *quiet = std::fopen("/dev/null", "w");
  const int saved = dup(1);
  for (auto _ : state) {
    state.PauseTiming();
    // The vote gets a writable classification, so it is refilled before each run; otherwise later
    // iterations would start from an earlier result.
    std::copy(f.scene.labels.begin(), f.scene.labels.end(), classification.begin());
    // The run takes the address of a map pointer. These locals are set again in each iteration,
    // while the vectors keep ownership of the memory.
    guint32 *cls = classification.data(), *seg = segmentation.data();
    int fail = 0;
    std::fflush(stdout);
    dup2(fileno(quiet), 1);
    state.ResumeTiming();
    run(nullptr, nullptr, gt.get(), &cls, &seg, nullptr, &fail);
    state.PauseTiming();
    std::fflush(stdout);
    dup2(saved, 1);
    if (fail != 0) state.SkipWithError("the vote failed");
    state.ResumeTiming();
  }
  close(saved);
  std::fclose(quiet);
}
BENCHMARK(BM_ShedvoteRun)->Unit(benchmark::kMillisecond);

// The gradient of a scene as the plug-in makes it (rescaled into 0..1,
// framed by zeros), once per scene.
struct SceneGradient {
  int w = 0, h = 0;
  std::vector<uint8_t> gradient;
  int64_t sweeps = 0;
};

// Makes a scene's gradient on the first request and returns the stored one later; an empty
// gradient marks a scene not made yet. which must be 0, 1 or 2. The array is static, so the
// references stay valid.
const SceneGradient &scene_gradient(int which) {
  static SceneGradient made[3];
  SceneGradient &g = made[which];
  if (!g.gradient.empty()) return g;
  Fixture &f = fixture();
  std::vector<double> cube;
  size_t w = 0, h = 0, bands = 0;
  if (which == 0) {
    // A copy, since the rescaling below overwrites the samples and the fixture's scene is still
    // needed.
    cube = f.scene.cube;
    w = f.scene.width, h = f.scene.height, bands = f.scene.bands;
  } else {
    bench::Cube c = which == 1 ? bench::fields_scene() : bench::noise_scene();
    cube = std::move(c.samples);
    w = c.width, h = c.height, bands = c.bands;
  }
  const auto [low, high] = std::minmax_element(cube.begin(), cube.end());
  // Copied out first, because low and high point into the cube that the loop overwrites. With
  // samples 2, 4, 6 the offset is 2 and the range 4, giving 0, 0.5 and 1; reading *low again after
  // the first step would give 0 in place of 2.
  const double lo = *low, range = *high - *low;
  for (double &v : cube) v = (v - lo) / range;
  const std::vector<double> padded =
      quindor::reference::pad_bands(cube, guint32(w), guint32(h), guint32(bands));
  g.w = int(w);
  g.h = int(h);
  g.gradient.resize(w * h);
  symbol<RcmgFn>(f.watershed, "computeRCMG")(padded.data(), g.gradient.data(), guint32(w),
                                              guint32(h), guint32(bands));
  std::vector<int32_t> labels(w * h);
  // The exported CA_Watershed returns no count, so the plain version supplies the number of
  // sweeps. Its labels are dropped.
  quindor::reference::ca_watershed(g.gradient.data(), labels.data(), g.w, g.h, &g.sweeps);
  return g;
}

// Arguments: the scene (0 the demo's, 1 fields, 2 noise) and the threads
// (0: every thread OpenMP offers).
void BM_CAWatershedScene(benchmark::State &state) {
  // Fetched before the loop, so making a scene for the first time is not timed.
  const SceneGradient &g = scene_gradient(int(state.range(0)));
  auto watershed = symbol<WatershedFn>(fixture().watershed, "CA_Watershed");
  const int saved = omp_get_max_threads();
  // Static, so it keeps the count found on the first call. As each call puts the old count back at
  // its end, a one-thread benchmark does not lower what 0 stands for in the next.
  static const int every = omp_get_max_threads();
  omp_set_num_threads(state.range(1) > 0 ? int(state.range(1)) : every);
  std::vector<int32_t> out(g.gradient.size());
  for (auto _ : state) {
    watershed(g.gradient.data(), out.data(), g.w, g.h);
    benchmark::DoNotOptimize(out.data());
  }
  omp_set_num_threads(saved);
  state.counters["sweeps"] = double(g.sweeps);
}
// Three scenes times two thread settings give six benchmarks.
BENCHMARK(BM_CAWatershedScene)
    ->ArgNames({"scene", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
