// Structuring elements, the fast erosion/dilation against the plain walk,
// the complement and the reconstruction against its literal form.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pcaprofile/morphology.h"
#include "reference_morphology.h"

namespace {

std::string rows_of(int k) {
  const MM_SE se = MM_SE_number(k);
  std::string text;
  for (int i = 0; i < se.size; ++i) {
    if (i) text += '/';
    for (int j = 0; j < se.size; ++j) text += char('0' + se.box[i * se.size + j]);
  }
  return text;
}

TEST(StructuringElements, ExamplesAndNesting) {
  EXPECT_EQ(rows_of(1), "010/111/010");
  EXPECT_EQ(rows_of(2), "00100/01110/11111/01110/00100");
  EXPECT_EQ(rows_of(3), "11111/11111/11111/11111/11111");
  EXPECT_EQ(rows_of(4), "0011100/0111110/1111111/1111111/1111111/0111110/0011100");
  for (int k = 1; k <= 30; ++k) {
    const MM_SE se = MM_SE_number(k);
    ASSERT_EQ(se.size, 2 * se.r + 1);
    ASSERT_EQ(se.box, MM_SE_Ptr[k - 1]);
    if (k == 1) continue;
    // Every member of element k - 1 is a member of element k.
    const MM_SE prev = MM_SE_number(k - 1);
    for (int dy = -prev.r; dy <= prev.r; ++dy)
      for (int dx = -prev.r; dx <= prev.r; ++dx)
        if (prev.box[(dy + prev.r) * prev.size + dx + prev.r] == 1) {
          EXPECT_EQ(se.box[(dy + se.r) * se.size + dx + se.r], 1) << k << " " << dx << "," << dy;
        }
  }
}

std::vector<float> random_plane(std::mt19937 &rng, int w, int h, bool plateaus) {
  std::vector<float> plane(size_t(w) * h);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  std::uniform_int_distribution<int> level(-3, 3);
  for (float &v : plane) {
    if (plateaus) {
      const int l = level(rng);
      v = l == 0 ? ((rng() & 1) ? 0.0f : -0.0f) : float(l) * 1.5f;
    } else {
      v = value(rng);
    }
  }
  return plane;
}

struct PlaneSize {
  int w, h;
};

// Planes smaller than the element, one pixel wide or high, and larger.
constexpr PlaneSize kSizes[] = {{1, 1},  {1, 9},  {9, 1},  {2, 3},   {5, 4},  {13, 7},
                                {3, 64}, {64, 3}, {40, 31}, {70, 61}, {59, 59}};

TEST(ErosionDilation, FastPathEqualsPlainWalkForEveryElementAndSize) {
  std::mt19937 rng(7);
  for (const PlaneSize size : kSizes) {
    for (bool plateaus : {false, true}) {
      const std::vector<float> plane = random_plane(rng, size.w, size.h, plateaus);
      const size_t n = plane.size();
      std::vector<float> fast(n), plain(n);
      for (int k = 1; k <= 30; ++k) {
        const MM_SE se = MM_SE_number(k);
        size_t at = 0;
        MM_imerode(plane.data(), se, fast.data(), size.w, size.h);
        morphtools::erode_reference(plane.data(), se, plain.data(), size.w, size.h);
        EXPECT_TRUE(reference::same_values(fast.data(), plain.data(), n, &at))
            << "erosion k=" << k << " " << size.w << "x" << size.h << " at " << at;
        MM_imdilate(plane.data(), se, fast.data(), size.w, size.h);
        morphtools::dilate_reference(plane.data(), se, plain.data(), size.w, size.h);
        EXPECT_TRUE(reference::same_values(fast.data(), plain.data(), n, &at))
            << "dilation k=" << k << " " << size.w << "x" << size.h << " at " << at;
      }
    }
  }
}

TEST(ErosionDilation, MaskThatIsNoOctagonUsesThePlainWalk) {
  // A 5 x 5 box holding only its centre row: no octagon, so the fast path
  // must not take it apart.
  unsigned char box[25] = {0};
  for (int j = 0; j < 5; ++j) box[10 + j] = 1;
  const MM_SE se{box, 5, 2};
  std::mt19937 rng(3);
  const std::vector<float> plane = random_plane(rng, 17, 11, false);
  std::vector<float> fast(plane.size()), plain(plane.size());
  MM_imerode(plane.data(), se, fast.data(), 17, 11);
  morphtools::erode_reference(plane.data(), se, plain.data(), 17, 11);
  EXPECT_TRUE(reference::same_values(fast.data(), plain.data(), plane.size()));
}

TEST(ErosionDilation, BorderCasesAndSmallShapes) {
  // A bright pixel vanishes under the cross and grows into a plus.
  std::vector<float> plane(7 * 7, 0.0f), out(7 * 7);
  plane[3 * 7 + 3] = 5.0f;
  MM_imerode(plane.data(), MM_SE_number(1), out.data(), 7, 7);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  MM_imdilate(plane.data(), MM_SE_number(1), out.data(), 7, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool plus = (x == 3 && y >= 2 && y <= 4) || (y == 3 && x >= 2 && x <= 4);
      EXPECT_EQ(out[y * 7 + x], plus ? 5.0f : 0.0f) << x << "," << y;
    }
  // At the corner the full 5 x 5 square sees rows and columns 0..2 only.
  std::vector<float> ramp(6 * 6);
  for (int i = 0; i < 36; ++i) ramp[i] = float(100 - i);
  ramp[5 * 6 + 5] = -50.0f;  // outside the 3 x 3 corner block
  ramp[2 * 6 + 2] = -7.0f;
  MM_imerode(ramp.data(), MM_SE_number(3), out.data(), 6, 6);
  EXPECT_EQ(out[0], -7.0f);
  // One pixel wide: only the pixel's own column is seen.
  std::vector<float> column = {4, 1, 9, 3, 8, 2, 7};
  std::vector<float> col_out(7);
  MM_imerode(column.data(), MM_SE_number(2), col_out.data(), 1, 7);
  EXPECT_EQ(col_out, (std::vector<float>{1, 1, 1, 1, 2, 2, 2}));
  float one = 2.5f, one_out = 0.0f;
  MM_imdilate(&one, MM_SE_number(30), &one_out, 1, 1);
  EXPECT_EQ(one_out, 2.5f);
}

TEST(Complement, NegatesEverySampleBitForBit) {
  std::vector<float> plane = {0.0f, -0.0f, 1.5f, -3.25f, 1e30f};
  std::vector<float> out(plane.size());
  MM_imcomplement(plane.data(), out.data(), 5, 1);
  EXPECT_TRUE(std::signbit(out[0]));
  EXPECT_FALSE(std::signbit(out[1]));
  EXPECT_EQ(out[3], 3.25f);
  MM_imcomplement(out.data(), out.data(), 5, 1);
  EXPECT_EQ(std::memcmp(out.data(), plane.data(), plane.size() * sizeof(float)), 0);
}

TEST(Reconstruction, MatchesTheLiteralLoopOnRandomMarkers) {
  std::mt19937 rng(11);
  for (const PlaneSize size : kSizes) {
    for (bool plateaus : {false, true}) {
      const std::vector<float> mask = random_plane(rng, size.w, size.h, plateaus);
      std::vector<float> marker(mask.size());
      // A marker below the mask: an erosion, or the mask lowered in places.
      MM_imerode(mask.data(), MM_SE_number(4), marker.data(), size.w, size.h);
      for (size_t i = 0; i < marker.size(); i += 5) marker[i] = mask[i];
      std::vector<float> fast = marker, plain = marker;
      MM_imreconstruct4_2(fast.data(), mask.data(), size.w, size.h);
      reference::reconstruct(plain.data(), mask.data(), size.w, size.h);
      size_t at = 0;
      EXPECT_TRUE(reference::same_values(fast.data(), plain.data(), fast.size(), &at))
          << size.w << "x" << size.h << " at " << at;
    }
  }
}

TEST(Reconstruction, DiagonalContactOnePixelAndEqualMarker) {
  // Two plateaus touching only at a corner; the seed fills both.
  std::vector<float> mask = {5, 5, 0, 0,  //
                             5, 5, 0, 0,  //
                             0, 0, 5, 5,  //
                             0, 0, 5, 5};
  std::vector<float> marker(16, 0.0f);
  marker[0] = 5;
  MM_imreconstruct4_2(marker.data(), mask.data(), 4, 4);
  EXPECT_EQ(marker, mask);
  float j = 3.0f, im = 2.0f;
  MM_imreconstruct4_2(&j, &im, 1, 1);
  EXPECT_EQ(j, 2.0f);
  std::vector<float> same = mask;
  MM_imreconstruct4_2(same.data(), mask.data(), 4, 4);
  EXPECT_EQ(same, mask);
}

TEST(Reconstruction, StopsAfterTwentyIterationsInALongSerpentine) {
  // A one-pixel corridor winding up and down through 60 columns: every
  // iteration carries the seed round only a few bends.
  const int w = 121, h = 9;
  std::vector<float> mask(size_t(w) * h, 0.0f);
  for (int x = 0; x < w; x += 2) {
    for (int y = 1; y < h - 1; ++y) mask[y * w + x] = 1.0f;
    if (x + 1 < w) mask[((x / 2) % 2 == 0 ? h - 2 : 1) * w + x + 1] = 1.0f;
  }
  std::vector<float> marker(mask.size(), 0.0f);
  marker[1 * w + 0] = 1.0f;
  std::vector<float> fast = marker, plain = marker;
  MM_imreconstruct4_2(fast.data(), mask.data(), w, h);
  reference::reconstruct(plain.data(), mask.data(), w, h);
  EXPECT_TRUE(reference::same_values(fast.data(), plain.data(), fast.size()));
  EXPECT_EQ(fast[(h - 2) * w + (w - 1)], 0.0f);  // the far end is not reached
  EXPECT_EQ(fast[(h - 2) * w + 0], 1.0f);
}

}  // namespace
