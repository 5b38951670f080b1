/*
 * RCMG-CPU.cpp - the robust colour morphological gradient.
 *
 * The 36 pairs of a 3 x 3 window only ever join positions that are one of
 * 12 displacements apart, and the windows of neighbouring pixels share
 * those pairs.  So instead of 36 band loops per pixel we build, once per
 * padded row, the 12 planes of squared distances between every sample and
 * its partner at each displacement, summing band after band in increasing
 * order.  A pixel's 36 distances are then read from those planes: each sum
 * is formed by the same additions in the same order as a per-pair loop
 * would form it (d * d does not depend on the sign of d), so the bytes are
 * identical, while the inner loop runs over contiguous columns and
 * vectorises.  Three plane rows are kept in a ring, since a window spans
 * three padded rows.
 */
#include "RCMG-CPU.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace quindor::watershed {

namespace {

struct Position {
  int dx, dy;
};

// First positions of the pairs, and the raster order of the second ones.
constexpr Position kFirstOrder[9] = {{0, 0},  {1, 0},  {-1, 0}, {0, -1}, {0, 1},
                                     {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
constexpr Position kRasterOrder[9] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {0, 0},
                                      {1, 0},   {-1, 1}, {0, 1},  {1, 1}};

constexpr bool same(Position a, Position b) { return a.dx == b.dx && a.dy == b.dy; }

struct PairTable {
  PairPositions pairs[kPairs] = {};
  constexpr PairTable() {
    int k = 0;
    for (int f = 0; f < 9; ++f) {
      for (const Position &second : kRasterOrder) {
        bool used = false;
        for (int g = 0; g <= f; ++g) used = used || same(kFirstOrder[g], second);
        if (used) continue;
        pairs[k++] = {kFirstOrder[f].dx, kFirstOrder[f].dy, second.dx, second.dy};
      }
    }
  }
};
constexpr PairTable kPairTable;

constexpr int kPlanes = 12;

// Where each pair's squared distance is found: in which displacement plane,
// at which window position (the one of the two that comes first in memory).
struct PairSource {
  int plane;
  int base_dx, base_dy;
};

struct PlaneLayout {
  Position displacement[kPlanes] = {};
  PairSource source[kPairs] = {};
  // Pairs kept once pair r is rejected: those sharing no position with it.
  uint64_t kept[kPairs] = {};
  int planes = 0;

  PlaneLayout() {
    for (int k = 0; k < kPairs; ++k) {
      const PairPositions &p = kPairTable.pairs[k];
      Position a{p.first_dx, p.first_dy}, b{p.second_dx, p.second_dy};
      if (b.dy < a.dy || (b.dy == a.dy && b.dx < a.dx)) std::swap(a, b);
      const Position v{b.dx - a.dx, b.dy - a.dy};
      int plane = 0;
      while (plane < planes && !same(displacement[plane], v)) ++plane;
      if (plane == planes) displacement[planes++] = v;
      source[k] = {plane, a.dx, a.dy};
    }
    for (int r = 0; r < kPairs; ++r) {
      const PairPositions &rejected = kPairTable.pairs[r];
      const Position ra{rejected.first_dx, rejected.first_dy};
      const Position rb{rejected.second_dx, rejected.second_dy};
      for (int k = 0; k < kPairs; ++k) {
        const PairPositions &p = kPairTable.pairs[k];
        const Position a{p.first_dx, p.first_dy}, b{p.second_dx, p.second_dy};
        if (!same(a, ra) && !same(a, rb) && !same(b, ra) && !same(b, rb))
          kept[r] |= uint64_t(1) << k;
      }
    }
  }
};

const PlaneLayout &layout() {
  static const PlaneLayout instance;
  return instance;
}

// Squared distances of padded row R to its partners, all bands summed in order.
void fill_plane_row(const double *in, size_t R, size_t padded_width, size_t padded_height,
                    size_t bands, const PlaneLayout &planes, double *row_planes) {
  const size_t B = padded_width;
  std::memset(row_planes, 0, sizeof(double) * kPlanes * B);
  const size_t plane_size = padded_width * padded_height;
  for (size_t b = 0; b < bands; ++b) {
    const double *band = in + b * plane_size;
    for (int p = 0; p < planes.planes; ++p) {
      const Position v = planes.displacement[p];
      if (R + size_t(v.dy) >= padded_height) continue;  // no window pairs this row there
      const double *__restrict here = band + R * B;
      const double *__restrict there = band + (R + size_t(v.dy)) * B + v.dx;
      double *__restrict sums = row_planes + size_t(p) * B;
      const size_t begin = v.dx < 0 ? size_t(-v.dx) : 0;
      const size_t end = v.dx > 0 ? B - size_t(v.dx) : B;
      for (size_t c = begin; c < end; ++c) {
        const double d = here[c] - there[c];
        sums[c] += d * d;
      }
    }
  }
}

}  // namespace

const PairPositions *rcmg_pair_table() { return kPairTable.pairs; }

bool compute_rcmg(const double *in, uint8_t *result, size_t width, size_t height, size_t bands) {
  if (width == 0 || height == 0) return true;
  const PlaneLayout &planes = layout();
  const size_t B = width + 2, padded_height = height + 2;
  std::vector<double> out, ring;
  try {
    out.assign(width * height, 0.0);
    ring.assign(3 * size_t(kPlanes) * B, 0.0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  auto ring_row = [&](size_t R) { return ring.data() + (R % 3) * size_t(kPlanes) * B; };

  fill_plane_row(in, 0, B, padded_height, bands, planes, ring_row(0));
  fill_plane_row(in, 1, B, padded_height, bands, planes, ring_row(1));
  for (size_t row = 0; row < height; ++row) {
    fill_plane_row(in, row + 2, B, padded_height, bands, planes, ring_row(row + 2));
    const double *window_rows[3] = {ring_row(row), ring_row(row + 1), ring_row(row + 2)};
    const double *sources[kPairs];
    for (int k = 0; k < kPairs; ++k) {
      const PairSource &s = planes.source[k];
      sources[k] = window_rows[s.base_dy + 1] + size_t(s.plane) * B + 1 + s.base_dx;
    }
    for (size_t col = 0; col < width; ++col) {
      double distance[kPairs];
      for (int k = 0; k < kPairs; ++k) distance[k] = sources[k][col];
      double cmg = 0.0;
      for (int k = 0; k < kPairs; ++k)
        if (!(cmg > distance[k])) cmg = distance[k];
      int rejected = 0;
      for (int k = 0; k < kPairs; ++k)
        if (distance[k] == cmg) rejected = k;
      const uint64_t kept = planes.kept[rejected];
      double robust = 0.0;
      for (int k = 0; k < kPairs; ++k)
        if (((kept >> k) & 1) && !(robust > distance[k])) robust = distance[k];
      out[row * width + col] = std::sqrt(robust);
    }
  }

  double min_value = DBL_MAX, max_value = 0.0;
  for (const double value : out) {
    if (value < min_value) min_value = value;
    if (value > max_value) max_value = value;
  }
  const int from_value = 0, to_value = 255;
  const size_t pixels = width * height;
  if (max_value == min_value) {
    std::memset(result, 0, pixels);
    return true;
  }
  for (size_t i = 0; i < pixels; ++i) {
    const double level =
        std::floor((to_value - from_value) * (out[i] - min_value) / (max_value - min_value) +
                   from_value + 0.5);
    // Finite gradients always land in 0..255; anything else (NaN input) is 0.
    result[i] = level >= 1.0 ? (level <= 255.0 ? uint8_t(level) : uint8_t(255)) : uint8_t(0);
  }
  return true;
}

}  // namespace quindor::watershed

extern "C" QUINDOR_EXPORT void computeRCMG(const double *in, guint8 *result, guint32 width,
                                           guint32 height, guint32 bands) {
  if (in == nullptr || result == nullptr) return;
  if (!quindor::watershed::compute_rcmg(in, result, width, height, bands))
    std::memset(result, 0, size_t(width) * height);
}
