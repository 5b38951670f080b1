/*
 * svm_classifier.cpp - libsvm C-SVC with an RBF kernel.
 *
 * Features are read straight from the image in either layout; only the
 * training pixels are copied (as libsvm nodes).  A band-sequential image's
 * single-precision bands (the profile's) are held as floats while the
 * classifier runs (single_bands.h), which reads the same doubles from them,
 * and the image is given back as it came.  Prediction builds one pixel's
 * nodes at a time and runs on the host's OpenMP threads, each pixel
 * independent of the others, so the map is the same for any thread count.
 */
#include "svm_classifier.h"

#include "single_bands.h"

#include <svm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace quindor {

namespace {

struct FeatureReader {
  const double *data;
  size_t pixels, bands;
  const SingleBands *packed;  // the band-sequential samples, or nullptr: pixel-interleaved
  std::vector<double> mean, scale;  // standardisation

  double raw(size_t pixel, size_t band) const {
    return packed ? packed->at(pixel, band) : data[pixel * bands + band];
  }
  void fill(size_t pixel, svm_node *nodes) const {
    for (size_t b = 0; b < bands; ++b) {
      nodes[b].index = int(b + 1);
      nodes[b].value = (raw(pixel, b) - mean[b]) * scale[b];
    }
    nodes[bands].index = -1;
  }
};

void silent(const char *) {}

struct ModelDeleter {
  void operator()(svm_model *model) const { svm_free_and_destroy_model(&model); }
};

}  // namespace

SvmReport classify_pixels(image_struct *image, const uint32_t *truth,
                          const std::vector<size_t> &train_pixels, const SvmSettings &settings,
                          uint32_t *classification, const std::function<void(double)> &progress,
                          const std::function<void(const GridPoint &)> &grid_progress) {
  FeatureReader reader;
  reader.data = get_image_data(image);
  reader.pixels = size_t(get_image_width(image)) * get_image_height(image);
  reader.bands = get_image_bands(image);
  if (reader.data == nullptr || reader.bands == 0) throw std::runtime_error("the image has no samples");
  if (train_pixels.empty()) throw std::runtime_error("there are no training pixels");
  std::unique_ptr<SingleBands> packed;
  if (get_image_data_type(image) == BV || reader.bands == 1)
    packed = std::make_unique<SingleBands>(get_image_data(image), reader.pixels, reader.bands);
  reader.packed = packed.get();
  const size_t d = reader.bands, n = train_pixels.size();

  reader.mean.assign(d, 0);
  reader.scale.assign(d, 1);
  // Each feature's mean and spread on its own, so the features can go to
  // the threads; every sum runs over the training pixels in order.
#pragma omp parallel for schedule(static)
  for (size_t b = 0; b < d; ++b) {
    double sum = 0, squares = 0;
    for (size_t p : train_pixels) sum += reader.raw(p, b);
    const double mean = sum / double(n);
    for (size_t p : train_pixels) squares += (reader.raw(p, b) - mean) * (reader.raw(p, b) - mean);
    const double spread = std::sqrt(squares / double(n));
    reader.mean[b] = mean;
    reader.scale[b] = spread > 0 ? 1.0 / spread : 0.0;  // a constant feature carries nothing
  }

  std::vector<svm_node> nodes(n * (d + 1));
  std::vector<svm_node *> rows(n);
  std::vector<double> targets(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i] = &nodes[i * (d + 1)];
    reader.fill(train_pixels[i], rows[i]);
    targets[i] = truth[train_pixels[i]];
  }
  svm_problem problem;
  problem.l = int(n);
  problem.y = targets.data();
  problem.x = rows.data();

  svm_set_print_string_function(silent);
  svm_parameter param = {};
  param.svm_type = C_SVC;
  param.kernel_type = RBF;
  param.cache_size = 200;
  param.eps = 1e-3;
  param.shrinking = 1;
  param.probability = 0;
  param.C = settings.C;
  param.gamma = settings.gamma > 0 ? settings.gamma : 1.0 / double(d);

  SvmReport report;
  if (settings.grid && n >= size_t(settings.folds) * 2) {
    const double base = 1.0 / double(d);
    double best = -1;
    std::vector<double> predicted(n);
    const double Cs[] = {1.0, 10.0, 100.0, 1000.0, 10000.0}, gammas[] = {0.25, 0.5, 1.0, 2.0, 4.0};
    size_t number = 0;
    for (double C : Cs)
      for (double g : gammas) {
        svm_parameter trial = param;
        trial.C = C;
        trial.gamma = g * base;
        std::srand(unsigned(settings.seed));  // libsvm draws its folds with rand()
        svm_cross_validation(&problem, &trial, settings.folds, predicted.data());
        size_t right = 0;
        for (size_t i = 0; i < n; ++i) right += predicted[i] == targets[i];
        const double score = double(right) / double(n);
        if (grid_progress)
          grid_progress({++number, std::size(Cs) * std::size(gammas), trial.C, trial.gamma, score});
        if (score > best) {
          best = score;
          param.C = trial.C;
          param.gamma = trial.gamma;
        }
      }
    report.cv_accuracy = best;
  } else if (settings.grid) {
    report.grid_skipped = true;
  }
  if (const char *problem_text = svm_check_parameter(&problem, &param))
    throw std::runtime_error(std::string("SVM: ") + problem_text);
  std::unique_ptr<svm_model, ModelDeleter> model(svm_train(&problem, &param));
  if (!model) throw std::runtime_error("SVM training failed");
  report.C = param.C;
  report.gamma = param.gamma;
  report.features = d;
  report.support_vectors = size_t(model->l);

  // Rows of pixels are shared out among the OpenMP threads; the thread that
  // finishes a row reports the share done whenever it passes a quarter.
  const int64_t pixels = int64_t(reader.pixels);
  constexpr int64_t kChunk = 256;
  std::atomic<int64_t> done{0};
  std::atomic<int> quarters{0};
#pragma omp parallel
  {
    std::vector<svm_node> pixel(d + 1);
#pragma omp for schedule(dynamic)
    for (int64_t start = 0; start < pixels; start += kChunk) {
      const int64_t end = std::min(pixels, start + kChunk);
      for (int64_t p = start; p < end; ++p) {
        reader.fill(size_t(p), pixel.data());
        classification[p] = uint32_t(std::lround(svm_predict(model.get(), pixel.data())));
      }
      const int64_t now = done += end - start;
      const int quarter = int(4 * now / pixels);
      int shown = quarters.load();
      while (progress && quarter > shown && !quarters.compare_exchange_weak(shown, quarter)) {
      }
      if (progress && quarter > shown) {
#pragma omp critical(quindor_progress)
        progress(double(now) / double(pixels));
      }
    }
  }
  return report;
}

}  // namespace quindor
