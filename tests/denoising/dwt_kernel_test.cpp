/*
 * dwt_kernel_test.cpp - the exported wavelet kernel against the plain
 * transform, its reconstruction and shrinkage properties, its configuration
 * lines, and the padding export.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "denoising/double_density_dwt.h"
#include "reference_dwt.h"
#include "tests/support/test_support.h"

namespace {

using quindor::test::PluginLibrary;
using quindor::test::StdoutCapture;

using DwtFn = void (*)(double *, double *, int, int, int, int, float);
using DivUpFn = int (*)(int, int);
using PadFn = double *(*)(double *, int *, int *, int, int);

// The fixed seed makes a failure repeatable: the same count, spread and seed give the same cube on
// every run.
std::vector<double> random_cube(size_t count, double spread, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> value(-spread, spread);
  std::vector<double> cube(count);
  for (double &v : cube) v = value(engine);
  return cube;
}

// Compares bytes, not values, so 0.0 and -0.0 differ while NaNs with equal bits match. The size
// check comes first because memcmp reads a.size() doubles from both buffers.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Walks the length of a, so b must hold at least as many samples.
double largest_difference(const std::vector<double> &a, const std::vector<double> &b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// The library handle is declared before the function pointer because members are initialised in
// that order and dwt is looked up through plugin.
class DwtKernel : public ::testing::Test {
 protected:
  PluginLibrary plugin{"denoising"};
  DwtFn dwt = plugin.fn<DwtFn>("computeDWT_2D_OMP");

  // Takes the cube by value: the kernel gets a non-const pointer to a private copy, and the caller
  // can still compare against its own samples.
  std::vector<double> run(std::vector<double> in, int cols, int rows, int bands, int stages,
                          float threshold) {
    // Starting from NaN makes a sample the kernel never writes fail a bit comparison with a finite
    // expected value.
    std::vector<double> out(in.size(), std::nan(""));
    StdoutCapture quiet;
    dwt(in.data(), out.data(), cols, rows, bands, stages, threshold);
    return out;
  }
};

struct Case {
  int cols, rows, bands, stages;
};

TEST_F(DwtKernel, MatchesThePlainTransformBitForBit) {
  // Both sides of each case are multiples of 2^stages, as the kernel requires: 48x32 at 4 stages
  // is 3 and 2 blocks of 16. Non-square shapes in both directions would expose swapped rows and
  // columns.
  const Case cases[] = {{8, 6, 2, 1},   {2, 2, 1, 1},   {12, 20, 3, 2}, {32, 24, 2, 3},
                        {48, 32, 2, 4}, {16, 64, 1, 4}, {64, 16, 2, 4}, {40, 8, 1, 3}};
  const float thresholds[] = {0.0f, -1.0f, 0.5f, 1.0f, 2.5f, 7.0f, 40.0f};
  uint64_t seed = 1;
  for (const Case &c : cases)
    for (float threshold : thresholds) {
      // Advancing the seed gives each pair of case and threshold its own samples.
      const auto in = random_cube(size_t(c.cols) * c.rows * c.bands, 60.0, seed++);
      const auto expected = reference::dwt(in, c.cols, c.rows, c.bands, c.stages, threshold);
      EXPECT_TRUE(same_bits(run(in, c.cols, c.rows, c.bands, c.stages, threshold), expected))
          << c.cols << "x" << c.rows << "x" << c.bands << ", " << c.stages
          << " stages, threshold " << threshold;
    }
}

TEST_F(DwtKernel, ReconstructsItsInputWithoutShrinkage) {
  for (int stages = 1; stages <= 4; ++stages) {
    // 48 and 32 are both multiples of 16, so one size fits all four stage counts.
    const auto in = random_cube(48 * 32 * 2, 1000.0, 100 + stages);
    for (float threshold : {0.0f, -3.0f}) {
      const auto out = run(in, 48, 32, 2, stages, threshold);
      // The bound scales with the sample range: 1e-12 of 1000 allows an absolute error of 1e-9 for
      // rounding.
      EXPECT_LT(largest_difference(in, out), 1e-12 * 1000.0) << stages << " stages";
    }
  }
}

TEST_F(DwtKernel, LeavesAConstantBandUnchanged) {
  // A constant has no detail to shrink, so even the positive threshold below must return it to
  // within rounding.
  const std::vector<double> in(32 * 16, 3.75);
  for (int stages = 1; stages <= 4; ++stages) {
    const auto out = run(in, 32, 16, 1, stages, 1.0f);
    EXPECT_LT(largest_difference(in, out), 1e-12 * 3.75) << stages << " stages";
  }
}

TEST_F(DwtKernel, ShrinkageChangesTheResultOnlyWithAPositiveThreshold) {
  const auto in = random_cube(16 * 16, 50.0, 7);
  EXPECT_TRUE(same_bits(run(in, 16, 16, 1, 2, 0.0f), run(in, 16, 16, 1, 2, -5.0f)));
  EXPECT_FALSE(same_bits(run(in, 16, 16, 1, 2, 0.0f), run(in, 16, 16, 1, 2, 1.0f)));
}

TEST_F(DwtKernel, PrintsTheConfigurationOnceAndSetsUpThreading) {
  // Both settings start opposite to what the last two checks expect, so those pass only if the
  // kernel changes them itself.
  omp_set_nested(0);
  omp_set_dynamic(1);
  const int bands = 37;
  std::vector<double> in(8 * 8 * bands, 1.0), out(in.size());
  StdoutCapture capture;
  dwt(in.data(), out.data(), 8, 8, bands, 2, 1.0f);
  const std::string text = capture.finish();
  const int threads = omp_get_max_threads();
  // The chunk size is an integer quotient: 37 bands on 8 threads print 4, and more than 37 threads
  // print 0.
  EXPECT_EQ(text, "(CONFIG) OMP_NUM_THREADS : " + std::to_string(threads) +
                      "\n(CONFIG) OMP_CHUNK_SIZE  : " + std::to_string(bands / threads) + "\n");
  EXPECT_EQ(omp_get_nested(), 1);
  EXPECT_EQ(omp_get_dynamic(), 0);
}

TEST_F(DwtKernel, LeavesTheOutputAloneWhenTheSidesDoNotFitTheStages) {
  // No input sample is -2.0, so an untouched output can be told from a copied one.
  std::vector<double> in(12 * 8, 1.0), out(in.size(), -2.0);
  StdoutCapture quiet;
  dwt(in.data(), out.data(), 12, 8, 1, 3, 1.0f);  // 12 is no multiple of 8
  dwt(in.data(), out.data(), 12, 8, 1, 0, 1.0f);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == -2.0; }));
}

TEST(SoftShrinkage, UsesTheTruncatedMagnitude) {
  using quindor::denoising::shrink_coefficient;
  struct Example {
    double value, threshold, expected;
  };
  // The factor is 1 - threshold / trunc(|value|), and the result is 0 once the truncated magnitude
  // is no larger than the threshold. So 2.9 at 1 gives 2.9 * (1 - 1/2) = 1.45, while 1.5 truncates
  // to 1 and gives 0 where plain soft shrinkage would leave 0.5.
  const Example examples[] = {
      {2.9, 1, 2.9 * (1 - 1.0 / 2)}, {0.7, 1, 0},   {-3.2, 1, -3.2 * (1 - 1.0 / 3)},
      {1.5, 1, 0},                   {10, 2.5, 7.5}, {-0.2, 1, 0},
      {2.0, 2, 0},                   {1e300, 1, 1e300 * (1 - 1 / 1e300)},
      // Magnitudes beyond 32 bits: truncated in double, not wrapped.
      {3e9 + 0.5, 1, (3e9 + 0.5) * (1 - 1 / 3e9)},
      {-2147483648.75, 2, -2147483648.75 * (1 - 2 / 2147483648.0)},
  };
  // The comparison is exact, so expected values are spelled as the same expression instead of
  // rounded decimals.
  for (const Example &e : examples)
    EXPECT_EQ(shrink_coefficient(e.value, e.threshold), e.expected) << e.value;
  // Every value below 2^31 agrees with the 32-bit truncation.
  for (double v : {-2147483647.9, -77.5, -1.0, 0.0, 0.999, 12.25, 2147483647.5})
    EXPECT_EQ(shrink_coefficient(v, 1.5), reference::shrink(v, 1.5)) << v;
}

TEST(IDivUp, RoundsUpWhenThereIsARemainder) {
  PluginLibrary plugin("denoising");
  const auto divup = plugin.fn<DivUpFn>("iDivUp");
  // The expected value is the quotient truncated toward zero, plus one if there is a remainder:
  // 7/2 gives 3 + 1 = 4, and -7/2 gives -3 + 1 = -2.
  const int cases[][3] = {{8, 2, 4}, {7, 2, 4}, {1, 2, 1}, {0, 2, 0}, {-7, 2, -2}, {9, 4, 3}};
  for (const auto &c : cases) EXPECT_EQ(divup(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
}

TEST(RoundAndPadding, PadsEveryBandWithZerosToTheMultiple) {
  PluginLibrary plugin("denoising");
  const auto pad = plugin.fn<PadFn>("roundAndPadding2Nearest");
  const int cols = 5, rows = 3, bands = 2;
  std::vector<double> in(cols * rows * bands);
  // Samples start at 1, so a zero in the result can only be padding.
  for (size_t i = 0; i < in.size(); ++i) in[i] = double(i + 1);
  int w = cols, h = rows;
  // The sides go in and come back through the pointers, 5x3 becoming 8x4. The returned block
  // belongs to the caller, who releases it with free.
  double *padded = pad(in.data(), &w, &h, bands, 4);
  ASSERT_NE(padded, nullptr);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 4);
  int64_t rw = 0, rh = 0;
  const auto expected = reference::pad(in, cols, rows, bands, 4, &rw, &rh);
  EXPECT_TRUE(same_bits(std::vector<double>(padded, padded + w * h * bands), expected));
  std::free(padded);

  // Sides that are already multiples are copied as they are.
  std::vector<double> fitting = expected;
  w = 8, h = 4;
  padded = pad(fitting.data(), &w, &h, bands, 4);
  ASSERT_NE(padded, nullptr);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 4);
  EXPECT_TRUE(same_bits(std::vector<double>(padded, padded + w * h * bands), expected));
  std::free(padded);

  // Larger sides just past a multiple: 101 rounds up to 26 * 4 = 104 and 61 to 16 * 4 = 64. Only
  // the sizes are checked here.
  w = 101, h = 61;
  std::vector<double> band(101 * 61, 1.0);
  padded = pad(band.data(), &w, &h, 1, 4);
  EXPECT_EQ(w, 104);
  EXPECT_EQ(h, 64);
  std::free(padded);
}

}  // namespace
