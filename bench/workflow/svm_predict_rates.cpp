/*
 * svm_predict_rates.cpp - the classifier's prediction alone against
 * OpenBLAS's threaded sgemm on the same shapes, in one run:
 *   svm-predict-rates [WIDTHxHEIGHTxBANDS] [REPEATS]
 * (default 1000x1000x103, 3).  Trains on the synthetic scene (250 training
 * pixels per class, seed 3) twice: on its spectra, and on twice as many
 * features plus two (the spectra and, as floats, each band's mean over five
 * pixels of a row: the width of the feature cube; its support vectors are
 * as many as the scene makes).  For each it
 * times predict_all over every pixel on all OpenMP threads, then cblas_sgemm
 * of (pixels x features) by (features x support vectors) random floats, best
 * of 3, from libopenblas0-pthread's library (loaded here; the build links the
 * serial one) on as many threads, and prints 2 x pixels x support vectors x
 * features over each time, and their ratio.  bench/svm_rates measures the
 * whole classifier stages of `quindor classify` instead.
 */
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "host/workflow/svm_classifier.h"
#include "host/synthetic_scene.h"
#include "host/workflow/training_split.h"

namespace {

using Sgemm = void (*)(int, int, int, int, int, int, float, const float *, int, const float *, int,
                       float, float *, int);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Random floats in [-1, 1), the same at any thread count.
std::vector<float> random_floats(size_t count, uint64_t seed) {
  std::vector<float> out(count);
  const int64_t n = int64_t(count);
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) {
    uint64_t x = (uint64_t(i) + 1) * 0x9e3779b97f4a7c15ULL ^ seed;
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 29;
    out[size_t(i)] = float(double(x >> 11) * 0x1p-52 - 1.0);
  }
  return out;
}

double sgemm_seconds(Sgemm sgemm, size_t pixels, size_t features, size_t vectors) {
  const std::vector<float> a = random_floats(pixels * features, 1), b = random_floats(features * vectors, 2);
  std::vector<float> c(pixels * vectors);
  const int m = int(pixels), n = int(vectors), k = int(features);
  sgemm(101, 111, 111, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);  // warm-up
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sgemm(101, 111, 111, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void measure(const char *name, const quindor::FeatureView &features, const uint32_t *truth,
             const std::vector<size_t> &train, int repeats, Sgemm sgemm) {
  const quindor::TrainedSvm svm = quindor::train_svm(features, truth, train, quindor::SvmSettings());
  const size_t vectors = svm.report.support_vectors;
  const double work = 2.0 * double(features.pixels) * double(vectors) * double(features.bands);
  std::vector<uint32_t> map(features.pixels);
  for (int run = 1; run <= repeats; ++run) {
    const auto start = std::chrono::steady_clock::now();
    svm.predict_all(features, map.data());
    const double ours = seconds_since(start);
    const double theirs = sgemm_seconds(sgemm, features.pixels, features.bands, vectors);
    std::printf("%3d %-9s %8zu %7zu %9.3f %8.1f %8.3f %8.1f %6.2f\n", run, name, features.bands,
                vectors, ours, work / ours / 1e9, theirs, work / theirs / 1e9, theirs / ours);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  try {
    quindor::SceneSettings settings = quindor::pavia_sized_settings();
    settings.width = 1000;
    settings.height = 1000;
    if (argc > 1 && std::sscanf(argv[1], "%zux%zux%zu", &settings.width, &settings.height,
                                &settings.bands) != 3) {
      std::fprintf(stderr, "usage: svm-predict-rates [WIDTHxHEIGHTxBANDS] [REPEATS]\n");
      return 2;
    }
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char *library = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libopenblas.so.0";
    void *blas = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!blas) {
      std::fprintf(stderr, "svm-predict-rates: %s (Debian libopenblas0-pthread)\n", dlerror());
      return 1;
    }
    const auto sgemm = reinterpret_cast<Sgemm>(dlsym(blas, "cblas_sgemm"));
    const auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(blas, "openblas_set_num_threads"));
    if (!sgemm || !set_threads) {
      std::fprintf(stderr, "svm-predict-rates: %s has no cblas_sgemm\n", library);
      return 1;
    }
    set_threads(omp_get_max_threads());

    quindor::Scene scene = quindor::make_scene(settings);
    const size_t pixels = scene.width * scene.height, bands = scene.bands;
    quindor::TrainingAmount amount;
    amount.fraction = false;
    amount.count = 250;
    const quindor::TrainingSplit split = quindor::draw_training_pixels(
        scene.labels.data(), pixels, uint32_t(settings.materials), amount, 3);
    std::printf("%zu x %zu pixels, %d threads, %zu training pixels\n", scene.width, scene.height,
                omp_get_max_threads(), split.train.size());
    std::printf("run stage     features vectors predict s  GFLOP/s  sgemm s  GFLOP/s  ratio\n");

    quindor::FeatureView spectra;
    spectra.data = scene.cube.data();
    spectra.pixels = pixels;
    spectra.bands = bands;
    measure("spectra", spectra, scene.labels.data(), split.train, repeats, sgemm);

    // The spectra and each band's mean over five pixels of a row, as floats.
    const size_t total = 2 * bands + 2;
    std::vector<double> features(total * pixels);
    std::copy(scene.cube.begin(), scene.cube.end(), features.begin());
    const int64_t planes = int64_t(total - bands);
#pragma omp parallel for schedule(static)
    for (int64_t j = 0; j < planes; ++j) {
      const double *band = scene.cube.data() + (size_t(j) % bands) * pixels;
      double *out = features.data() + (bands + size_t(j)) * pixels;
      for (size_t p = 0; p < pixels; ++p) {
        const size_t x = p % scene.width, from = x >= 2 ? p - 2 : p - x;
        const size_t to = std::min(p + 2, p - x + scene.width - 1);
        double sum = 0;
        for (size_t q = from; q <= to; ++q) sum += band[q];
        out[p] = double(float(sum / double(to - from + 1)));
      }
    }
    std::vector<double>().swap(scene.cube);
    quindor::FeatureView view = spectra;
    view.data = features.data();
    view.bands = total;
    measure("features", view, scene.labels.data(), split.train, repeats, sgemm);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "svm-predict-rates: %s\n", e.what());
    return 1;
  }
}
