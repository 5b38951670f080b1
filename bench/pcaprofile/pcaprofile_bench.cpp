// pcaprofile on the 610 x 340 x 103 synthetic cube: the whole run with the
// default parameters and with the radius range 2;30;2, and erosion (fast and
// plain walk) of one 610 x 340 plane by every element.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <random>
#include <stdexcept>

#include "bench_scene.h"
#include "pcaprofile/morphology.h"
#include "pcaprofile/principal_components.h"

namespace {

// Static, so that the plug-in reference and the library handle that dlsym uses below stay valid
// for the whole process.
const quindor::PluginRegistry &registry() {
  static const quindor::PluginRegistry r(QUINDOR_BENCH_PLUGIN_DIR);
  return r;
}
const quindor::ProcessingPlugin &plugin() { return registry().require_processing("pcaprofile"); }

// Linux gives ru_maxrss in KiB, hence the division. It is the high-water mark of the process and
// never falls, so a later benchmark also shows the peaks of earlier ones.
double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_Run(benchmark::State &state, const char *radius) {
  // Called only to build the shared cube before the loop starts.
  bench::benchmark_scene();
  for (auto _ : state) {
    state.PauseTiming();
    quindor::Image image = bench::scene_image();
    std::vector<guchar> block = bench::parameter_block(radius);
    state.ResumeTiming();
    if (bench::run_quietly(plugin(), image.get(), block) != 0)
      state.SkipWithError("run failed");
    // Releasing the image of 171 MB is kept out of the timing, like making it.
    state.PauseTiming();
    image.reset();
    state.ResumeTiming();
  }
  state.counters["peak_MiB_so_far"] = peak_mib();
}
BENCHMARK_CAPTURE(BM_Run, defaults, "")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Run, radius_2_30_2, "2;30;2")->Unit(benchmark::kMillisecond)->Iterations(2);

using morph_fn = void (*)(const float *, MM_SE, float *, int, int);

// The fixed seed gives the same plane on every call, so the erosion benchmarks work on identical
// input and their times can be compared.
std::vector<float> random_plane(int w, int h) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> plane(size_t(w) * h);
  for (float &v : plane) v = value(rng);
  return plane;
}

// MM_imerode as exported: it allocates its scratch on every call.
void BM_Erode(benchmark::State &state) {
  const int k = int(state.range(0)), w = 340, h = 610;
  // Looks up the entry point in the loaded plug-in, whereas the two benchmarks below call the
  // morphtools functions directly. The alias morph_fn must match the exported signature, since
  // dlsym checks no types.
  const auto erode = reinterpret_cast<morph_fn>(dlsym(plugin().handle, "MM_imerode"));
  const std::vector<float> plane = random_plane(w, h);
  std::vector<float> out(plane.size());
  for (auto _ : state) {
    erode(plane.data(), MM_SE_number(k), out.data(), w, h);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are pixels: 340 * 610 = 207,400 for each erosion.
  state.SetItemsProcessed(state.iterations() * int64_t(plane.size()));
}
BENCHMARK(BM_Erode)->DenseRange(1, 30)->Unit(benchmark::kMicrosecond);

// The same with scratch allocated once, as the profile does it.
void BM_ErodeWithScratch(benchmark::State &state) {
  const int k = int(state.range(0)), w = 340, h = 610;
  const std::vector<float> plane = random_plane(w, h);
  // rSE counts from 0 while MM_SE_number is given k from 1, hence k - 1: element 30 uses rSE[29].
  // The scratch size depends on that entry, so both must mean the same element.
  std::vector<float> out(plane.size()), scratch(morphtools::scratch_floats(w, h, rSE[k - 1]));
  for (auto _ : state) {
    morphtools::erode(plane.data(), MM_SE_number(k), out.data(), w, h, scratch.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(plane.size()));
}
BENCHMARK(BM_ErodeWithScratch)->DenseRange(1, 30)->Unit(benchmark::kMicrosecond);

// The plain walk, for comparison.
void BM_ErodePlainWalk(benchmark::State &state) {
  const int k = int(state.range(0)), w = 340, h = 610;
  const std::vector<float> plane = random_plane(w, h);
  std::vector<float> out(plane.size());
  for (auto _ : state) {
    morphtools::erode_reference(plane.data(), MM_SE_number(k), out.data(), w, h);
    benchmark::DoNotOptimize(out.data());
  }
}
// Three of the thirty elements, where the fast versions above go through all of them.
BENCHMARK(BM_ErodePlainWalk)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

// Times the reconstruction of a plane from its own erosion. The marker is made once, before the
// loop; the argument picks the element that erodes it, so it sets how far the marker starts from
// the plane.
void BM_Reconstruct(benchmark::State &state) {
  const int w = 340, h = 610;
  const auto erode = reinterpret_cast<morph_fn>(dlsym(plugin().handle, "MM_imerode"));
  const auto reconstruct =
      reinterpret_cast<void (*)(float *, const float *, int, int)>(dlsym(plugin().handle, "MM_imreconstruct4_2"));
  // A smooth plane, so that the reconstruction runs several iterations.
  std::vector<float> plane(size_t(w) * h);
  // Values run from 0 to 9.6 in steps of 0.1, row after row. At x = 10, y = 10 the sum is 100, the
  // remainder 3 and the sample 0.3.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) plane[size_t(y) * w + x] = float((x * 7 + y * 3) % 97) * 0.1f;
  std::vector<float> marker(plane.size()), work(plane.size());
  erode(plane.data(), MM_SE_number(int(state.range(0))), marker.data(), w, h);
  for (auto _ : state) {
    // The reconstruction writes into its first argument, so each iteration needs the marker
    // afresh. Both vectors have the same size, so this timed copy allocates nothing.
    work = marker;
    reconstruct(work.data(), plane.data(), w, h);
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_Reconstruct)->Arg(1)->Arg(7)->Arg(30)->Unit(benchmark::kMillisecond);

// The principal-component step alone, from the double cube as it lies:
// band means, scatter matrix, decomposition and the scores of 7 components.
void BM_PrincipalComponents(benchmark::State &state) {
  quindor::Image image = bench::scene_image();
  // m is the number of pixels in a band (207,400) and n the number of bands (103). The matrices
  // below are n by n, 10,609 floats each, and the scores take m floats for each of 7 components.
  const size_t m = size_t(get_image_width(image.get())) * get_image_height(image.get());
  const int n = int(get_image_bands(image.get()));
  const pcaprofile::CubeView cube =
      pcaprofile::band_sequential(get_image_data(image.get()), m, size_t(n), 0.0);
  std::vector<float> means(n), scatter(size_t(n) * n), s(n), u(size_t(n) * n), vt(size_t(n) * n);
  std::vector<float> scores(m * 7);
  // The work size is asked for once, and all buffers are allocated before the loop, so the timing
  // holds computation only.
  std::vector<float> work(size_t(pcaprofile::decomposition_work_size(n)));
  std::vector<int> iwork(size_t(8) * n);
  for (auto _ : state) {
    // The order is fixed by the data: the means go into the scatter matrix, the matrix into the
    // decomposition, and vt with the same means into the scores. The matrix is rebuilt in every
    // iteration, so decompose gets a fresh one even if it overwrites its input.
    pcaprofile::band_means(cube, means.data());
    pcaprofile::scatter_matrix(cube, means.data(), scatter.data());
    pcaprofile::decompose(scatter.data(), n, s.data(), u.data(), vt.data(), work.data(),
                          int(work.size()), iwork.data());
    pcaprofile::project_scores(cube, means.data(), vt.data(), 7, scores.data());
    benchmark::DoNotOptimize(scores.data());
  }
}
BENCHMARK(BM_PrincipalComponents)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
