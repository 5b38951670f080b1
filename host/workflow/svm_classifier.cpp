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
 *
 * Training hands libsvm the training pixels' kernel matrix, filled on the
 * threads with the operations its own RBF evaluation performs
 * (svm_training_distances), so it spends its time on the optimisation and
 * the model is the one its own evaluation gives, byte for byte; the
 * one-against-one pairs of classes are trained on the threads, and so are
 * the grid's folds (drawn as libsvm draws them) and pairs of C and gamma.
 * When the matrices would not fit the settings' budget, libsvm evaluates
 * the kernel itself, as it always did.
 */
#include "host/workflow/svm_classifier.h"
#include "openmp_team.h"

#include "host/workflow/svm_kernel.h"

#include <svm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "host/interrupt.h"

namespace quindor {

namespace {

void silent(const char *) {}

// The settings of every classifier here: C-SVC with the RBF kernel and
// libsvm's default cache, tolerance and shrinking.  A model read back has
// them from here too, since its file keeps only C and gamma.  Zeroed
// whole first: a classifier's bytes hold the record as it lies.
svm_parameter rbf_parameters(double C, double gamma) {
  svm_parameter param;
  std::memset(&param, 0, sizeof param);
  param.svm_type = C_SVC;
  param.kernel_type = RBF;
  param.cache_size = 200;
  param.eps = 1e-3;
  param.shrinking = 1;
  param.probability = 0;
  param.C = C;
  param.gamma = gamma;
  return param;
}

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
    } else {  // a band kept in doubles lies where it was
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

namespace {

// The training pixels' kernel matrix in libsvm's precomputed form: row i
// is {0, i + 1} (the pixel's number), then {j, K(i, j - 1)} for j = 1 .. n,
// then the end mark.  libsvm reads K(i, j) as x[i][number of j], so the
// rows of any subset of the pixels (a fold's training part) still work.
// Every entry is exp(-gamma * d) of the norm-form distance, which is the
// value libsvm's own RBF kernel evaluation gives during training.  The
// nodes are first written on the threads (not zeroed on this one).
class KernelRows {
 public:
  static_assert(sizeof(svm_node) == 2 * sizeof(double) && offsetof(svm_node, value) == sizeof(double),
                "a node's value every two doubles");
  static constexpr size_t kStride = sizeof(svm_node) / sizeof(double);

  // The kernel values of `n` standardised pixels (`d` features each, pixel
  // after pixel) made straight into the rows' values.
  KernelRows(const double *pixels, size_t n, size_t d, double gamma) : KernelRows(n) {
    fill(nullptr, gamma);
    svm_training_kernel(pixels, n, d, gamma, reinterpret_cast<double *>(nodes_.get()) + kStride + 1,
                        (n + 2) * kStride, kStride);
  }
  // From the norm-form distances (n x n) computed once for several gammas.
  KernelRows(const double *distances, size_t n, double gamma) : KernelRows(n) {
    fill(distances, gamma);
  }
  svm_node *row(size_t i) const { return rows_[i]; }
  // Every row, as a training problem's vectors.
  svm_node **rows() { return rows_.data(); }

 private:
  explicit KernelRows(size_t n) : n_(n), nodes_(new svm_node[n * (n + 2)]), rows_(n) {}
  // The rows' numbers and marks, and with `distances` their values.
  void fill(const double *distances, double gamma) {
    const size_t n = n_;
    const int64_t count = int64_t(n);
#pragma omp parallel for schedule(dynamic, 8) if (n > 256)
    for (int64_t i = 0; i < count; ++i) {
      svm_node *row = nodes_.get() + size_t(i) * (n + 2);
      const double *d = distances ? distances + size_t(i) * n : nullptr;
      row[0].index = 0;
      row[0].value = double(i + 1);
      for (size_t j = 0; j < n; ++j) {
        row[j + 1].index = int(j + 1);
        if (d) row[j + 1].value = std::exp(-gamma * d[j]);
      }
      row[n + 1].index = -1;
      row[n + 1].value = 0;
      rows_[size_t(i)] = row;
    }
  }
  size_t n_;
  std::unique_ptr<svm_node[]> nodes_;
  std::vector<svm_node *> rows_;
};

// The training pixel a support vector of a precomputed-kernel model is.
size_t pixel_number(const svm_node *vector) { return size_t(vector[0].value) - 1; }

// The training pixels grouped by class as libsvm's training and
// cross-validation group them: classes in order of first appearance (but
// for its swap of -1/+1), each class's pixels in order.
struct ClassGroups {
  std::vector<int> label, start, count, perm;
};
ClassGroups group_classes(const std::vector<double> &targets) {
  ClassGroups g;
  const size_t l = targets.size();
  std::vector<int> data_label(l);
  for (size_t i = 0; i < l; ++i) {
    const int this_label = int(targets[i]);
    size_t j = 0;
    while (j < g.label.size() && g.label[j] != this_label) ++j;
    if (j == g.label.size()) {
      g.label.push_back(this_label);
      g.count.push_back(0);
    }
    ++g.count[j];
    data_label[i] = int(j);
  }
  const size_t classes = g.label.size();
  if (classes == 2 && g.label[0] == -1 && g.label[1] == 1) {
    std::swap(g.label[0], g.label[1]);
    std::swap(g.count[0], g.count[1]);
    for (int &d : data_label) d = 1 - d;
  }
  g.start.assign(classes, 0);
  for (size_t c = 1; c < classes; ++c) g.start[c] = g.start[c - 1] + g.count[c - 1];
  std::vector<int> next = g.start;
  g.perm.resize(l);
  for (size_t i = 0; i < l; ++i) g.perm[size_t(next[size_t(data_label[i])]++)] = int(i);
  return g;
}

// libsvm's stratified folds (svm_cross_validation's for C-SVC with fewer
// folds than pixels), drawn with rand() in the same order, so that after
// the same srand() they are the folds it would use: the pixels in fold
// order in `perm`, fold f at perm[start[f] .. start[f + 1] - 1].
void libsvm_folds(const std::vector<double> &targets, int folds, std::vector<int> &perm,
                  std::vector<int> &start) {
  const ClassGroups g = group_classes(targets);
  const size_t classes = g.label.size();
  std::vector<int> index = g.perm;
  for (size_t c = 0; c < classes; ++c)
    for (int i = 0; i < g.count[c]; ++i) {
      const int j = i + std::rand() % (g.count[c] - i);
      std::swap(index[size_t(g.start[c] + j)], index[size_t(g.start[c] + i)]);
    }
  std::vector<int> fold_count(size_t(folds), 0);
  for (int f = 0; f < folds; ++f)
    for (size_t c = 0; c < classes; ++c)
      fold_count[size_t(f)] += (f + 1) * g.count[c] / folds - f * g.count[c] / folds;
  start.assign(size_t(folds) + 1, 0);
  for (int f = 1; f <= folds; ++f) start[size_t(f)] = start[size_t(f - 1)] + fold_count[size_t(f - 1)];
  perm.assign(targets.size(), 0);
  std::vector<int> fill(start.begin(), start.end() - 1);
  for (size_t c = 0; c < classes; ++c)
    for (int f = 0; f < folds; ++f) {
      const int begin = g.start[c] + f * g.count[c] / folds;
      const int end = g.start[c] + (f + 1) * g.count[c] / folds;
      for (int j = begin; j < end; ++j) perm[size_t(fill[size_t(f)]++)] = index[size_t(j)];
    }
}

// libsvm's multi-class training (svm_train for a C-SVC without class
// weights) with its one-against-one pairs on the threads: each pair is the
// two-class problem svm_train solves for it (the first class +1, the
// other -1, in the same order), so each decision function is the same, and
// the model is put together as svm_train puts it.  `model` is a libsvm
// model record pointing into this object.
class PairwiseModel {
 public:
  PairwiseModel(const svm_problem &problem, const svm_parameter &param) {
    const std::vector<double> targets(problem.y, problem.y + problem.l);
    const ClassGroups g = group_classes(targets);
    const size_t l = targets.size(), k = g.label.size(), pairs = k * (k - 1) / 2;
    std::vector<std::pair<int, int>> pair_classes;
    for (int i = 0; i < int(k); ++i)
      for (int j = i + 1; j < int(k); ++j) pair_classes.emplace_back(i, j);
    // Each pair's coefficients over its two classes' pixels; those that are
    // no support vector of the pair keep the signed zero svm_train leaves
    // (0 times the pixel's +1 or -1).
    std::vector<std::vector<double>> alpha(pairs);
    rho_.resize(pairs);
    bool failed = false;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t p = 0; p < int64_t(pairs); ++p) {
      const auto [i, j] = pair_classes[size_t(p)];
      const int si = g.start[size_t(i)], sj = g.start[size_t(j)];
      const int ci = g.count[size_t(i)], cj = g.count[size_t(j)];
      std::vector<svm_node *> x(size_t(ci + cj));
      std::vector<double> y(size_t(ci + cj));
      for (int q = 0; q < ci; ++q) {
        x[size_t(q)] = problem.x[g.perm[size_t(si + q)]];
        y[size_t(q)] = +1;
      }
      for (int q = 0; q < cj; ++q) {
        x[size_t(ci + q)] = problem.x[g.perm[size_t(sj + q)]];
        y[size_t(ci + q)] = -1;
      }
      svm_problem sub;
      sub.l = ci + cj;
      sub.x = x.data();
      sub.y = y.data();
      std::unique_ptr<svm_model, ModelDeleter> two(svm_train(&sub, &param));
      std::vector<double> &a = alpha[size_t(p)];
      a.assign(size_t(ci + cj), 0.0);
      for (int q = ci; q < ci + cj; ++q) a[size_t(q)] = -0.0;
      if (!two || two->nr_class != 2) {
        failed = true;  // cannot happen with both classes present
        continue;
      }
      for (int v = 0; v < two->l; ++v) a[size_t(two->sv_indices[v] - 1)] = two->sv_coef[0][v];
      rho_[size_t(p)] = two->rho[0];
    }
    if (failed) throw std::runtime_error("SVM training failed");
    std::vector<char> nonzero(l, 0);
    for (size_t p = 0; p < pairs; ++p) {
      const auto [i, j] = pair_classes[p];
      const int si = g.start[size_t(i)], sj = g.start[size_t(j)];
      const int ci = g.count[size_t(i)], cj = g.count[size_t(j)];
      for (int q = 0; q < ci; ++q) nonzero[size_t(si + q)] |= std::fabs(alpha[p][size_t(q)]) > 0;
      for (int q = 0; q < cj; ++q) nonzero[size_t(sj + q)] |= std::fabs(alpha[p][size_t(ci + q)]) > 0;
    }
    label_ = g.label;
    per_class_.assign(k, 0);
    std::vector<int> nz_start(k, 0);
    for (size_t c = 0; c < k; ++c)
      for (int q = 0; q < g.count[c]; ++q) per_class_[c] += nonzero[size_t(g.start[c] + q)];
    for (size_t c = 1; c < k; ++c) nz_start[c] = nz_start[c - 1] + per_class_[c - 1];
    for (size_t i = 0; i < l; ++i)
      if (nonzero[i]) vectors_.push_back(problem.x[g.perm[i]]);
    const size_t total = vectors_.size();
    coefficients_.assign((k - 1) * total, 0.0);
    for (size_t p = 0; p < pairs; ++p) {
      const auto [i, j] = pair_classes[p];
      const int si = g.start[size_t(i)], sj = g.start[size_t(j)];
      const int ci = g.count[size_t(i)], cj = g.count[size_t(j)];
      size_t q = size_t(nz_start[size_t(i)]);
      for (int r = 0; r < ci; ++r)
        if (nonzero[size_t(si + r)]) coefficients_[size_t(j - 1) * total + q++] = alpha[p][size_t(r)];
      q = size_t(nz_start[size_t(j)]);
      for (int r = 0; r < cj; ++r)
        if (nonzero[size_t(sj + r)]) coefficients_[size_t(i) * total + q++] = alpha[p][size_t(ci + r)];
    }
    for (size_t r = 0; r + 1 < k; ++r) rows_.push_back(coefficients_.data() + r * total);
    model = {};
    model.param = param;
    model.nr_class = int(k);
    model.l = int(total);
    model.SV = vectors_.data();
    model.sv_coef = rows_.data();
    model.rho = rho_.data();
    model.label = label_.data();
    model.nSV = per_class_.data();
  }
  svm_model model;

 private:
  std::vector<int> label_, per_class_;
  std::vector<svm_node *> vectors_;
  std::vector<double> coefficients_, rho_;
  std::vector<double *> rows_;
};

}  // namespace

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
  std::vector<svm_node> nodes(n * (d + 1));
  std::vector<svm_node *> rows(n);
  std::vector<double> targets(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i] = &nodes[i * (d + 1)];
    rows[i][d].index = -1;
    targets[i] = truth[train_pixels[i]];
  }
  // Each feature's mean and spread on its own, so the features can go to
  // the threads (and each feature's standardised values with them, read
  // from the band while it is at hand); every sum runs over the training
  // pixels in order.
#pragma omp parallel for schedule(static)
  for (size_t b = 0; b < d; ++b) {
    double sum = 0, squares = 0;
    for (size_t p : train_pixels) sum += reader.at(p, b);
    const double mean = sum / double(n);
    for (size_t p : train_pixels) squares += (reader.at(p, b) - mean) * (reader.at(p, b) - mean);
    const double spread = std::sqrt(squares / double(n));
    parts.mean[b] = mean;
    parts.scale[b] = spread > 0 ? 1.0 / spread : 0.0;  // a constant feature carries nothing
    for (size_t i = 0; i < n; ++i) {
      rows[i][b].index = int(b + 1);
      rows[i][b].value = (reader.at(train_pixels[i], b) - parts.mean[b]) * parts.scale[b];
    }
  }
  svm_problem problem;
  problem.l = int(n);
  problem.y = targets.data();
  problem.x = rows.data();

  svm_set_print_string_function(silent);
  svm_parameter param =
      rbf_parameters(settings.C, settings.gamma > 0 ? settings.gamma : 1.0 / double(d));

  SvmReport &report = trained.report;
  const bool grid = settings.grid && n >= size_t(settings.folds) * 2;
  if (settings.grid && !grid) report.grid_skipped = true;
  // The precomputed kernel: for the grid, the distances (and those its
  // held-out predictions use) once for every gamma, then each gamma's rows.
  const double square = double(n) * double(n) * sizeof(double);
  const bool precomputed = (grid ? 4 : 2) * square <= double(settings.kernel_matrix_bytes);
  std::vector<double> dense;  // the standardised training pixels, pixel after pixel
  std::unique_ptr<double[]> distances, differences;  // written first on the threads
  if (precomputed) {
    dense.resize(n * d);
    for (size_t i = 0; i < n; ++i)
      for (size_t b = 0; b < d; ++b) dense[i * d + b] = rows[i][b].value;
  }
  if (precomputed && grid) {
    distances.reset(new double[n * n]);
    differences.reset(new double[n * n]);
    svm_training_distances(dense.data(), n, d, SvmDistanceForm::norms, distances.get(), n, 1);
    svm_training_distances(dense.data(), n, d, SvmDistanceForm::differences, differences.get(), n, 1);
  }
  if (grid) {
    const double base = 1.0 / double(d);
    const double Cs[] = {1.0, 10.0, 100.0, 1000.0, 10000.0}, gammas[] = {0.25, 0.5, 1.0, 2.0, 4.0};
    constexpr size_t kCs = std::size(Cs), kGammas = std::size(gammas);
    std::vector<size_t> right(kCs * kGammas, 0);
    if (precomputed) {
      // The folds libsvm draws, then every (C, fold) of a gamma on the
      // threads, the larger C (the longer trainings) first; each pair's
      // score is its folds' sum, whatever order they ran in.
      std::srand(unsigned(settings.seed));
      std::vector<int> perm, start;
      libsvm_folds(targets, settings.folds, perm, start);
      const int folds = settings.folds;
      for (size_t gi = 0; gi < kGammas && !interrupt_requested(); ++gi) {
        const double gamma = gammas[gi] * base;
        const KernelRows kernel(distances.get(), n, gamma);
        std::vector<size_t> fold_right(kCs * size_t(folds), 0);
        const int64_t tasks = int64_t(kCs) * folds;
#pragma omp parallel
        {
          std::vector<svm_node> test(n + 2);
          for (size_t j = 0; j <= n; ++j) test[j].index = int(j);
          test[n + 1].index = -1;
#pragma omp for schedule(dynamic, 1)
          for (int64_t task = 0; task < tasks; ++task) {
            if (interrupt_requested()) continue;
            const size_t ci = kCs - 1 - size_t(task / folds);
            const int f = int(task % folds);
            const int begin = start[size_t(f)], end = start[size_t(f) + 1];
            std::vector<svm_node *> x;
            std::vector<double> y;
            for (int j = 0; j < int(n); ++j)
              if (j < begin || j >= end) {
                x.push_back(kernel.row(size_t(perm[size_t(j)])));
                y.push_back(targets[size_t(perm[size_t(j)])]);
              }
            svm_problem sub;
            sub.l = int(x.size());
            sub.x = x.data();
            sub.y = y.data();
            svm_parameter trial = param;
            trial.kernel_type = PRECOMPUTED;
            trial.C = Cs[ci];
            trial.gamma = gamma;
            std::unique_ptr<svm_model, ModelDeleter> model(svm_train(&sub, &trial));
            // A held-out pixel's kernel values as libsvm's prediction
            // forms them, exp(-gamma * sum of squared differences), at
            // the support vectors' numbers.
            size_t hits = 0;
            for (int j = begin; j < end; ++j) {
              const size_t t = size_t(perm[size_t(j)]);
              for (int v = 0; v < model->l; ++v) {
                const size_t s = pixel_number(model->SV[v]);
                test[s + 1].value = std::exp(-gamma * differences[t * n + s]);
              }
              hits += svm_predict(model.get(), test.data()) == targets[t];
            }
            fold_right[ci * size_t(folds) + size_t(f)] = hits;
          }
        }
        for (size_t ci = 0; ci < kCs; ++ci)
          for (int f = 0; f < folds; ++f) right[ci * kGammas + gi] += fold_right[ci * size_t(folds) + size_t(f)];
      }
      stop_if_interrupted();
    } else {
      std::vector<double> predicted(n);
      for (size_t ci = 0; ci < kCs; ++ci)
        for (size_t gi = 0; gi < kGammas; ++gi) {
          svm_parameter trial = param;
          trial.C = Cs[ci];
          trial.gamma = gammas[gi] * base;
          std::srand(unsigned(settings.seed));  // libsvm draws its folds with rand()
          svm_cross_validation(&problem, &trial, settings.folds, predicted.data());
          for (size_t i = 0; i < n; ++i) right[ci * kGammas + gi] += predicted[i] == targets[i];
          if (grid_progress) {
            // Reported as each pair is done.
            grid_progress({ci * kGammas + gi + 1, kCs * kGammas, trial.C, trial.gamma,
                           double(right[ci * kGammas + gi]) / double(n)});
          }
        }
    }
    double best = -1;
    for (size_t ci = 0; ci < kCs; ++ci)
      for (size_t gi = 0; gi < kGammas; ++gi) {
        const double score = double(right[ci * kGammas + gi]) / double(n);
        if (grid_progress && precomputed)
          grid_progress({ci * kGammas + gi + 1, kCs * kGammas, Cs[ci], gammas[gi] * base, score});
        if (score > best) {
          best = score;
          param.C = Cs[ci];
          param.gamma = gammas[gi] * base;
        }
      }
    report.cv_accuracy = best;
  }
  if (const char *problem_text = svm_check_parameter(&problem, &param))
    throw std::runtime_error(std::string("SVM: ") + problem_text);
  std::unique_ptr<svm_model, ModelDeleter> libsvm_model;
  std::unique_ptr<PairwiseModel> pairwise;
  const svm_model *model = nullptr;
  std::unique_ptr<KernelRows> kernel;
  if (precomputed) {
    // The same training on the same kernel values: the same model, with
    // its vectors named by their pixels' numbers.
    if (distances)
      kernel = std::make_unique<KernelRows>(distances.get(), n, param.gamma);
    else
      kernel = std::make_unique<KernelRows>(dense.data(), n, d, param.gamma);
    distances.reset();
    differences.reset();
    svm_problem pre = problem;
    pre.x = kernel->rows();
    svm_parameter trial = param;
    trial.kernel_type = PRECOMPUTED;
    if (group_classes(targets).label.size() >= 3) {
      pairwise = std::make_unique<PairwiseModel>(pre, trial);
      model = &pairwise->model;
    } else {
      libsvm_model.reset(svm_train(&pre, &trial));
      model = libsvm_model.get();
    }
  } else {
    libsvm_model.reset(svm_train(&problem, &param));
    model = libsvm_model.get();
  }
  if (!model) throw std::runtime_error("SVM training failed");
  report.C = param.C;
  report.gamma = param.gamma;
  report.features = d;
  report.support_vectors = size_t(model->l);

  // The decision functions into our own buffers (the model points into
  // `nodes`, which goes when this returns).
  const size_t l = size_t(model->l), k = size_t(model->nr_class);
  // Field by field into zeroed records, so that the bytes the classifier
  // travels as hold no stray padding.
  const svm_parameter &used = model->param;
  std::memset(&parts.param, 0, sizeof parts.param);
  parts.param.svm_type = used.svm_type;
  parts.param.kernel_type = RBF;
  parts.param.degree = used.degree;
  parts.param.gamma = used.gamma;
  parts.param.coef0 = used.coef0;
  parts.param.cache_size = used.cache_size;
  parts.param.eps = used.eps;
  parts.param.C = used.C;
  parts.param.nu = used.nu;
  parts.param.p = used.p;
  parts.param.shrinking = used.shrinking;
  parts.param.probability = used.probability;
  parts.classes = int32_t(k);
  for (size_t i = 0; i < l; ++i) {
    parts.starts.push_back(parts.nodes.size());
    const svm_node *vector = precomputed ? rows[pixel_number(model->SV[i])] : model->SV[i];
    for (const svm_node *node = vector;; ++node) {
      svm_node copy;
      std::memset(&copy, 0, sizeof copy);
      copy.index = node->index;
      copy.value = node->value;
      parts.nodes.emplace_back();
      std::memcpy(&parts.nodes.back(), &copy, sizeof copy);
      if (node->index == -1) break;
    }
  }
  for (size_t row = 0; row + 1 < k; ++row)
    parts.coefficients.insert(parts.coefficients.end(), model->sv_coef[row], model->sv_coef[row] + l);
  parts.rho.assign(model->rho, model->rho + k * (k - 1) / 2);
  parts.labels.assign(model->label, model->label + k);
  parts.per_class.assign(model->nSV, model->nSV + k);
  parts.link();
  // The report's padding zeroed too, for the same reason.
  const SvmReport filled = report;
  std::memset(static_cast<void *>(&report), 0, sizeof report);
  report.C = filled.C;
  report.gamma = filled.gamma;
  report.features = filled.features;
  report.support_vectors = filled.support_vectors;
  report.cv_accuracy = filled.cv_accuracy;
  report.grid_skipped = filled.grid_skipped;
  return trained;
}

FeatureView image_features(image_struct *image) {
  FeatureView features;
  features.data = get_image_data(image);
  features.pixels = size_t(get_image_width(image)) * get_image_height(image);
  features.bands = get_image_bands(image);
  features.band_sequential = get_image_data_type(image) == BV || features.bands == 1;
  if (features.data == nullptr || features.bands == 0)
    throw std::runtime_error("the image has no samples");
  return features;
}

SvmReport classify_pixels(image_struct *image, const uint32_t *truth,
                          const std::vector<size_t> &train_pixels, const SvmSettings &settings,
                          uint32_t *classification, const std::function<void(double)> &progress,
                          const std::function<void(const GridPoint &)> &grid_progress,
                          TrainedSvm *kept) {
  const OpenMpTeam team;  // training and prediction on the threads that can be started
  FeatureView features = image_features(image);
  if (train_pixels.empty()) throw std::runtime_error("there are no training pixels");
  std::unique_ptr<SingleBands> packed;
  if (features.band_sequential)
    packed = std::make_unique<SingleBands>(get_image_data(image), features.pixels, features.bands);
  features.packed = packed.get();
  TrainedSvm svm = train_svm(features, truth, train_pixels, settings, grid_progress);
  svm.predict_all(features, classification, progress);
  const SvmReport report = svm.report;
  if (kept) *kept = std::move(svm);
  return report;
}

TrainedSvm::Arrays TrainedSvm::arrays() const {
  const Parts &p = *parts_;
  Arrays a;
  a.mean = p.mean;
  a.scale = p.scale;
  a.C = p.param.C;
  a.gamma = p.param.gamma;
  a.classes = p.classes;
  a.labels = p.labels;
  a.per_class = p.per_class;
  for (const svm_node &node : p.nodes) {
    a.node_index.push_back(node.index);
    a.node_value.push_back(node.value);
  }
  a.starts = p.starts;
  a.coefficients = p.coefficients;
  a.rho = p.rho;
  return a;
}

TrainedSvm TrainedSvm::from_arrays(const Arrays &a, const SvmReport &report) {
  // Read from outside: every size and index is checked before the decision
  // functions are laid out, which trusts them.
  const size_t d = a.mean.size(), l = a.starts.size(), nodes = a.node_index.size();
  const size_t k = a.classes > 0 ? size_t(a.classes) : 0;
  bool sound = k >= 1 && k <= 65536 && d >= 1 && a.scale.size() == d && a.labels.size() == k &&
               a.per_class.size() == k && a.node_value.size() == nodes && nodes >= 1 &&
               a.node_index.back() == -1 && a.coefficients.size() == (k - 1) * l &&
               a.rho.size() == k * (k - 1) / 2 && std::isfinite(a.gamma) && a.gamma > 0 &&
               std::isfinite(a.C) && a.C > 0;
  uint64_t counted = 0;
  for (size_t c = 0; sound && c < k; ++c) {
    sound = a.per_class[c] >= 0;
    counted += uint64_t(sound ? a.per_class[c] : 0);
  }
  sound = sound && counted == l;
  for (size_t i = 0; sound && i < l; ++i)
    sound = a.starts[i] < nodes && (i == 0 ? a.starts[i] == 0 : a.starts[i] > a.starts[i - 1]) &&
            a.node_index[a.starts[i] - (i ? 1 : 0)] == (i ? -1 : a.node_index[0]);
  for (size_t i = 0; sound && i < nodes; ++i)
    sound = (a.node_index[i] == -1 || (a.node_index[i] >= 1 && size_t(a.node_index[i]) <= d)) &&
            std::isfinite(a.node_value[i]);
  for (const std::vector<double> *values : {&a.mean, &a.scale, &a.coefficients, &a.rho})
    for (size_t i = 0; sound && i < values->size(); ++i) sound = std::isfinite((*values)[i]);
  if (!sound) throw std::runtime_error("inconsistent classifier arrays");
  TrainedSvm svm;
  Parts &p = *svm.parts_;
  p.mean = a.mean;
  p.scale = a.scale;
  p.param = rbf_parameters(a.C, a.gamma);
  p.classes = a.classes;
  p.nodes.resize(nodes);
  for (size_t i = 0; i < nodes; ++i) {
    p.nodes[i].index = a.node_index[i];
    p.nodes[i].value = a.node_value[i];
  }
  p.starts = a.starts;
  p.coefficients = a.coefficients;
  p.rho = a.rho;
  p.labels = a.labels;
  p.per_class = a.per_class;
  svm.report = report;
  p.link();
  return svm;
}

}  // namespace quindor
