/*
 * test_kernels.cpp - the watershed plug-in's exported kernels, computeRCMG
 * and CA_Watershed, against the literal reference versions on random,
 * tie-heavy and structured inputs, and on the worked examples; plus the
 * root property of the labels checked directly from the relief.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "reference_kernels.h"
#include "tests/support/test_support.h"

namespace {

using quindor::test::PluginLibrary;
using RcmgFn = void (*)(const double *, guint8 *, guint32, guint32, guint32);
using WatershedFn = void (*)(const unsigned char *, int *, int, int);

// Calls two kernels exported by the watershed library on made-up inputs and holds each result
// against the reference code, a hand-worked answer or a property of the relief. The fixture looks
// up both symbols for every test, and its gradient and labels helpers wrap the raw pointer calls
// so that tests compare vectors; reference_gradient and reference_labels do the same for the other
// side. Gradient inputs carry a one-pixel border around each band, watershed inputs are bare w x h
// reliefs. Random data comes from fixed seeds, so a failure repeats.
class Kernels : public ::testing::Test {
 protected:
  // Members initialise in declaration order and the two pointers below are looked up through
  // library, so it has to stay first.
  PluginLibrary library{"watershed"};
  RcmgFn rcmg = library.fn<RcmgFn>("computeRCMG");
  WatershedFn watershed = library.fn<WatershedFn>("CA_Watershed");

  std::vector<uint8_t> gradient(const std::vector<double> &padded, guint32 w, guint32 h,
                                guint32 bands) {
    // A pixel the kernel leaves unwritten keeps the filler 171 and stands out against the
    // reference instead of passing as a plausible 0.
    std::vector<uint8_t> bytes(size_t(w) * h, 0xAB);
    rcmg(padded.data(), bytes.data(), w, h, bands);
    return bytes;
  }
  std::vector<int32_t> labels(const std::vector<uint8_t> &relief, int w, int h) {
    // Labels are pixel indices from 0 up, so an entry the kernel skips keeps an impossible -7 and
    // fails the comparison.
    std::vector<int32_t> out(size_t(w) * h, -7);
    watershed(relief.data(), out.data(), w, h);
    return out;
  }
};

std::vector<uint8_t> reference_gradient(const std::vector<double> &padded, guint32 w, guint32 h,
                                        guint32 bands) {
  std::vector<uint8_t> bytes(size_t(w) * h);
  quindor::reference::rcmg(padded.data(), bytes.data(), w, h, bands);
  return bytes;
}

std::vector<int32_t> reference_labels(const std::vector<uint8_t> &relief, int w, int h) {
  std::vector<int32_t> out(size_t(w) * h);
  quindor::reference::ca_watershed(relief.data(), out.data(), w, h);
  return out;
}

// ---- gradient ----

// A whole padded cube, border included, of random samples drawn by `draw`.
template <class Draw>
std::vector<double> random_padded(guint32 w, guint32 h, guint32 bands, std::mt19937_64 &rng,
                                  Draw draw) {
  // Each band is a plane of (w + 2) x (h + 2) samples: 7 x 3 with 5 bands needs 9 * 5 * 5 = 225.
  // The border is random too, so a kernel that took it for zeros would differ from the reference.
  std::vector<double> padded(size_t(w + 2) * (h + 2) * bands);
  for (double &v : padded) v = draw(rng);
  return padded;
}

TEST_F(Kernels, GradientMatchesReferenceOnRandomCubes) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> continuous(-3.0, 7.0);
  std::uniform_int_distribution<int> levels(0, 2);  // many equal distances: tie rules matter
  const struct {
    guint32 w, h, bands;
  } sizes[] = {{1, 1, 3}, {1, 6, 2}, {6, 1, 2}, {2, 2, 1}, {7, 3, 5}, {13, 11, 17}, {40, 25, 4}};
  for (const auto &s : sizes) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.bands << " kind " << kind);
      const std::vector<double> padded =
          kind == 0 ? random_padded(s.w, s.h, s.bands, rng, [&](auto &g) { return continuous(g); })
                    : random_padded(s.w, s.h, s.bands, rng,
                                    [&](auto &g) { return 0.5 * levels(g); });
      EXPECT_EQ(gradient(padded, s.w, s.h, s.bands), reference_gradient(padded, s.w, s.h, s.bands));
    }
  }
}

TEST_F(Kernels, GradientStretchesMinimumToZeroAndMaximumTo255) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<double> padded =
      quindor::reference::pad_bands(random_padded(30, 20, 3, rng, [&](auto &g) { return unit(g); }),
                                    30, 20, 3);
  const std::vector<uint8_t> bytes = gradient(padded, 30, 20, 3);
  EXPECT_EQ(*std::min_element(bytes.begin(), bytes.end()), 0);
  EXPECT_EQ(*std::max_element(bytes.begin(), bytes.end()), 255);
}

// One pixel's 3 x 3 window in a single band, given row by row.
double window_gradient(const std::vector<double> &window) {
  // A 1 x 1 image with its border is exactly the nine values of the window. The unscaled gradient
  // is used because the stretch sends a lone pixel to 0 whatever its value.
  return quindor::reference::rcmg_unscaled(window.data(), 1, 1, 1)[0];
}

TEST(ReferenceGradient, WorkedWindows) {
  const double h = 0.75;
  EXPECT_EQ(window_gradient({h, h, h, h, h, h, h, h, h}), 0.0);  // flat
  EXPECT_EQ(window_gradient({0, 0, 0, 0, 4, 0, 0, 0, 0}), 0.0);  // bright centre
  EXPECT_EQ(window_gradient({0, 0, 0, 0, 0, 0, 0, 0, 9}), 0.0);  // one outlier neighbour
  // Dropping one 0 and one 0.75 as the farthest pair leaves two zeros and five 0.75s, so a real
  // edge survives the rejection.
  EXPECT_EQ(window_gradient({0, h, h, 0, h, h, 0, h, h}), h);    // vertical step
  // Two outliers: one is rejected with the farthest pair, the other remains.
  EXPECT_EQ(window_gradient({0, 0, 0, 0, 0, 0, 0, 1, 3}), 1.0);
}

TEST_F(Kernels, ConstantImageHasItsFrameAt255AndItsInsideAt0) {
  const guint32 w = 6, h = 5;
  const std::vector<double> padded =
      quindor::reference::pad_bands(std::vector<double>(w * h * 2, 0.4), w, h, 2);
  const std::vector<uint8_t> bytes = gradient(padded, w, h, 2);
  for (guint32 y = 0; y < h; ++y)
    for (guint32 x = 0; x < w; ++x) {
      // A frame pixel's window takes in 3 border zeros, or 5 at a corner. Dropping one zero and
      // one 0.4 still leaves both values, so all frame pixels share the same, highest gradient,
      // while the windows of the inner 4 x 3 pixels hold only 0.4.
      const bool frame = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      EXPECT_EQ(bytes[y * w + x], frame ? 255 : 0) << x << "," << y;
    }
}

TEST_F(Kernels, AllZeroAndSinglePixelImagesGiveZero) {
  // The sizes include the border: 5 x 4 with 3 bands needs 7 * 6 * 3 samples. The minimum and
  // maximum gradient are equal in both cases, so the stretch has no range to divide by and must
  // answer 0.
  EXPECT_EQ(gradient(std::vector<double>(7 * 6 * 3, 0.0), 5, 4, 3), std::vector<uint8_t>(20, 0));
  EXPECT_EQ(gradient({0, 0, 0, 0, 0.9, 0, 0, 0, 0}, 1, 1, 1), std::vector<uint8_t>{0});
}

// ---- watershed ----

struct WorkedCase {
  const char *name;
  int w, h;
  std::vector<uint8_t> relief;
  // Row-major index of the root each pixel drains to, not a running region number.
  std::vector<int32_t> expected;
};

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

std::vector<WorkedCase> worked_cases() {
  std::vector<uint8_t> corner = filled(9, 2);
  corner[8] = 1;
  std::vector<uint8_t> block = filled(16, 9);
  for (int p : {5, 6, 9, 10}) block[p] = 3;
  // In the steepest case pixel 2 lies between heights 1 and 0 and goes to index 3. Between equal
  // neighbours the right one wins, so in 1 2 1 the middle pixel gets label 2. In 0 5 5 5 1 the
  // middle pixel is two steps from either exit and takes the lower one, label 0; when both exits
  // are 0 the right one wins again, label 4.
  return {
      {"single pixel", 1, 1, {7}, {0}},
      {"constant", 4, 3, filled(12, 5), std::vector<int32_t>(12, 0)},
      {"ramp rows", 4, 3, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}, std::vector<int32_t>(12, 0)},
      {"steepest of two lower", 5, 1, {3, 1, 2, 0, 4}, {1, 1, 3, 3, 3}},
      {"right before left", 3, 1, {1, 2, 1}, {0, 2, 2}},
      {"flat joins lower exit", 5, 1, {0, 5, 5, 5, 1}, {0, 0, 0, 4, 4}},
      {"flat with equal exits", 5, 1, {0, 5, 5, 5, 0}, {0, 0, 4, 4, 4}},
      {"low corner", 3, 3, corner, std::vector<int32_t>(9, 8)},
      {"low block", 4, 4, block, std::vector<int32_t>(16, 5)},
  };
}

TEST_F(Kernels, WatershedWorkedExamples) {
  for (const WorkedCase &c : worked_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(labels(c.relief, c.w, c.h), c.expected);
    EXPECT_EQ(reference_labels(c.relief, c.w, c.h), c.expected);
  }
  int64_t sweeps = 0;
  std::vector<int32_t> one(1);
  quindor::reference::ca_watershed(std::vector<uint8_t>{7}.data(), one.data(), 1, 1, &sweeps);
  EXPECT_EQ(sweeps, 1);
}

// Regional minima found by flooding equal 4-connected levels; the labels
// must name each minimum's first pixel, and nothing else may be a root.
void expect_root_property(const std::vector<uint8_t> &relief, const std::vector<int32_t> &lab,
                          int w, int h) {
  const int n = w * h;
  std::vector<int> component(n, -1);
  std::set<int32_t> roots;
  for (int start = 0; start < n; ++start) {
    if (component[start] >= 0) continue;
    std::vector<int> members{start}, stack{start};
    component[start] = start;
    bool has_lower = false;
    while (!stack.empty()) {
      const int p = stack.back();
      stack.pop_back();
      const int x = p % w, y = p / w;
      const int nbs[4][2] = {{x, y + 1}, {x + 1, y}, {x - 1, y}, {x, y - 1}};
      for (const auto &q : nbs) {
        if (q[0] < 0 || q[0] >= w || q[1] < 0 || q[1] >= h) continue;
        const int qi = q[1] * w + q[0];
        // One lower neighbour anywhere along the flat area is enough: the whole component then
        // drains away and is no minimum.
        if (relief[qi] < relief[p]) has_lower = true;
        if (relief[qi] == relief[p] && component[qi] < 0) {
          component[qi] = start;
          members.push_back(qi);
          stack.push_back(qi);
        }
      }
    }
    if (has_lower) continue;
    roots.insert(start);  // flooding starts at the component's smallest index
    // ASSERT_EQ leaves this helper only; the calling test carries on with its next relief.
    for (const int m : members) ASSERT_EQ(lab[m], start) << "pixel " << m;
  }
  // A minimum whose label is unused and a label that is no root both break the equality. Pixels
  // outside the minima are checked here only for carrying some valid root; which one is left to
  // the reference comparison.
  std::set<int32_t> used(lab.begin(), lab.end());
  EXPECT_EQ(used, roots);
}

TEST_F(Kernels, WatershedMatchesReferenceOnRandomReliefs) {
  std::mt19937_64 rng(3);
  const struct {
    int w, h, top;
  } cases[] = {{1, 9, 3}, {9, 1, 3}, {2, 2, 1}, {17, 13, 1}, {23, 19, 3}, {40, 30, 255},
               {31, 37, 6}, {64, 48, 2}, {400, 300, 5}};  // the last big enough for many threads
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " levels 0.." << c.top);
    std::uniform_int_distribution<int> level(0, c.top);
    std::vector<uint8_t> relief(size_t(c.w) * c.h);
    for (uint8_t &v : relief) v = uint8_t(level(rng));
    const std::vector<int32_t> got = labels(relief, c.w, c.h);
    EXPECT_EQ(got, reference_labels(relief, c.w, c.h));
    expect_root_property(relief, got, c.w, c.h);
  }
}

TEST_F(Kernels, WatershedMatchesReferenceOnStructuredReliefs) {
  const int w = 50, h = 40;
  std::vector<std::vector<uint8_t>> reliefs;
  std::vector<uint8_t> plateau(w * h, 9);  // long drainage across a flat area
  plateau[w * h - 1] = 0;
  reliefs.push_back(plateau);
  std::vector<uint8_t> bowls(w * h);  // several cones, terraced into flats
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d1 = std::abs(x - 10) + std::abs(y - 8), d2 = std::abs(x - 37) + std::abs(y - 30);
      // Dividing by 4 turns each cone into rings four steps wide, so its floor is the diamond at
      // distance 0 to 3. The first cone's root is that diamond's top pixel, (10, 5), index 260.
      bowls[y * w + x] = uint8_t(std::min(d1, d2) / 4);
    }
  reliefs.push_back(bowls);
  std::vector<uint8_t> stripes(w * h);  // alternate flat ridges and valleys
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) stripes[y * w + x] = uint8_t((x / 3) % 2 ? 4 : (y % 7 == 0 ? 1 : 2));
  reliefs.push_back(stripes);
  std::vector<uint8_t> fields(w * h);  // flat cells of four levels, as fields give
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int sx[5] = {4, 45, 20, 30, 8}, sy[5] = {35, 3, 20, 37, 5};
      int best = 0;
      for (int i = 1; i < 5; ++i)
        if (std::abs(x - sx[i]) + std::abs(y - sy[i]) < std::abs(x - sx[best]) + std::abs(y - sy[best]))
          best = i;
      // Seed 4 wraps to level 0 like seed 0. Their cells touch at (4, 17) and (4, 18), so they
      // merge into one flat area.
      fields[y * w + x] = uint8_t(best % 4);
    }
  reliefs.push_back(fields);
  for (const auto &relief : reliefs) {
    const std::vector<int32_t> got = labels(relief, w, h);
    EXPECT_EQ(got, reference_labels(relief, w, h));
    expect_root_property(relief, got, w, h);
  }
}

TEST_F(Kernels, WatershedSegmentsImagesWiderThan32767Pixels) {
  // 32767 is the largest signed 16-bit value, so a column number held in 16 bits would overflow
  // here; pixel indices run up to 79999.
  const int w = 40000, h = 2;
  std::mt19937_64 rng(8);
  std::uniform_int_distribution<int> level(0, 3);
  std::vector<uint8_t> relief(size_t(w) * h);
  for (uint8_t &v : relief) v = uint8_t(level(rng));
  const std::vector<int32_t> got = labels(relief, w, h);
  EXPECT_EQ(got, reference_labels(relief, w, h));
  expect_root_property(relief, got, w, h);
}

}  // namespace
