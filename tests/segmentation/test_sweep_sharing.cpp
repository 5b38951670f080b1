/*
 * test_sweep_sharing.cpp - the watershed automaton's sweeps shared among
 * threads, against the plain whole-image sweeps, on the reliefs where
 * sharing can go wrong: wide plateaus (hundreds of sweeps, labels crossing
 * many bands), plateaus with specks, and a plateau drained through a long
 * corridor (the work shrinks to a pixel or two per sweep, then grows
 * again, so one thread takes over and hands back).  Each relief runs at
 * 1, 2, 3 and every thread (and crowded, three threads to a core), with
 * bands of one row up, and with the
 * switches to one thread never, always and in between.  Labels and the
 * number of sweeps must both be the reference's.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "watershed/ca_watershed.h"
#include "reference_kernels.h"

namespace {

using quindor::watershed::SweepSharing;

struct Relief {
  std::string name;
  int w, h;
  std::vector<uint8_t> levels;
};

// Piecewise-constant cells around random seeds, each of one of levels
// 0..top: flat minima and flat slopes many rows wide.
Relief cells(int w, int h, int seeds, int top, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> sx(seeds), sy(seeds), level(seeds);
  for (int i = 0; i < seeds; ++i) {
    sx[i] = int(rng() % uint64_t(w));
    sy[i] = int(rng() % uint64_t(h));
    level[i] = int(rng() % uint64_t(top + 1));
  }
  Relief r{"cells " + std::to_string(w) + "x" + std::to_string(h), w, h,
           std::vector<uint8_t>(size_t(w) * h)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int best = 0, nearest = 1 << 30;
      for (int i = 0; i < seeds; ++i) {
        const int d = (x - sx[i]) * (x - sx[i]) + (y - sy[i]) * (y - sy[i]);
        if (d < nearest) nearest = d, best = i;
      }
      r.levels[size_t(y) * w + x] = uint8_t(level[best]);
    }
  return r;
}

// The same with one pixel in fifty raised or lowered by one level.
Relief specked(Relief r, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (uint8_t &v : r.levels)
    if (rng() % 50 == 0) v = uint8_t(rng() % 2 ? v + 1 : (v > 0 ? v - 1 : 1));
  r.name += " specked";
  return r;
}

// A wall of 9 holding a serpentine corridor of 4 (`runs` rows across, at
// most the upper half), whose first pixel is the only low point (0), and a
// plateau of 4 below it that the corridor's far end opens into.
Relief corridor(int w, int h, int runs) {
  Relief r{"corridor", w, h, std::vector<uint8_t>(size_t(w) * h, 9)};
  auto at = [&](int x, int y) -> uint8_t & { return r.levels[size_t(y) * w + x]; };
  int y = 1;
  for (int turn = 0; turn < runs && y < h / 2 - 1; y += 2, ++turn) {
    for (int x = 1; x < w - 1; ++x) at(x, y) = 4;
    at(turn % 2 == 0 ? w - 2 : 1, y + 1) = 4;  // down to the next run
  }
  for (int yy = y; yy < h; ++yy)
    for (int x = 0; x < w; ++x) at(x, yy) = 4;
  at(1, 1) = 0;
  return r;
}

struct Expected {
  std::vector<int32_t> labels;
  int64_t sweeps = 0;
};

Expected reference(const Relief &r) {
  Expected e;
  e.labels.resize(r.levels.size());
  quindor::reference::ca_watershed(r.levels.data(), e.labels.data(), r.w, r.h, &e.sweeps);
  return e;
}

// At 1, 2, 3 and every thread, and (`crowded`) at three times as many
// threads as cores, where threads lose their cores in mid-sweep and the
// others take over their unclaimed bands.
void expect_same_at_thread_counts(const Relief &r, const SweepSharing &sharing,
                                  const std::string &what, bool crowded = false) {
  const Expected want = reference(r);
  const int every = omp_get_max_threads();
  std::vector<int> counts = {1, 2, 3, every};
  if (crowded) counts.push_back(3 * every);
  for (const int threads : counts) {
    SCOPED_TRACE(r.name + ", " + what + ", " + std::to_string(threads) + " threads");
    omp_set_num_threads(threads);
    std::vector<int32_t> got(r.levels.size(), -7);
    int64_t sweeps = 0;
    ASSERT_TRUE(quindor::watershed::ca_watershed(r.levels.data(), got.data(), r.w, r.h, &sweeps,
                                                 sharing));
    omp_set_num_threads(every);
    EXPECT_EQ(sweeps, want.sweeps);
    EXPECT_EQ(got, want.labels);
  }
}

TEST(SweepSharing, PlateausGiveTheReferenceLabelsAndSweepsHoweverShared) {
  const std::vector<Relief> reliefs = {cells(97, 61, 12, 3, 1), specked(cells(97, 61, 12, 3, 2), 3),
                                       cells(40, 130, 6, 1, 4), corridor(48, 60, 100)};
  const struct {
    const char *name;
    SweepSharing sharing;
  } ways[] = {
      {"rows one by one, always the team", {1, 1, 0, 0}},
      {"bands of 3, always the team", {1, 3, 0, 0}},
      {"bands of 2, one thread below 40 pixels to visit", {1, 2, 40, 160}},
      {"bands of 5, one thread below 400", {1, 5, 400, 1600}},
      // The corridor's plateau swings between about 3300 and 9500 pixels to
      // visit, so these hand the sweeps back and forth several times.
      {"bands of 4, one thread below 5000, the team from 8000", {1, 4, 5000, 8000}},
      {"one thread after the first sweep", {1, 8, int64_t(1) << 40, int64_t(1) << 40}},
  };
  for (const Relief &r : reliefs) {
    const Expected want = reference(r);
    ASSERT_GT(want.sweeps, 40) << r.name << ": the relief should take many sweeps";
    for (const auto &way : ways) expect_same_at_thread_counts(r, way.sharing, way.name, true);
  }
}

// The exported defaults on a scene large enough for every thread to get
// bands, with the corridor's drain through a long quiet stretch.
TEST(SweepSharing, DefaultsOnLargePlateaus) {
  expect_same_at_thread_counts(specked(cells(340, 400, 40, 3, 5), 6), SweepSharing{}, "defaults");
  expect_same_at_thread_counts(corridor(340, 400, 3), SweepSharing{}, "defaults");
}

}  // namespace
