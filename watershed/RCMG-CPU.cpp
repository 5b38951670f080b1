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
 * the plug-in needs no bordered copy of the cube.  The plug-in's rescale of
 * the image into 0..1 is made here too, each row just before the gradient
 * first reads it (the rows on the edges of the threads' blocks, which two
 * threads read, before any block starts): one pass over the cube fewer,
 * the same values as rescaling first.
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
  // When set, the bands as they lie are rescaled in place (`samples` is
  // then this same array): each image row is rewritten as the host's
  // image_scale_0_1 would, just before its first read, and the gradient is
  // that of the rescaled samples.
  double *rescaled = nullptr;
  double low = 0.0, range = 0.0;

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
  // Rescales image row `row` (0..height - 1) of band `band` in place; the
  // operation per sample is image_scale_0_1's.
  void rescale(size_t band, size_t row) const {
    double *__restrict samples_row = rescaled + (band * height + row) * width;
    const double offset = low, divisor = range;
    if (divisor == 0) {
      std::fill(samples_row, samples_row + width, 0.0);
      return;
    }
    for (size_t column = 0; column < width; ++column)
      samples_row[column] = (samples_row[column] - offset) / divisor;
  }
  // Rescales image row `row` of every band.
  void rescale_all_bands(size_t row, size_t bands) const {
    for (size_t band = 0; band < bands; ++band) rescale(band, row);
  }
};

// Squared distances of padded row `row` to its partners (up to two rows
// below, but not past padded row `last_row`: the windows being computed
// reach no further), all bands summed in order.  `zeros` holds a padded row
// of zeros.  When `rescale_below` is set, the image row two padded rows
// down is rescaled band by band just before it is read.  The columns whose
// two samples both lie inside the band run straight from the samples; the
// one or two border columns at each end go through at().  Either way each
// difference is taken between the same two values.
void fill_plane_row(const BandRows &rows, size_t row, size_t last_row, bool rescale_below,
                    size_t bands, const PlaneLayout &planes, double *row_planes,
                    const double *zeros) {
  const size_t padded_width = rows.padded_width();
  const ptrdiff_t width = ptrdiff_t(rows.width);
  std::memset(row_planes, 0, sizeof(double) * kPlanes * padded_width);
  for (size_t band = 0; band < bands; ++band) {
    // Padded row row + 2 is image row row + 1.
    if (rescale_below) rows.rescale(band, row + 1);
    const double *band_rows[3] = {nullptr, nullptr, nullptr};
    for (size_t dy = 0; dy < 3 && row + dy <= last_row; ++dy)
      band_rows[dy] = rows.row(band, row + dy, zeros);
    for (int plane = 0; plane < planes.planes; ++plane) {
      const Position step = planes.displacement[plane];
      if (row + size_t(step.dy) > last_row) continue;  // no window needs these pairs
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

// The unscaled gradient of output rows first..last-1 into `gradient`, which
// starts at row `first`; `ring` holds three rows of planes and a row of zeros.
// When the samples are rescaled on the way, the block rescales its own image
// rows except its first and last, which its neighbours read too and which
// must therefore be rescaled before any block starts.
void gradient_rows(const BandRows &rows, size_t bands, size_t first, size_t last,
                   double *gradient, double *ring) {
  const PlaneLayout &planes = layout();
  const size_t padded_width = rows.padded_width(), width = rows.width;
  // The windows of output rows first..last-1 span padded rows first..last+1.
  const size_t last_row = last + 1;
  double *zeros = ring + 3 * size_t(kPlanes) * padded_width;
  std::memset(zeros, 0, padded_width * sizeof(double));
  auto ring_row = [&](size_t row) { return ring + (row % 3) * size_t(kPlanes) * padded_width; };
  // Padded row `row` brings image row row + 1 in as its lowest row.
  auto fill = [&](size_t row) {
    const bool rescale_below = rows.rescaled != nullptr && row + 1 > first && row + 2 < last;
    fill_plane_row(rows, row, last_row, rescale_below, bands, planes, ring_row(row), zeros);
  };
  fill(first);
  fill(first + 1);
  for (size_t row = first; row < last; ++row) {
    fill(row + 2);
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
      gradient[(row - first) * width + col] = std::sqrt(robust);
    }
  }
}

// Lowers *low and raises *high to the extremes of `count` gradient values;
// the extremes are exact, so runs join in any order.
void range_of(const double *gradient, size_t count, double *low, double *high) {
  double lowest = *low, highest = *high;
  for (size_t i = 0; i < count; ++i) {
    if (gradient[i] < lowest) lowest = gradient[i];
    if (gradient[i] > highest) highest = gradient[i];
  }
  *low = lowest;
  *high = highest;
}

// `count` gradient values stretched onto 0..255 by the image's range low..high.
void stretch_run(const double *gradient, size_t count, double low, double high,
                 uint8_t *result) {
  const int from_value = 0, to_value = 255;
  if (high == low) {
    std::memset(result, 0, count);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const double level =
        std::floor((to_value - from_value) * (gradient[i] - low) / (high - low) + from_value + 0.5);
    // Finite gradients always land in 0..255; anything else (NaN input) is 0.
    result[i] = level >= 1.0 ? (level <= 255.0 ? uint8_t(level) : uint8_t(255)) : uint8_t(0);
  }
}

// The doubles of gradient_rows' ring for rows of `padded_width`.
size_t ring_size(size_t padded_width) { return (3 * size_t(kPlanes) + 1) * padded_width; }

// Rows are shared out among the OpenMP threads in blocks; every pixel's
// value is formed the same way whichever block it falls in, and the
// stretch's minimum and maximum are exact, so the bytes do not depend on the
// thread count.
bool rcmg(const BandRows &rows, uint8_t *result, size_t bands) {
  const size_t width = rows.width, height = rows.height;
  if (width == 0 || height == 0) return true;
  const size_t padded_width = rows.padded_width(), pixels = width * height;
  const size_t threads = size_t(omp_get_max_threads() > 0 ? omp_get_max_threads() : 1);
  // A block computes the plane rows of its windows, which reach one row
  // above and below it, so one block per thread (at least 8 rows) keeps that
  // share and the imbalance smallest; it also keeps the rows rescaled ahead
  // (two per block) few.
  const size_t block_rows = std::max<size_t>(8, (height + threads - 1) / threads);
  const size_t blocks = (height + block_rows - 1) / block_rows;
  const size_t ring_doubles = ring_size(padded_width);
  // All memory is had before the samples are touched, so a failure leaves
  // them as they were.
  double *gradient = static_cast<double *>(std::malloc(pixels * sizeof(double)));
  double *rings = static_cast<double *>(std::malloc(threads * ring_doubles * sizeof(double)));
  if (gradient == nullptr || rings == nullptr) {
    std::free(gradient);
    std::free(rings);
    return false;
  }
  // Each thread takes one run of blocks (its rows of the gradient lie
  // together, so no two threads fault in the same fresh pages) with a ring
  // of its own.
  double min_value = DBL_MAX, max_value = 0.0;
#pragma omp parallel num_threads(int(threads))
  {
    double *ring = rings + size_t(omp_get_thread_num()) * ring_doubles;
    if (rows.rescaled != nullptr) {
      // The rows on the blocks' edges first (the loop ends in a barrier);
      // the blocks rescale the rest as they go.
#pragma omp for schedule(static)
      for (size_t block = 0; block < blocks; ++block) {
        const size_t first = block * block_rows, last = std::min(height, first + block_rows);
        rows.rescale_all_bands(first, bands);
        if (last - 1 > first) rows.rescale_all_bands(last - 1, bands);
      }
    }
    // Each block's range is taken while its gradient rows are still in the
    // cache; the ranges are joined, then the rows stretched.
    double lowest = DBL_MAX, highest = 0.0;
#pragma omp for schedule(static) nowait
    for (size_t block = 0; block < blocks; ++block) {
      const size_t first = block * block_rows, last = std::min(height, first + block_rows);
      double *block_gradient = gradient + first * width;
      gradient_rows(rows, bands, first, last, block_gradient, ring);
      range_of(block_gradient, (last - first) * width, &lowest, &highest);
    }
#pragma omp critical(quindor_rcmg_range)
    {
      if (lowest < min_value) min_value = lowest;
      if (highest > max_value) max_value = highest;
    }
#pragma omp barrier
#pragma omp for schedule(static)
    for (size_t block = 0; block < blocks; ++block) {
      const size_t first = block * block_rows * width;
      stretch_run(gradient + first, std::min(pixels, first + block_rows * width) - first,
                  min_value, max_value, result + first);
    }
  }
  std::free(rings);
  std::free(gradient);
  return true;
}

}  // namespace

const PairPositions *rcmg_pair_table() { return kPairTable.pairs; }

void gradient_range(const double *gradient, size_t count, double *low, double *high) {
#pragma omp parallel
  {
    double lowest = DBL_MAX, highest = 0.0;
    const size_t t = size_t(omp_get_thread_num()), n = size_t(omp_get_num_threads());
    const size_t first = count * t / n, last = count * (t + 1) / n;
    range_of(gradient + first, last - first, &lowest, &highest);
#pragma omp critical(quindor_rcmg_range)
    {
      if (lowest < *low) *low = lowest;
      if (highest > *high) *high = highest;
    }
  }
}

void stretch_gradient(const double *gradient, size_t count, double low, double high,
                      uint8_t *result) {
#pragma omp parallel
  {
    const size_t t = size_t(omp_get_thread_num()), n = size_t(omp_get_num_threads());
    const size_t first = count * t / n, last = count * (t + 1) / n;
    stretch_run(gradient + first, last - first, low, high, result + first);
  }
}

bool rcmg_rows(const double *samples, size_t width, size_t height, size_t bands, size_t first,
               size_t last, double *gradient) {
  if (width == 0 || first >= last) return true;
  BandRows rows;
  rows.samples = samples;
  rows.width = width;
  rows.height = height;
  double *ring = static_cast<double *>(std::malloc(ring_size(rows.padded_width()) * sizeof(double)));
  if (ring == nullptr) return false;
  gradient_rows(rows, bands, first, last, gradient, ring);
  std::free(ring);
  return true;
}

bool compute_rcmg(const double *in, uint8_t *result, size_t width, size_t height, size_t bands) {
  BandRows rows;
  rows.samples = in;
  rows.bordered = true;
  rows.width = width;
  rows.height = height;
  return rcmg(rows, result, bands);
}

bool rescale_and_compute_rcmg(double *samples, double low, double high, uint8_t *result,
                              size_t width, size_t height, size_t bands) {
  BandRows rows;
  rows.samples = samples;
  rows.width = width;
  rows.height = height;
  rows.rescaled = samples;
  rows.low = low;
  rows.range = high - low;
  return rcmg(rows, result, bands);
}

}  // namespace quindor::watershed

extern "C" QUINDOR_EXPORT void computeRCMG(const double *in, guint8 *result, guint32 width,
                                           guint32 height, guint32 bands) {
  if (in == nullptr || result == nullptr) return;
  const quindor::frame::OpenMpRun openmp;
  if (!quindor::watershed::compute_rcmg(in, result, width, height, bands))
    std::memset(result, 0, size_t(width) * height);
}
