// The blocked prediction kernel against libsvm's own svm_predict_values on
// random models (labels, decision values), and its paths against one
// another: every instruction set, precision by precision, and any place of a
// pixel in its block give the same bits.  Then the training's precomputed
// kernel: its distances against libsvm's chains of operations, and the
// trained classifier (with and without the cross-validated grid) the one
// libsvm's own kernel evaluation gives, byte for byte, at any thread count.
#include <omp.h>
#include <svm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host/workflow/svm_classifier.h"
#include "host/workflow/svm_kernel.h"

using namespace quindor;

namespace {

struct Case {
  size_t features;
  int32_t classes, most_per_class;
  double gamma_times_features;
};

// A random C-SVC in libsvm's form and in the kernel's, and pixels to predict:
// half near a support vector, half anywhere.
struct RandomModel {
  size_t features = 0, count = 0, pixels = 250;  // two whole blocks and a short one
  int32_t classes = 0;
  double gamma = 0;
  std::vector<int32_t> per_class, labels;
  std::vector<double> vectors, coefficients, rho, x;  // x: pixels x features
  std::vector<svm_node> nodes;
  std::vector<svm_node *> sv;
  std::vector<double *> coefficient_rows;
  svm_model model = {};
  SvmKernelModel kernel;

  RandomModel(const Case &c, uint64_t seed) : features(c.features), classes(c.classes) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> coefficient(-100, 100);
    gamma = c.gamma_times_features / double(features);
    for (int32_t k = 0; k < classes; ++k) {
      per_class.push_back(1 + int32_t(random() % uint64_t(c.most_per_class)));
      labels.push_back(10 * k + 3);
      count += size_t(per_class.back());
    }
    for (size_t i = 0; i < count * features; ++i) vectors.push_back(normal(random));
    for (size_t i = 0; i < size_t(classes - 1) * count; ++i) coefficients.push_back(coefficient(random));
    for (int32_t p = 0; p < classes * (classes - 1) / 2; ++p) rho.push_back(normal(random));
    for (size_t p = 0; p < pixels; ++p) {
      const size_t near = random() % count;
      for (size_t f = 0; f < features; ++f)
        x.push_back(p % 2 ? normal(random) : vectors[near * features + f] + 0.3 * normal(random));
    }

    for (size_t s = 0; s < count; ++s) {
      for (size_t f = 0; f < features; ++f) nodes.push_back({int(f + 1), vectors[s * features + f]});
      nodes.push_back({-1, 0});
    }
    for (size_t s = 0; s < count; ++s) sv.push_back(nodes.data() + s * (features + 1));
    for (int32_t k = 0; k + 1 < classes; ++k) coefficient_rows.push_back(coefficients.data() + size_t(k) * count);
    model.param.svm_type = C_SVC;
    model.param.kernel_type = RBF;
    model.param.gamma = gamma;
    model.nr_class = classes;
    model.l = int(count);
    model.SV = sv.data();
    model.sv_coef = coefficient_rows.data();
    model.rho = rho.data();
    model.label = labels.data();
    model.nSV = per_class.data();
    kernel = make_svm_kernel_model(vectors.data(), count, features, coefficients.data(), rho.data(),
                                   per_class.data(), classes, gamma);
  }
  size_t pairs() const { return size_t(classes) * size_t(classes - 1) / 2; }

  // libsvm's label and decision values of pixel p, and each pair's size
  // (the sum of its terms' magnitudes), against which an error is measured.
  double reference(size_t p, std::vector<double> &decisions, std::vector<double> &sizes) const {
    std::vector<svm_node> pixel;
    for (size_t f = 0; f < features; ++f) pixel.push_back({int(f + 1), x[p * features + f]});
    pixel.push_back({-1, 0});
    decisions.assign(std::max<size_t>(pairs(), 1), 0.0);
    const double label = svm_predict_values(&model, pixel.data(), decisions.data());
    std::vector<double> k(count);
    for (size_t s = 0; s < count; ++s) {
      double sum = 0;
      for (size_t f = 0; f < features; ++f) {
        const double d = x[p * features + f] - vectors[s * features + f];
        sum += d * d;
      }
      k[s] = std::exp(-gamma * sum);
    }
    sizes.clear();
    std::vector<size_t> start(size_t(classes) + 1, 0);
    for (int32_t c = 0; c < classes; ++c) start[size_t(c) + 1] = start[size_t(c)] + size_t(per_class[size_t(c)]);
    size_t q = 0;
    for (int32_t i = 0; i < classes; ++i)
      for (int32_t j = i + 1; j < classes; ++j, ++q) {
        double size = std::fabs(rho[q]);
        for (size_t s = start[size_t(i)]; s < start[size_t(i) + 1]; ++s)
          size += std::fabs(coefficients[size_t(j - 1) * count + s] * k[s]);
        for (size_t s = start[size_t(j)]; s < start[size_t(j) + 1]; ++s)
          size += std::fabs(coefficients[size_t(i) * count + s] * k[s]);
        sizes.push_back(size);
      }
    return label;
  }

  // Every pixel through the kernel in blocks (the short last one padded
  // with zeros), in precision E.
  template <class E>
  void predict(SvmKernelPath path, std::vector<int32_t> &winners, std::vector<E> &decisions,
               size_t block = kSvmKernelBlock) const {
    std::vector<double> scratch(svm_kernel_scratch_bytes(kernel) / sizeof(double));
    std::vector<E> in(features * kSvmKernelBlock);
    winners.assign(pixels, -1);
    decisions.assign(pixels * pairs(), E(0));
    for (size_t first = 0; first < pixels; first += block) {
      const size_t n = std::min(block, pixels - first);
      std::fill(in.begin(), in.end(), E(0));
      for (size_t r = 0; r < n; ++r)
        for (size_t f = 0; f < features; ++f)
          in[f * kSvmKernelBlock + r] = E(x[(first + r) * features + f]);
      svm_kernel_predict(kernel, in.data(), n, scratch.data(), winners.data() + first,
                         decisions.data() + first * pairs(), path);
    }
  }
};

const Case kCases[] = {
    {1, 2, 5, 1.0},    {7, 3, 9, 1.0},     {103, 8, 120, 1.0}, {208, 8, 9, 1.0},
    {20, 5, 17, 0.05}, {30, 4, 11, 20.0},  {64, 2, 3, 1e4},     // near-zero kernels and underflow
    {12, 1, 1, 1.0},                                            // one class: no pair, its label
};

// The kernel's decision values against libsvm's: within `relative` of each
// value, or of its pair's size where the terms cancel; the labels equal
// wherever libsvm's closest pair is `margin` of its size from a tie.
template <class E>
void expect_like_libsvm(const RandomModel &m, double relative, double margin) {
  std::vector<int32_t> winners;
  std::vector<E> decisions;
  m.predict<E>(SvmKernelPath::best, winners, decisions);
  std::vector<double> ref, sizes;
  size_t clear = 0;
  for (size_t p = 0; p < m.pixels; ++p) {
    const double label = m.reference(p, ref, sizes);
    double closest = INFINITY;
    for (size_t q = 0; q < m.pairs(); ++q) {
      const double ours = double(decisions[p * m.pairs() + q]);
      ASSERT_LE(std::fabs(ours - ref[q]), relative * std::max(std::fabs(ref[q]), 1e-3 * sizes[q]))
          << "pixel " << p << " pair " << q << ": " << ours << " against " << ref[q];
      closest = std::min(closest, std::fabs(ref[q]) / sizes[q]);
    }
    if (closest > margin) {
      ++clear;
      EXPECT_EQ(m.labels[size_t(winners[p])], int32_t(label)) << "pixel " << p;
    }
  }
  EXPECT_GT(clear, m.pixels * 9 / 10);
}

TEST(SvmKernel, DoublesGiveLibsvmsDecisionsAndLabels) {
  uint64_t seed = 1;
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.features << " features, " << c.classes << " classes");
    expect_like_libsvm<double>(RandomModel(c, seed++), 1e-6, 1e-9);
  }
}

// Floats carry 24 bits: the same comparison at float's resolution.
TEST(SvmKernel, FloatsGiveLibsvmsDecisionsAndLabelsToTheirPrecision) {
  uint64_t seed = 1;
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.features << " features, " << c.classes << " classes");
    expect_like_libsvm<float>(RandomModel(c, seed++), 1e-3, 1e-4);
  }
}

// Byte equality; empty vectors (one class: no decision values) are equal.
template <class E>
bool same_bytes(const std::vector<E> &a, const std::vector<E> &b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(E)) == 0);
}

template <class E>
void expect_same_bits_on_every_path() {
  uint64_t seed = 7;
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.features << " features, " << c.classes << " classes");
    const RandomModel m(c, seed++);
    std::vector<int32_t> plain_winners, winners;
    std::vector<E> plain, decisions;
    m.predict<E>(SvmKernelPath::plain, plain_winners, plain);
    for (SvmKernelPath path : {SvmKernelPath::avx2, SvmKernelPath::avx512, SvmKernelPath::best}) {
      if (!svm_kernel_path_available(path)) continue;
      m.predict<E>(path, winners, decisions);
      EXPECT_EQ(winners, plain_winners) << int(path);
      EXPECT_TRUE(same_bytes(decisions, plain)) << int(path);
    }
    // A pixel's value does not depend on its place in a block or the block's length.
    for (size_t block : {size_t(1), size_t(13), size_t(95)}) {
      m.predict<E>(SvmKernelPath::best, winners, decisions, block);
      EXPECT_EQ(winners, plain_winners) << block;
      EXPECT_TRUE(same_bytes(decisions, plain)) << block;
    }
  }
}

TEST(SvmKernel, EveryPathAndBlockGiveTheSameBits) {
  expect_same_bits_on_every_path<double>();
  expect_same_bits_on_every_path<float>();
}

// libsvm's two chains: its training kernel's dot products (x_square[i] +
// x_square[j] - 2 dot) and its prediction's sum of squared differences,
// each a rounded product or square added to a sum from zero.
double libsvm_norm_form(const double *a, const double *b, size_t features) {
  double aa = 0, bb = 0, ab = 0;
  for (size_t f = 0; f < features; ++f) aa += a[f] * a[f];
  for (size_t f = 0; f < features; ++f) bb += b[f] * b[f];
  for (size_t f = 0; f < features; ++f) ab += a[f] * b[f];
  return aa + bb - 2 * ab;
}
double libsvm_difference_form(const double *a, const double *b, size_t features) {
  double sum = 0;
  for (size_t f = 0; f < features; ++f) {
    const double d = a[f] - b[f];
    sum += d * d;
  }
  return sum;
}

// Counts around a panel's width and a row block's (the entries left of a
// block's first panel are mirrored), features from one up, and one matrix
// large enough to be shared out to the threads; the distances and the
// kernel values made from them in one pass.
TEST(SvmKernel, TrainingDistancesAreLibsvmsOwnSumsOnEveryPath) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal;
  for (const auto &[count, features] : {std::pair<size_t, size_t>{1, 1}, {15, 7}, {17, 103},
                                        {33, 2}, {70, 208}, {301, 120}}) {
    SCOPED_TRACE(testing::Message() << count << " vectors, " << features << " features");
    std::vector<double> x(count * features);
    for (double &v : x) v = normal(random);
    std::vector<double> norm(count * count), difference(count * count);
    for (size_t i = 0; i < count; ++i)
      for (size_t j = 0; j < count; ++j) {
        norm[i * count + j] = libsvm_norm_form(&x[i * features], &x[j * features], features);
        difference[i * count + j] = libsvm_difference_form(&x[i * features], &x[j * features], features);
      }
    for (SvmKernelPath path : {SvmKernelPath::plain, SvmKernelPath::avx2, SvmKernelPath::avx512}) {
      if (!svm_kernel_path_available(path)) continue;
      std::vector<double> got_norm(count * count, -1), got_difference(count * count, -1);
      svm_training_distances(x.data(), count, features, SvmDistanceForm::norms, got_norm.data(),
                             count, 1, path);
      svm_training_distances(x.data(), count, features, SvmDistanceForm::differences,
                             got_difference.data(), count, 1, path);
      EXPECT_TRUE(same_bytes(got_norm, norm)) << int(path);
      EXPECT_TRUE(same_bytes(got_difference, difference)) << int(path);
      // Every other double of rows with a gap after them, as in libsvm's
      // nodes: the entries land there, and nothing between is touched.
      const size_t row = 2 * count + 3;
      std::vector<double> strided(count * row, -7.0);
      svm_training_distances(x.data(), count, features, SvmDistanceForm::norms, strided.data(), row, 2,
                             path);
      bool placed = true;
      for (size_t i = 0; i < count; ++i)
        for (size_t k = 0; k < row; ++k) {
          const double want = k % 2 == 0 && k / 2 < count ? norm[i * count + k / 2] : -7.0;
          placed = placed && std::memcmp(&strided[i * row + k], &want, sizeof want) == 0;
        }
      EXPECT_TRUE(placed) << int(path);
      // The kernel values themselves, as libsvm's training takes them.
      const double gamma = 1.0 / double(features);
      std::vector<double> kernel(count * row, -7.0);
      svm_training_kernel(x.data(), count, features, gamma, kernel.data(), row, 2, path);
      bool exact = true;
      for (size_t i = 0; i < count; ++i)
        for (size_t k = 0; k < row; ++k) {
          const double want =
              k % 2 == 0 && k / 2 < count ? std::exp(-gamma * norm[i * count + k / 2]) : -7.0;
          exact = exact && std::memcmp(&kernel[i * row + k], &want, sizeof want) == 0;
        }
      EXPECT_TRUE(exact) << int(path);
    }
  }
}

// Clustered random pixels of `classes` classes (one of them with only
// three training pixels, fewer than the folds), band after band.
struct TrainingScene {
  size_t pixels = 0, bands = 0;
  std::vector<double> cube;
  std::vector<uint32_t> truth;
  std::vector<size_t> train;
  TrainingScene(size_t pixel_count, size_t band_count, uint32_t classes, uint64_t seed)
      : pixels(pixel_count), bands(band_count), cube(pixel_count * band_count), truth(pixel_count) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal;
    std::vector<double> centres(classes * bands);
    for (double &c : centres) c = 3 * normal(random);
    for (size_t p = 0; p < pixels; ++p) {
      truth[p] = 1 + uint32_t(random() % classes);
      for (size_t b = 0; b < bands; ++b)
        cube[b * pixels + p] = 100 + 20 * (centres[(truth[p] - 1) * bands + b] + 5 * normal(random));
    }
    size_t rare = 0;
    for (size_t p = 0; p < pixels; ++p)
      if (p % 2 == 0 && (truth[p] != classes || rare++ < 3)) train.push_back(p);
  }
  FeatureView view() const {
    FeatureView v;
    v.data = cube.data();
    v.pixels = pixels;
    v.bands = bands;
    return v;
  }
};

struct Trained {
  std::string bytes;
  std::vector<GridPoint> grid;
  std::vector<uint32_t> map;
};

Trained train_and_predict(const TrainingScene &scene, SvmSettings settings, size_t budget) {
  settings.kernel_matrix_bytes = budget;
  Trained out;
  const TrainedSvm svm = train_svm(scene.view(), scene.truth.data(), scene.train, settings,
                                   [&](const GridPoint &g) { out.grid.push_back(g); });
  out.bytes = svm.bytes();
  out.map.resize(scene.pixels);
  svm.predict_all(scene.view(), out.map.data());
  return out;
}

// Training on the precomputed kernel gives libsvm's own model, byte for
// byte (support vectors, coefficients, rho, parameters), the grid the same
// cross-validated accuracy at every point, and the same map, whether 1, 2,
// 3 or all threads fill the matrices and run the folds.
TEST(SvmTraining, PrecomputedKernelGivesLibsvmsOwnClassifier) {
  struct Setting {
    size_t pixels, bands;
    uint32_t classes;
    double C, gamma;
    bool grid;
    int folds;
    uint64_t seed;
  };
  const Setting settings[] = {
      {500, 9, 4, 100, 0, false, 5, 1},   {400, 23, 6, 1, 0.3, false, 5, 2},
      {300, 5, 2, 1e4, 0, false, 5, 3},   {400, 12, 5, 100, 0, true, 5, 4},
      {260, 7, 3, 100, 0, true, 3, 9},
  };
  const int all = omp_get_max_threads();
  for (const Setting &c : settings) {
    SCOPED_TRACE(testing::Message() << c.classes << " classes, " << c.bands << " bands"
                                    << (c.grid ? ", grid" : ""));
    const TrainingScene scene(c.pixels, c.bands, c.classes, c.seed);
    SvmSettings s;
    s.C = c.C;
    s.gamma = c.gamma;
    s.grid = c.grid;
    s.folds = c.folds;
    s.seed = c.seed;
    omp_set_num_threads(all);
    const Trained libsvm_own = train_and_predict(scene, s, 0);
    ASSERT_EQ(libsvm_own.grid.size(), c.grid ? 25u : 0u);
    for (int threads : {1, 2, 3, all}) {
      omp_set_num_threads(threads);
      const Trained precomputed = train_and_predict(scene, s, size_t(64) << 20);
      EXPECT_TRUE(precomputed.bytes == libsvm_own.bytes) << threads << " threads";
      EXPECT_EQ(precomputed.map, libsvm_own.map) << threads << " threads";
      ASSERT_EQ(precomputed.grid.size(), libsvm_own.grid.size());
      for (size_t g = 0; g < precomputed.grid.size(); ++g) {
        EXPECT_EQ(precomputed.grid[g].number, libsvm_own.grid[g].number);
        EXPECT_EQ(precomputed.grid[g].C, libsvm_own.grid[g].C);
        EXPECT_EQ(precomputed.grid[g].gamma, libsvm_own.grid[g].gamma);
        EXPECT_EQ(precomputed.grid[g].accuracy, libsvm_own.grid[g].accuracy) << g << ", " << threads << " threads";
      }
    }
    omp_set_num_threads(all);
  }
}

}  // namespace
