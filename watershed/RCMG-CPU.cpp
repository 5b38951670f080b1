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
 * three padded rows.  Blocks of rows go to the OpenMP threads, each with its
 * own ring.  The bands can be read bordered (computeRCMG's layout) or as
 * they lie in the image, the zero border then being made up row by row, so
 * the plug-in needs no bordered copy of the cube.
 */
#include "RCMG-CPU.h"

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "openmp_run.h"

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
    int pair = 0;
    for (int first = 0; first < 9; ++first) {
      for (const Position &second : kRasterOrder) {
        bool used = false;
        for (int earlier = 0; earlier <= first; ++earlier)
          used = used || same(kFirstOrder[earlier], second);
        if (used) continue;
        pairs[pair++] = {kFirstOrder[first].dx, kFirstOrder[first].dy, second.dx, second.dy};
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
      Position earlier{p.first_dx, p.first_dy}, later{p.second_dx, p.second_dy};
      if (later.dy < earlier.dy || (later.dy == earlier.dy && later.dx < earlier.dx))
        std::swap(earlier, later);
      const Position step{later.dx - earlier.dx, later.dy - earlier.dy};
      int plane = 0;
      while (plane < planes && !same(displacement[plane], step)) ++plane;
      if (plane == planes) displacement[planes++] = step;
      source[k] = {plane, earlier.dx, earlier.dy};
    }
    for (int rejected_pair = 0; rejected_pair < kPairs; ++rejected_pair) {
      const PairPositions &rejected = kPairTable.pairs[rejected_pair];
      const Position rejected_first{rejected.first_dx, rejected.first_dy};
      const Position rejected_second{rejected.second_dx, rejected.second_dy};
      for (int k = 0; k < kPairs; ++k) {
        const PairPositions &p = kPairTable.pairs[k];
        const Position first{p.first_dx, p.first_dy}, second{p.second_dx, p.second_dy};
        if (!same(first, rejected_first) && !same(first, rejected_second) &&
            !same(second, rejected_first) && !same(second, rejected_second))
          kept[rejected_pair] |= uint64_t(1) << k;
      }
    }
  }
};

const PlaneLayout &layout() {
  static const PlaneLayout instance;
  return instance;
}

// Where the padded rows of the bands come from: the bordered planes of
// computeRCMG, or the bands as they lie, read where they are (no copy), the
// zero border made up: a border row is a row of zeros, and a border column
// is read as 0.
struct BandRows {
  const double *samples = nullptr;
  bool bordered = false;
  size_t width = 0, height = 0;

  size_t padded_width() const { return width + 2; }
  // Padded row `row` (0..height + 1) of band `band`, as a pointer to its
  // padded column 1; `zeros` holds width + 2 zeros.
  const double *row(size_t band, size_t row, const double *zeros) const {
    if (bordered) return samples + (band * (height + 2) + row) * (width + 2) + 1;
    if (row == 0 || row == height + 1) return zeros + 1;
    return samples + (band * height + row - 1) * width;
  }
  // Padded column `column` of a row from row(): a border column of the
  // bands as they lie is 0.
  double at(const double *padded_row, size_t column) const {
    if (!bordered && (column == 0 || column == width + 1)) return 0.0;
    return padded_row[ptrdiff_t(column) - 1];
  }
};

// Squared distances of padded row `row` to its partners (up to two rows
// below), all bands summed in order.  `zeros` holds a padded row of zeros.
// The columns whose two samples both lie inside the band run straight from
// the samples; the one or two border columns at each end go through at().
// Either way each difference is taken between the same two values.
void fill_plane_row(const BandRows &rows, size_t row, size_t bands, const PlaneLayout &planes,
                    double *row_planes, const double *zeros) {
  const size_t padded_width = rows.padded_width(), padded_height = rows.height + 2;
  const ptrdiff_t width = ptrdiff_t(rows.width);
  std::memset(row_planes, 0, sizeof(double) * kPlanes * padded_width);
  for (size_t band = 0; band < bands; ++band) {
    const double *band_rows[3] = {nullptr, nullptr, nullptr};
    for (size_t dy = 0; dy < 3 && row + dy < padded_height; ++dy)
      band_rows[dy] = rows.row(band, row + dy, zeros);
    for (int plane = 0; plane < planes.planes; ++plane) {
      const Position step = planes.displacement[plane];
      if (row + size_t(step.dy) >= padded_height) continue;  // no window pairs this row there
      const double *here_row = band_rows[0], *there_row = band_rows[step.dy];
      double *__restrict sums = row_planes + size_t(plane) * padded_width;
      const ptrdiff_t dx = step.dx;
      const ptrdiff_t begin = dx < 0 ? -dx : 0;
      const ptrdiff_t end = dx > 0 ? ptrdiff_t(padded_width) - dx : ptrdiff_t(padded_width);
      // Inside: column and column + dx both in 1..width.
      const ptrdiff_t low = std::max<ptrdiff_t>(1, 1 - dx);
      const ptrdiff_t high = std::max(low, std::min<ptrdiff_t>(width + 1, width + 1 - dx));
      auto border = [&](ptrdiff_t column) {
        const double difference =
            rows.at(here_row, size_t(column)) - rows.at(there_row, size_t(column + dx));
        sums[column] += difference * difference;
      };
      for (ptrdiff_t column = begin; column < std::min(low, end); ++column) border(column);
      const double *__restrict here = here_row;
      const double *__restrict there = there_row;
      for (ptrdiff_t column = low; column < high; ++column) {
        const double difference = here[column - 1] - there[column - 1 + dx];
        sums[column] += difference * difference;
      }
      for (ptrdiff_t column = std::max(high, begin); column < end; ++column) border(column);
    }
  }
}

// The unscaled gradient of output rows first..last-1 into `gradient`; `ring`
// holds three rows of planes and a row of zeros.
void gradient_rows(const BandRows &rows, size_t bands, size_t first, size_t last,
                   double *gradient, double *ring) {
  const PlaneLayout &planes = layout();
  const size_t padded_width = rows.padded_width(), width = rows.width;
  double *zeros = ring + 3 * size_t(kPlanes) * padded_width;
  std::memset(zeros, 0, padded_width * sizeof(double));
  auto ring_row = [&](size_t row) { return ring + (row % 3) * size_t(kPlanes) * padded_width; };
  fill_plane_row(rows, first, bands, planes, ring_row(first), zeros);
  fill_plane_row(rows, first + 1, bands, planes, ring_row(first + 1), zeros);
  for (size_t row = first; row < last; ++row) {
    fill_plane_row(rows, row + 2, bands, planes, ring_row(row + 2), zeros);
    const double *window_rows[3] = {ring_row(row), ring_row(row + 1), ring_row(row + 2)};
    const double *sources[kPairs];
    for (int k = 0; k < kPairs; ++k) {
      const PairSource &source = planes.source[k];
      sources[k] = window_rows[source.base_dy + 1] + size_t(source.plane) * padded_width + 1 +
                   source.base_dx;
    }
    for (size_t col = 0; col < width; ++col) {
      double distance[kPairs];
      for (int k = 0; k < kPairs; ++k) distance[k] = sources[k][col];
      double largest = 0.0;
      for (int k = 0; k < kPairs; ++k)
        if (!(largest > distance[k])) largest = distance[k];
      int rejected = 0;
      for (int k = 0; k < kPairs; ++k)
        if (distance[k] == largest) rejected = k;
      const uint64_t kept = planes.kept[rejected];
      double robust = 0.0;
      for (int k = 0; k < kPairs; ++k)
        if (((kept >> k) & 1) && !(robust > distance[k])) robust = distance[k];
      gradient[row * width + col] = std::sqrt(robust);
    }
  }
}

// Rows are shared out among the OpenMP threads in blocks; every pixel's
// value is formed the same way whichever block it falls in, and the
// stretch's minimum and maximum are exact, so the bytes do not depend on the
// thread count.
bool rcmg(const BandRows &rows, uint8_t *result, size_t bands) {
  const size_t width = rows.width, height = rows.height;
  if (width == 0 || height == 0) return true;
  const size_t padded_width = rows.padded_width(), pixels = width * height;
  const size_t threads = size_t(omp_get_max_threads() > 0 ? omp_get_max_threads() : 1);
  // Each block makes two plane rows more than it writes, so one block per
  // thread (at least 8 rows) keeps that share and the imbalance smallest.
  const size_t block_rows = std::max<size_t>(8, (height + threads - 1) / threads);
  const size_t blocks = (height + block_rows - 1) / block_rows;
  const size_t ring_doubles = (3 * size_t(kPlanes) + 1) * padded_width;
  double *gradient = static_cast<double *>(std::malloc(pixels * sizeof(double)));
  if (gradient == nullptr) return false;
  double min_value = DBL_MAX, max_value = 0.0;
  bool complete = true;
  // Each thread takes one run of blocks (its rows of the gradient lie
  // together, so no two threads fault in the same fresh pages) with a ring
  // of its own.
#pragma omp parallel num_threads(int(threads)) reduction(&& : complete)
  {
    double *ring = static_cast<double *>(std::malloc(ring_doubles * sizeof(double)));
    complete = ring != nullptr;
#pragma omp for schedule(static)
    for (size_t block = 0; block < blocks; ++block)
      if (ring)
        gradient_rows(rows, bands, block * block_rows, std::min(height, (block + 1) * block_rows),
                      gradient, ring);
    std::free(ring);
    double low = DBL_MAX, high = 0.0;
#pragma omp for schedule(static) nowait
    for (size_t i = 0; i < pixels; ++i) {
      if (gradient[i] < low) low = gradient[i];
      if (gradient[i] > high) high = gradient[i];
    }
#pragma omp critical(quindor_rcmg_range)
    {
      if (low < min_value) min_value = low;
      if (high > max_value) max_value = high;
    }
  }
  if (!complete) {
    std::free(gradient);
    return false;
  }
  const int from_value = 0, to_value = 255;
  if (max_value == min_value) {
    std::memset(result, 0, pixels);
    std::free(gradient);
    return true;
  }
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < pixels; ++i) {
    const double level =
        std::floor((to_value - from_value) * (gradient[i] - min_value) / (max_value - min_value) +
                   from_value + 0.5);
    // Finite gradients always land in 0..255; anything else (NaN input) is 0.
    result[i] = level >= 1.0 ? (level <= 255.0 ? uint8_t(level) : uint8_t(255)) : uint8_t(0);
  }
  std::free(gradient);
  return true;
}

}  // namespace

const PairPositions *rcmg_pair_table() { return kPairTable.pairs; }

bool compute_rcmg(const double *in, uint8_t *result, size_t width, size_t height, size_t bands) {
  BandRows rows;
  rows.samples = in;
  rows.bordered = true;
  rows.width = width;
  rows.height = height;
  return rcmg(rows, result, bands);
}

bool compute_rcmg_unbordered(const double *samples, uint8_t *result, size_t width, size_t height,
                             size_t bands) {
  BandRows rows;
  rows.samples = samples;
  rows.width = width;
  rows.height = height;
  return rcmg(rows, result, bands);
}

}  // namespace quindor::watershed

extern "C" QUINDOR_EXPORT void computeRCMG(const double *in, guint8 *result, guint32 width,
                                           guint32 height, guint32 bands) {
  if (in == nullptr || result == nullptr) return;
  quindor::frame::keep_openmp_runtime_loaded();
  if (!quindor::watershed::compute_rcmg(in, result, width, height, bands))
    std::memset(result, 0, size_t(width) * height);
}
