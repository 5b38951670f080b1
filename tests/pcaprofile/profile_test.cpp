// The extended morphological profile against the literal pipeline.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pcaprofile/morphology.h"
#include "pcaprofile/profile.h"
#include "reference_morphology.h"

namespace {

std::vector<float> smooth_planes(int w, int h, int bands, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> planes(size_t(w) * h * bands);
  for (int b = 0; b < bands; ++b)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        planes[(size_t(b) * h + y) * w + x] =
            float((x / 5 + y / 4 + b) % 4) * 10.0f + noise(rng);
  return planes;
}

struct ListCase {
  const char *name;
  std::vector<int> list;
};

TEST(Profile, EqualsTheLiteralPipeline) {
  const int w = 37, h = 23, bands = 2;
  const std::vector<float> planes = smooth_planes(w, h, bands, 5);
  const ListCase cases[] = {{"ascending", {1, 2, 3, 4, 5, 6, 7}},
                            {"descending", {19, 17, 3}},
                            {"large", {30}},
                            {"empty", {}}};
  for (const ListCase &c : cases) {
    const int n = int(c.list.size());
    const size_t count = size_t(w) * h * bands * (2 * n + 1);
    std::vector<float> fast(count, 123.0f), plain(count, -1.0f);
    std::vector<int> list = c.list;
    computeDWT_EMP_CPU_4_2(const_cast<float *>(planes.data()), fast.data(), w, h, bands, 2 * n + 1,
                           n, list.data());
    reference::profile(planes.data(), plain.data(), w, h, bands, n, list.data());
    size_t at = 0;
    EXPECT_TRUE(reference::same_values(fast.data(), plain.data(), count, &at))
        << c.name << " at " << at;
  }
}

TEST(Profile, OrderAndBoundsOnABrightObject) {
  // A 3 x 3 bright square on a flat background: the opening with the cross
  // keeps it, the opening with the 5 x 5 square removes it; the closings and
  // the plane itself bound the openings from above.
  const int w = 15, h = 15;
  std::vector<float> plane(w * h, 1.0f);
  for (int y = 6; y <= 8; ++y)
    for (int x = 6; x <= 8; ++x) plane[y * w + x] = 9.0f;
  std::vector<int> list = {1, 3};
  std::vector<float> out(size_t(w) * h * 5);
  computeDWT_EMP_CPU_4_2(plane.data(), out.data(), w, h, 1, 5, 2, list.data());
  const size_t m = size_t(w) * h;
  EXPECT_EQ(std::vector<float>(out.begin() + 2 * m, out.begin() + 3 * m), plane);  // f itself
  EXPECT_EQ(std::vector<float>(out.begin() + 3 * m, out.begin() + 4 * m), plane);  // cross fits
  for (size_t p = 0; p < m; ++p) EXPECT_EQ(out[4 * m + p], 1.0f);  // 5 x 5 does not fit
  for (size_t t = 0; t + 1 < 5; ++t)
    for (size_t p = 0; p < m; ++p) EXPECT_GE(out[t * m + p], out[(t + 1) * m + p]);
}

}  // namespace
