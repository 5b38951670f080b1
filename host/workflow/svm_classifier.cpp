/*
 * svm_classifier.cpp - libsvm C-SVC with an RBF kernel.
 *
 * Features are read straight from the image in either layout; only the
 * training pixels are copied (as libsvm nodes).  A band-sequential image's
 * single-precision bands (the profile's) are held as floats while the
 * classifier runs (single_bands.h), which reads the same doubles from them,
 * and the image is given back as it came.  Training and prediction are
 * separate steps, and the trained decision functions can travel as bytes, so
 * a cube held in parts is classified part by part with the same numbers.
 * Prediction standardises a block of pixels at a time into the layout of
 * svm_kernel.h, which gives every pixel the same bits whatever the block,
 * the thread or the processor, and runs on the host's OpenMP threads, so
 * the map is the same for any thread count and in any process.
 */
#include "svm_classifier.h"
#include "openmp_team.h"

#include "svm_kernel.h"

#include <svm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "interrupt.h"

namespace quindor {

namespace {

void silent(const char *) {}

struct ModelDeleter {
  void operator()(svm_model *model) const { svm_free_and_destroy_model(&model); }
};

// Appends and reads back plain values and arrays of them.
template <class T>
void put(std::string &out, const T *values, size_t count) {
  out.append(reinterpret_cast<const char *>(values), count * sizeof(T));
}
template <class T>
void put(std::string &out, const std::vector<T> &values) {
  const uint64_t count = values.size();
  put(out, &count, 1);
  put(out, values.data(), values.size());
}
struct Reader {
  const std::string &in;
  size_t at = 0;
  template <class T>
  void get(T *values, size_t count) {
    if (count > (in.size() - at) / sizeof(T)) throw std::runtime_error("truncated classifier bytes");
    std::memcpy(values, in.data() + at, count * sizeof(T));
    at += count * sizeof(T);
  }
  template <class T>
  void get(std::vector<T> &values) {
    uint64_t count = 0;
    get(&count, 1);
    if (count > (in.size() - at) / sizeof(T)) throw std::runtime_error("truncated classifier bytes");
    values.resize(count);
    get(values.data(), count);
  }
};

}  // namespace

// The decision functions of a C-SVC, copied out of libsvm's model (which
// points into the training problem) into buffers of our own; `model` is a
// libsvm model record pointing into them, never freed by libsvm.
struct TrainedSvm::Parts {
  std::vector<double> mean, scale;  // standardisation
  svm_parameter param = {};
  int32_t classes = 0;
  std::vector<svm_node> nodes;     // every support vector, each ended by index -1
  std::vector<uint64_t> starts;    // where each begins in `nodes`
  std::vector<double> coefficients;  // (classes - 1) x vectors
  std::vector<double> rho;
  std::vector<int32_t> labels, per_class;
  std::vector<svm_node *> vectors;
  std::vector<double *> coefficient_rows;
  svm_model model = {};
  SvmKernelModel kernel;  // the same decision functions, laid out for prediction

  void link() {
    vectors.resize(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) vectors[i] = nodes.data() + starts[i];
    const size_t l = starts.size();
    coefficient_rows.resize(classes > 0 ? size_t(classes - 1) : 0);
    for (size_t k = 0; k < coefficient_rows.size(); ++k)
      coefficient_rows[k] = coefficients.data() + k * l;
    model = {};
    model.param = param;
    model.nr_class = classes;
    model.l = int(l);
    model.SV = vectors.data();
    model.sv_coef = coefficient_rows.data();
    model.rho = rho.data();
    model.label = labels.data();
    model.nSV = per_class.data();
    model.free_sv = 0;
    // Dense vectors for the kernel; a feature a vector lacks is zero, as
    // libsvm's sparse nodes mean.
    const size_t d = mean.size();
    std::vector<double> dense(l * d, 0.0);
    for (size_t i = 0; i < l; ++i)
      for (const svm_node *node = vectors[i]; node->index != -1; ++node)
        if (node->index >= 1 && size_t(node->index) <= d)
          dense[i * d + size_t(node->index - 1)] = node->value;
    kernel = make_svm_kernel_model(dense.data(), l, d, coefficients.data(), rho.data(),
                                   per_class.data(), classes, param.gamma);
  }
};

static_assert(std::is_trivially_copyable<SvmReport>::value, "the report travels as bytes");

TrainedSvm::TrainedSvm() : parts_(std::make_unique<Parts>()) {}
TrainedSvm::~TrainedSvm() = default;
TrainedSvm::TrainedSvm(TrainedSvm &&) noexcept = default;
TrainedSvm &TrainedSvm::operator=(TrainedSvm &&) noexcept = default;

namespace {

// Pixels first .. first + count - 1 of `features`, standardised (in
// double, then rounded to E), into block[b * kSvmKernelBlock + r].
template <class E>
void standardise(const FeatureView &features, const std::vector<double> &mean,
                 const std::vector<double> &scale, size_t first, size_t count, E *block) {
  const size_t bands = features.bands;
  if (!features.packed && !features.band_sequential) {
    for (size_t r = 0; r < count; ++r) {
      const double *pixel = features.data + (first + r) * bands;
      for (size_t b = 0; b < bands; ++b)
        block[b * kSvmKernelBlock + r] = E((pixel[b] - mean[b]) * scale[b]);
    }
    return;
  }
  for (size_t b = 0; b < bands; ++b) {
    E *row = block + b * kSvmKernelBlock;
    const double mu = mean[b], s = scale[b];
    if (features.packed && features.packed->single(b)) {
      const float *band = features.packed->floats(b) + first;
      for (size_t r = 0; r < count; ++r) row[r] = E((double(band[r]) - mu) * s);
    } else if (features.packed) {
      const double *band = features.packed->doubles(b) + first;
      for (size_t r = 0; r < count; ++r) row[r] = E((band[r] - mu) * s);
    } else {
      const double *band = features.data + b * features.pixels + first;
      for (size_t r = 0; r < count; ++r) row[r] = E((band[r] - mu) * s);
    }
  }
}

}  // namespace

// The precision the standardised pixels go to the kernel in: single, which
// runs twice the lanes of double.  On the real scenes (both training
// shares, ten seeds) and the demo it gives the accuracy figures of libsvm's
// own double-precision prediction; of 120 maps one unlabelled pixel changed.
using Feature = float;

void TrainedSvm::predict_all(const FeatureView &features, uint32_t *classification,
                             const std::function<void(double)> &progress) const {
  if (features.bands != parts_->mean.size())
    throw std::runtime_error("the classifier was trained on " +
                             std::to_string(parts_->mean.size()) + " features, not " +
                             std::to_string(features.bands));
  const int64_t pixels = int64_t(features.pixels);
  constexpr int64_t kChunk = int64_t(kSvmKernelBlock);
  const Parts &parts = *parts_;
  std::atomic<int64_t> done{0};
  std::atomic<int> quarters{0};
#pragma omp parallel
  {
    // The kernel reads a whole block: past the last pixel of a short one
    // it finds zeros or an earlier block's pixels, finite either way.
    std::vector<Feature> block(features.bands * kSvmKernelBlock, Feature(0));
    std::vector<double> scratch(svm_kernel_scratch_bytes(parts.kernel) / sizeof(double));
    int32_t winners[kSvmKernelBlock];
#pragma omp for schedule(dynamic)
    for (int64_t start = 0; start < pixels; start += kChunk) {
      if (interrupt_requested()) continue;  // the rest is skipped, and the call throws below
      const int64_t end = std::min(pixels, start + kChunk);
      const size_t count = size_t(end - start);
      standardise(features, parts.mean, parts.scale, size_t(start), count, block.data());
      svm_kernel_predict(parts.kernel, block.data(), count, scratch.data(), winners);
      for (size_t r = 0; r < count; ++r)
        classification[size_t(start) + r] = uint32_t(parts.labels[size_t(winners[r])]);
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
  stop_if_interrupted();
}

std::string TrainedSvm::bytes() const {
  const Parts &p = *parts_;
  std::string out = "QSVM1";
  put(out, p.mean);
  put(out, p.scale);
  put(out, &p.param, 1);
  put(out, &p.classes, 1);
  put(out, p.nodes);
  put(out, p.starts);
  put(out, p.coefficients);
  put(out, p.rho);
  put(out, p.labels);
  put(out, p.per_class);
  put(out, &report, 1);
  return out;
}

TrainedSvm TrainedSvm::from_bytes(const std::string &bytes) {
  if (bytes.compare(0, 5, "QSVM1") != 0) throw std::runtime_error("not a trained classifier");
  TrainedSvm svm;
  Parts &p = *svm.parts_;
  Reader in{bytes, 5};
  in.get(p.mean);
  in.get(p.scale);
  in.get(&p.param, 1);
  p.param.weight_label = nullptr;
  p.param.weight = nullptr;
  p.param.nr_weight = 0;
  in.get(&p.classes, 1);
  in.get(p.nodes);
  in.get(p.starts);
  in.get(p.coefficients);
  in.get(p.rho);
  in.get(p.labels);
  in.get(p.per_class);
  in.get(&svm.report, 1);
  const size_t l = p.starts.size();
  bool sound = p.classes >= 1 && p.scale.size() == p.mean.size() &&
               p.labels.size() == size_t(p.classes) && p.per_class.size() == size_t(p.classes) &&
               p.coefficients.size() == size_t(p.classes - 1) * l &&
               p.rho.size() == size_t(p.classes) * size_t(p.classes - 1) / 2 && !p.nodes.empty() &&
               p.nodes.back().index == -1;
  for (uint64_t start : p.starts) sound = sound && start < p.nodes.size();
  if (!sound || in.at != bytes.size()) throw std::runtime_error("inconsistent classifier bytes");
  p.link();
  return svm;
}

TrainedSvm train_svm(const FeatureView &reader, const uint32_t *truth,
                     const std::vector<size_t> &train_pixels, const SvmSettings &settings,
                     const std::function<void(const GridPoint &)> &grid_progress) {
  if (reader.data == nullptr || reader.bands == 0) throw std::runtime_error("the image has no samples");
  if (train_pixels.empty()) throw std::runtime_error("there are no training pixels");
  const size_t d = reader.bands, n = train_pixels.size();

  TrainedSvm trained;
  TrainedSvm::Parts &parts = *trained.parts_;
  parts.mean.assign(d, 0);
  parts.scale.assign(d, 1);
  // Each feature's mean and spread on its own, so the features can go to
  // the threads; every sum runs over the training pixels in order.
#pragma omp parallel for schedule(static)
  for (size_t b = 0; b < d; ++b) {
    double sum = 0, squares = 0;
    for (size_t p : train_pixels) sum += reader.at(p, b);
    const double mean = sum / double(n);
    for (size_t p : train_pixels) squares += (reader.at(p, b) - mean) * (reader.at(p, b) - mean);
    const double spread = std::sqrt(squares / double(n));
    parts.mean[b] = mean;
    parts.scale[b] = spread > 0 ? 1.0 / spread : 0.0;  // a constant feature carries nothing
  }

  std::vector<svm_node> nodes(n * (d + 1));
  std::vector<svm_node *> rows(n);
  std::vector<double> targets(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i] = &nodes[i * (d + 1)];
    for (size_t b = 0; b < d; ++b) {
      rows[i][b].index = int(b + 1);
      rows[i][b].value = (reader.at(train_pixels[i], b) - parts.mean[b]) * parts.scale[b];
    }
    rows[i][d].index = -1;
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

  SvmReport &report = trained.report;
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

  // The decision functions into our own buffers (the model points into
  // `nodes`, which goes when this returns).
  const size_t l = size_t(model->l), k = size_t(model->nr_class);
  parts.param = model->param;
  parts.param.weight_label = nullptr;
  parts.param.weight = nullptr;
  parts.param.nr_weight = 0;
  parts.classes = int32_t(k);
  for (size_t i = 0; i < l; ++i) {
    parts.starts.push_back(parts.nodes.size());
    for (const svm_node *node = model->SV[i];; ++node) {
      parts.nodes.push_back(*node);
      if (node->index == -1) break;
    }
  }
  for (size_t row = 0; row + 1 < k; ++row)
    parts.coefficients.insert(parts.coefficients.end(), model->sv_coef[row], model->sv_coef[row] + l);
  parts.rho.assign(model->rho, model->rho + k * (k - 1) / 2);
  parts.labels.assign(model->label, model->label + k);
  parts.per_class.assign(model->nSV, model->nSV + k);
  parts.link();
  return trained;
}

SvmReport classify_pixels(image_struct *image, const uint32_t *truth,
                          const std::vector<size_t> &train_pixels, const SvmSettings &settings,
                          uint32_t *classification, const std::function<void(double)> &progress,
                          const std::function<void(const GridPoint &)> &grid_progress) {
  const OpenMpTeam team;  // training and prediction on the threads that can be started
  FeatureView features;
  features.data = get_image_data(image);
  features.pixels = size_t(get_image_width(image)) * get_image_height(image);
  features.bands = get_image_bands(image);
  features.band_sequential = get_image_data_type(image) == BV || features.bands == 1;
  if (features.data == nullptr || features.bands == 0)
    throw std::runtime_error("the image has no samples");
  if (train_pixels.empty()) throw std::runtime_error("there are no training pixels");
  std::unique_ptr<SingleBands> packed;
  if (features.band_sequential)
    packed = std::make_unique<SingleBands>(get_image_data(image), features.pixels, features.bands);
  features.packed = packed.get();
  const TrainedSvm svm = train_svm(features, truth, train_pixels, settings, grid_progress);
  svm.predict_all(features, classification, progress);
  return svm.report;
}

}  // namespace quindor
