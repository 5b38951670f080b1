// A band's noise level is the median of its horizontal absolute
// differences, selected sixteen bits at a time.  The selection must give
// exactly the value a plain sort-based selection gives, whatever the
// values: spread over many exponents, tied in long runs, all equal, or so
// alike that every round of the selection keeps thousands of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/workflow/noise_estimate.h"

using namespace quindor;

namespace {

// The level as the plain algorithm finds it: every difference, then
// nth_element at the middle.
double plain_level(const std::vector<double> &band, size_t step, size_t width, size_t height) {
  std::vector<double> differences;
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x + 1 < width; ++x) {
      const size_t p = y * width + x;
      differences.push_back(std::fabs(band[(p + 1) * step] - band[p * step]));
    }
  auto middle = differences.begin() + std::ptrdiff_t(differences.size() / 2);
  std::nth_element(differences.begin(), middle, differences.end());
  return *middle / (0.6745 * std::sqrt(2.0));
}

struct Case {
  std::string name;
  size_t width, height, step;
  // The sample at index i (of width * height * step).
  double (*sample)(std::mt19937_64 &, size_t);
};

double normal(std::mt19937_64 &random, size_t) { return std::normal_distribution<>(0, 1)(random); }
double four_levels(std::mt19937_64 &random, size_t) { return double(random() % 4); }
double constant(std::mt19937_64 &, size_t) { return 2.5; }
// Magnitudes from subnormals to 1e300.
double exponents(std::mt19937_64 &random, size_t) {
  return std::ldexp(std::uniform_real_distribution<>(1, 2)(random), int(random() % 2100) - 1070);
}
// Most differences are the same one value with a few neighbours that share
// its top 48 bits: every round keeps more than the few thousand the last
// selection takes.
double near_ties(std::mt19937_64 &random, size_t i) {
  double value = 1.0;
  if (random() % 8 == 0) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits += random() % 3;
    std::memcpy(&value, &bits, sizeof bits);
  }
  return (i % 2 ? value : 0.0);
}

}  // namespace

TEST(NoiseEstimate, SelectionEqualsThePlainMedian) {
  const std::vector<Case> cases = {
      {"normal, one band", 301, 207, 1, normal},
      {"normal, a band large enough for two rounds", 1500, 1000, 1, normal},
      {"normal, pixel-interleaved", 97, 64, 5, normal},
      {"four levels", 400, 300, 1, four_levels},
      {"constant", 200, 100, 1, constant},
      {"every exponent", 350, 300, 1, exponents},
      {"near ties", 500, 400, 1, near_ties},
      {"two columns", 2, 9000, 1, normal},
      {"one row", 50, 1, 1, normal},
  };
  std::mt19937_64 random(7);
  NoiseScratch scratch;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> band(c.width * c.height * c.step);
    for (size_t i = 0; i < band.size(); ++i) band[i] = c.sample(random, i / c.step);
    for (size_t offset = 0; offset < c.step; offset += std::max<size_t>(1, c.step - 1)) {
      std::vector<double> one(band.begin() + std::ptrdiff_t(offset), band.end());
      const double expected = plain_level(one, c.step, c.width, c.height);
      const double found = band_noise_level(one.data(), c.step, c.width, c.height, scratch);
      EXPECT_EQ(std::memcmp(&expected, &found, sizeof found), 0) << expected << " " << found;
    }
  }
}
