/*
 * double_density_dwt.cpp - double-density discrete wavelet transform of
 * every band: per stage one low-pass and two high-pass 6-tap filters, each
 * followed by decimation by 2, along rows and then along columns (nine
 * sub-bands), soft shrinkage of the eight detail sub-bands of every stage,
 * and the transposed filter bank back.  The filters form a tight frame, so
 * without shrinkage the pair gives back its input.
 *
 * Results are bit-for-bit those of the plain transform with every index
 * taken modulo the current size: each sum starts at 0.0 and adds its
 * products in the same order, whatever the order in which the values are
 * made.  For speed a band is streamed through each stage a few rows at a
 * time, so that a thread's data stays in its own cache instead of a band's
 * worth of sub-bands going out to memory: a stage first makes its
 * approximation (low-pass both ways) and hands it to the next stage, which
 * replaces it in place by its reconstruction; then it makes the detail
 * sub-bands row by row, shrinks each row as it is made, and turns them with
 * the reconstruction into output rows while they are in the cache.  Rows
 * are split into even and odd samples once, so the row filters read
 * contiguous memory without a modulo; the three filters share one pass over
 * their input, and column passes run along contiguous rows.  Each stage is
 * built for AVX-512, AVX2 and the baseline and picked at load time: wider
 * registers, the same IEEE operations in the same order (no contraction
 * into fused multiply-adds), so the same bits.  The shrinkage runs eight
 * coefficients at a time without branches.
 *
 * The scratch is sized for omp_get_max_threads() slices, and the bands are
 * shared out among that many threads, each working in the slice of its
 * thread number.  A band's transform is the same whichever thread makes it.
 */
#include "denoising/double_density_dwt.h"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "plugin_frame/openmp_run.h"

namespace quindor {
namespace denoising {

const double kLowPass[6] = {0.14301535070442,  0.51743439976158,  0.63958409200212,
                            0.24429938448107,  -0.07549266151999, -0.0546270030561};
const double kHighPass1[6] = {-0.018503344305,  -0.06694572860103, -0.07389654873135,
                              0.00042268944277, 0.58114390323763,  -0.42222097104302};
const double kHighPass2[6] = {-0.04603639605741, -0.16656124565526, 0.00312998080994,
                              0.67756935957555,  -0.46810169867282, 0.0};

namespace {

using Index = int64_t;

constexpr double kWhole = 4503599627370496.0;  // 2^52: every double from here on is whole

// A row of n (even) samples, of which those from `valid` on are zeros,
// split into its even and its odd samples, each followed by its first two
// again: output xo of a row filter reads even and odd samples xo .. xo+2,
// so the periodic extension needs no modulo and every tap reads
// contiguous memory.  Both halves take n/2 + 2 doubles.
__attribute__((always_inline)) inline void split_row(const double *row, Index valid, Index n,
                                                     double *__restrict even,
                                                     double *__restrict odd) {
  const Index half = n / 2, pairs = valid / 2;
  for (Index i = 0; i < pairs; ++i) {
    even[i] = row[2 * i];
    odd[i] = row[2 * i + 1];
  }
  for (Index i = pairs; i < half; ++i) {
    even[i] = 2 * i < valid ? row[2 * i] : 0.0;
    odd[i] = 0.0;
  }
  for (Index i = 0; i < 2; ++i) {
    even[half + i] = even[i % half];
    odd[half + i] = odd[i % half];
  }
}

// The three row filters on a split row into three rows of n/2 outputs: tap
// k reads sample 2xo + k, that is even xo + k/2 for even k and odd xo + k/2
// for odd k, added in increasing k.
__attribute__((always_inline)) inline void analyse_split_row(const double *even, const double *odd,
                                                             Index half, double *__restrict o0,
                                                             double *__restrict o1,
                                                             double *__restrict o2) {
  const double *__restrict e = even, *__restrict d = odd;
  for (Index xo = 0; xo < half; ++xo) {
    double l = 0.0, a = 0.0, b = 0.0;
    l += kLowPass[0] * e[xo];
    a += kHighPass1[0] * e[xo];
    b += kHighPass2[0] * e[xo];
    l += kLowPass[1] * d[xo];
    a += kHighPass1[1] * d[xo];
    b += kHighPass2[1] * d[xo];
    l += kLowPass[2] * e[xo + 1];
    a += kHighPass1[2] * e[xo + 1];
    b += kHighPass2[2] * e[xo + 1];
    l += kLowPass[3] * d[xo + 1];
    a += kHighPass1[3] * d[xo + 1];
    b += kHighPass2[3] * d[xo + 1];
    l += kLowPass[4] * e[xo + 2];
    a += kHighPass1[4] * e[xo + 2];
    b += kHighPass2[4] * e[xo + 2];
    l += kLowPass[5] * d[xo + 2];
    a += kHighPass1[5] * d[xo + 2];
    b += kHighPass2[5] * d[xo + 2];
    o0[xo] = l;
    o1[xo] = a;
    o2[xo] = b;
  }
}

// The low-pass row filter alone on a split row.
__attribute__((always_inline)) inline void analyse_split_row_low(const double *even,
                                                                 const double *odd, Index half,
                                                                 double *__restrict out) {
  const double *__restrict e = even, *__restrict d = odd;
  for (Index xo = 0; xo < half; ++xo) {
    double l = 0.0;
    l += kLowPass[0] * e[xo];
    l += kLowPass[1] * d[xo];
    l += kLowPass[2] * e[xo + 1];
    l += kLowPass[3] * d[xo + 1];
    l += kLowPass[4] * e[xo + 2];
    l += kLowPass[5] * d[xo + 2];
    out[xo] = l;
  }
}

// One output row of the column filters: six input rows (already taken
// modulo the plane's height) into the low-pass (when WithLow) and the two
// high-pass rows, along contiguous columns so that it vectorises.
template <bool WithLow>
inline void analyse_column_row_body(const double *const *r, Index width, double *__restrict o0,
                                    double *__restrict o1, double *__restrict o2) {
  const double *__restrict r0 = r[0], *__restrict r1 = r[1], *__restrict r2 = r[2],
                           *__restrict r3 = r[3], *__restrict r4 = r[4], *__restrict r5 = r[5];
  for (Index x = 0; x < width; ++x) {
    double l = 0.0, a = 0.0, b = 0.0;
    if (WithLow) l += kLowPass[0] * r0[x];
    a += kHighPass1[0] * r0[x];
    b += kHighPass2[0] * r0[x];
    if (WithLow) l += kLowPass[1] * r1[x];
    a += kHighPass1[1] * r1[x];
    b += kHighPass2[1] * r1[x];
    if (WithLow) l += kLowPass[2] * r2[x];
    a += kHighPass1[2] * r2[x];
    b += kHighPass2[2] * r2[x];
    if (WithLow) l += kLowPass[3] * r3[x];
    a += kHighPass1[3] * r3[x];
    b += kHighPass2[3] * r3[x];
    if (WithLow) l += kLowPass[4] * r4[x];
    a += kHighPass1[4] * r4[x];
    b += kHighPass2[4] * r4[x];
    if (WithLow) l += kLowPass[5] * r5[x];
    a += kHighPass1[5] * r5[x];
    b += kHighPass2[5] * r5[x];
    if (WithLow) o0[x] = l;
    o1[x] = a;
    o2[x] = b;
  }
}

__attribute__((always_inline)) inline void analyse_column_row(const double *const *r, Index width,
                                                              double *o0, double *o1, double *o2) {
  analyse_column_row_body<true>(r, width, o0, o1, o2);
}

__attribute__((always_inline)) inline void analyse_column_row_high(const double *const *r,
                                                                   Index width, double *o1,
                                                                   double *o2) {
  analyse_column_row_body<false>(r, width, nullptr, o1, o2);
}

// The low-pass column filter alone: the approximation that the next stage
// needs before the detail sub-bands of this one are made.
__attribute__((always_inline)) inline void analyse_column_low(const double *const *r, Index width,
                                                              double *__restrict out) {
  const double *__restrict r0 = r[0], *__restrict r1 = r[1], *__restrict r2 = r[2],
                           *__restrict r3 = r[3], *__restrict r4 = r[4], *__restrict r5 = r[5];
  for (Index x = 0; x < width; ++x) {
    double l = 0.0;
    l += kLowPass[0] * r0[x];
    l += kLowPass[1] * r1[x];
    l += kLowPass[2] * r2[x];
    l += kLowPass[3] * r3[x];
    l += kLowPass[4] * r4[x];
    l += kLowPass[5] * r5[x];
    out[x] = l;
  }
}

// Eight coefficients at a time with the same operations as
// shrink_coefficient, element by element, so the same results: a branch
// per coefficient and a scalar division cost more than the rest of a stage.
typedef double Doubles8 __attribute__((vector_size(64)));
typedef int64_t Masks8 __attribute__((vector_size(64)));

__attribute__((always_inline)) inline void shrink_sub_band(double *s, Index ss, Index width,
                                                           Index height, double threshold) {
  const Doubles8 whole = Doubles8{} + kWhole;
  const Doubles8 one = Doubles8{} + 1.0, zero = Doubles8{};
  const Masks8 magnitude_bits = Masks8{} + INT64_MAX;
  for (Index y = 0; y < height; ++y) {
    double *__restrict row = s + y * ss;
    Index x = 0;
    for (; x + 8 <= width; x += 8) {
      Doubles8 value;
      std::memcpy(&value, row + x, sizeof value);
      const Doubles8 absolute =
          reinterpret_cast<Doubles8>(reinterpret_cast<Masks8>(value) & magnitude_bits);
      const Doubles8 nearest = (absolute + whole) - whole;
      const Doubles8 below = nearest - (nearest > absolute ? one : zero);
      const Doubles8 magnitude = absolute >= whole ? absolute : below;
      const Doubles8 weight = one - threshold / magnitude;
      value = (weight >= zero ? weight : zero) * value;
      std::memcpy(row + x, &value, sizeof value);
    }
    for (; x < width; ++x) row[x] = shrink_coefficient(row[x], threshold);
  }
}

// One row filter's three sub-bands back into two rows of its plane: from
// sub-band rows p .. p+3 (taken modulo the height), the row that taps 5, 3, 1
// reach and the one that taps 4, 2, 0 reach.
__attribute__((always_inline)) inline void synthesise_column_pair(
    const double *const *low, const double *const *high1, const double *const *high2, Index width,
    double *__restrict odd, double *__restrict even) {
  const double *__restrict l0 = low[0], *__restrict l1 = low[1], *__restrict l2 = low[2],
                           *__restrict l3 = low[3];
  const double *__restrict a0 = high1[0], *__restrict a1 = high1[1], *__restrict a2 = high1[2],
                           *__restrict a3 = high1[3];
  const double *__restrict b0 = high2[0], *__restrict b1 = high2[1], *__restrict b2 = high2[2],
                           *__restrict b3 = high2[3];
  for (Index x = 0; x < width; ++x) {
    double l = 0.0, a = 0.0, b = 0.0;
    l += l0[x] * kLowPass[5];
    l += l1[x] * kLowPass[3];
    l += l2[x] * kLowPass[1];
    a += a0[x] * kHighPass1[5];
    a += a1[x] * kHighPass1[3];
    a += a2[x] * kHighPass1[1];
    b += b0[x] * kHighPass2[5];
    b += b1[x] * kHighPass2[3];
    b += b2[x] * kHighPass2[1];
    odd[x] = (l + a) + b;
  }
  for (Index x = 0; x < width; ++x) {
    double l = 0.0, a = 0.0, b = 0.0;
    l += l1[x] * kLowPass[4];
    l += l2[x] * kLowPass[2];
    l += l3[x] * kLowPass[0];
    a += a1[x] * kHighPass1[4];
    a += a2[x] * kHighPass1[2];
    a += a3[x] * kHighPass1[0];
    b += b1[x] * kHighPass2[4];
    b += b2[x] * kHighPass2[2];
    b += b3[x] * kHighPass2[0];
    even[x] = (l + a) + b;
  }
}

// The three planes (rows x n', stride st) back into Y (rows x 2n', stride sy).
__attribute__((always_inline)) inline void synthesise_rows(const double *t0, const double *t1,
                                                           const double *t2, Index st, Index np,
                                                           Index rows, double *y, Index sy,
                                                           Index out_cols) {
  // Input xi reads xi .. xi+3 and writes 2xi+5, 2xi+6: no wrap while xi+3 < n'.
  const Index interior = np > 3 ? np - 3 : 0;
  for (Index r = 0; r < rows; ++r) {
    const double *__restrict c0 = t0 + r * st;
    const double *__restrict c1 = t1 + r * st;
    const double *__restrict c2 = t2 + r * st;
    double *__restrict out = y + r * sy;
    for (Index xi = 0; xi < interior; ++xi) {
      double l = 0.0, a = 0.0, b = 0.0;
      l += c0[xi] * kLowPass[5];
      l += c0[xi + 1] * kLowPass[3];
      l += c0[xi + 2] * kLowPass[1];
      a += c1[xi] * kHighPass1[5];
      a += c1[xi + 1] * kHighPass1[3];
      a += c1[xi + 2] * kHighPass1[1];
      b += c2[xi] * kHighPass2[5];
      b += c2[xi + 1] * kHighPass2[3];
      b += c2[xi + 2] * kHighPass2[1];
      out[2 * xi + 5] = (l + a) + b;
      l = 0.0, a = 0.0, b = 0.0;
      l += c0[xi + 1] * kLowPass[4];
      l += c0[xi + 2] * kLowPass[2];
      l += c0[xi + 3] * kLowPass[0];
      a += c1[xi + 1] * kHighPass1[4];
      a += c1[xi + 2] * kHighPass1[2];
      a += c1[xi + 3] * kHighPass1[0];
      b += c2[xi + 1] * kHighPass2[4];
      b += c2[xi + 2] * kHighPass2[2];
      b += c2[xi + 3] * kHighPass2[0];
      out[2 * xi + 6] = (l + a) + b;
    }
    for (Index xi = interior; xi < np; ++xi) {
      const Index p0 = xi % np, p1 = (xi + 1) % np, p2 = (xi + 2) % np, p3 = (xi + 3) % np;
      double l = 0.0, a = 0.0, b = 0.0;
      l += c0[p0] * kLowPass[5];
      l += c0[p1] * kLowPass[3];
      l += c0[p2] * kLowPass[1];
      a += c1[p0] * kHighPass1[5];
      a += c1[p1] * kHighPass1[3];
      a += c1[p2] * kHighPass1[1];
      b += c2[p0] * kHighPass2[5];
      b += c2[p1] * kHighPass2[3];
      b += c2[p2] * kHighPass2[1];
      out[(2 * xi + 5) % out_cols] = (l + a) + b;
      l = 0.0, a = 0.0, b = 0.0;
      l += c0[p1] * kLowPass[4];
      l += c0[p2] * kLowPass[2];
      l += c0[p3] * kLowPass[0];
      a += c1[p1] * kHighPass1[4];
      a += c1[p2] * kHighPass1[2];
      a += c1[p3] * kHighPass1[0];
      b += c2[p1] * kHighPass2[4];
      b += c2[p2] * kHighPass2[2];
      b += c2[p3] * kHighPass2[0];
      out[(2 * xi + 6) % out_cols] = (l + a) + b;
    }
  }
}

// a * b, or false when it does not fit.
bool multiply(size_t a, size_t b, size_t *product) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return false;
  *product = a * b;
  return true;
}

// Rows of the row-filtered planes (P, three planes a row) and of the eight
// detail sub-bands (S) are kept only while a later row still needs them.
// Row r of P is read by sub-band rows (r - 5) / 2 .. r / 2 and, modulo the
// height, rows 0..3 once more by the last sub-band rows; so rows 0..3 stay
// in entries of their own and the others turn over in a ring of eight.  Row
// r of S is read by synthesis steps r - 3 .. r, and rows 0..2 again by the
// last steps: three entries of their own and a ring of four.
constexpr Index kPlaneHead = 4, kPlaneRing = 8;
constexpr Index kDetailHead = 3, kDetailRing = 4;

inline Index plane_entry(Index row) {
  return row < kPlaneHead ? row : kPlaneHead + row % kPlaneRing;
}
inline Index detail_entry(Index row) {
  return row < kDetailHead ? row : kDetailHead + row % kDetailRing;
}

// A split row takes n + 4 doubles (two halves of n/2 + 2).
constexpr size_t kSplitSpare = 4;

// One thread's scratch, laid out in its slice of the workspace; widths are
// those of the first stage, which are the largest.
struct Scratch {
  const double *zeros;  // a split row of zeros: the padding below the band
  double *row_in;       // a band row split, with its padding on the right
  double *row_out;      // an output row before the padding is cropped
  double *planes;       // (head + ring) entries of three rows
  double *details;      // (head + ring) entries of eight rows
  double *pair;         // two output rows of the three column syntheses
  double *approx;       // the approximation of every stage, one after another
};

// Doubles of a slice for a first stage of n x m and `stages` stages.
bool slice_doubles(size_t n, size_t m, int stages, size_t *total) {
  const size_t w = n / 2;
  size_t approx = 0;
  for (int ks = 0; ks < stages; ++ks) {
    size_t size = 0;
    if (!multiply(n >> (ks + 1), m >> (ks + 1), &size) || approx > SIZE_MAX - size) return false;
    approx += size;
  }
  size_t rows = 0;
  if (!multiply(w, 3 * size_t(kPlaneHead + kPlaneRing) + 8 * size_t(kDetailHead + kDetailRing) + 6,
                &rows) ||
      rows > SIZE_MAX - 3 * n - 2 * kSplitSpare ||
      rows + 3 * n + 2 * kSplitSpare > SIZE_MAX - approx)
    return false;
  *total = 3 * n + 2 * kSplitSpare + rows + approx;
  return true;
}

Scratch scratch_at(double *slice, Index n) {
  const Index w = n / 2;
  Scratch s;
  s.zeros = slice;
  s.row_in = slice + n + kSplitSpare;
  s.row_out = slice + 2 * (n + kSplitSpare);
  s.planes = s.row_out + n;
  s.details = s.planes + 3 * (kPlaneHead + kPlaneRing) * w;
  s.pair = s.details + 8 * (kDetailHead + kDetailRing) * w;
  s.approx = s.pair + 6 * w;
  return s;
}

// Where a stage reads its n x m input and writes its output of the same
// size: rows and columns from valid_rows and valid_cols on are zeros on the
// way in and dropped on the way out (the padding of the first stage).  The
// output may be the input itself: a row is written only after every sub-band
// row that reads it has been made.
struct StageIo {
  const double *in;
  Index in_stride;
  double *out;
  Index out_stride;
  Index valid_cols, valid_rows;
};

// Stage `stage` of `stages` on its n x m input: the approximation first,
// for the next stage to transform in place into its reconstruction, then
// the detail sub-bands a few rows at a time, each shrunk as soon as it is
// made and turned into output rows while it is in the cache.  Every value
// is made by the same operations in the same order as a whole-plane pass
// would make it, so the results are the same to the bit.
__attribute__((target_clones("avx512f", "avx2", "default"))) void transform_stage(
    const Scratch &sc, int stage, int stages, Index n, Index m, const StageIo &io, double *approx,
    double threshold, bool shrink) {
  const Index w = n / 2, mh = m / 2;
  // Input row r split into its even and odd samples (Split::even, odd).
  struct Split {
    const double *even, *odd;
  };
  auto input_row = [&](Index r) __attribute__((always_inline))->Split {
    if (r >= io.valid_rows) return {sc.zeros, sc.zeros};
    double *even = sc.row_in, *odd = sc.row_in + w + 2;
    split_row(io.in + r * io.in_stride, io.valid_cols, n, even, odd);
    return {even, odd};
  };

  // The approximation: the low-pass along rows, then along columns.
  {
    auto low_row = [&](Index r) __attribute__((always_inline)) {
      return sc.planes + plane_entry(r) * w;
    };
    Index made = 0;
    for (Index s = 0; s < mh; ++s) {
      const Index needed = 2 * s + 5 < m ? 2 * s + 5 : m - 1;
      for (; made <= needed; ++made) {
        const Split x = input_row(made);
        analyse_split_row_low(x.even, x.odd, w, low_row(made));
      }
      const double *rows[6];
      for (int k = 0; k < 6; ++k) rows[k] = low_row((2 * s + k) % m);
      analyse_column_low(rows, w, approx + s * w);
    }
  }
  if (stage + 1 < stages) {
    const StageIo inner = {approx, w, approx, w, w, mh};
    transform_stage(sc, stage + 1, stages, w, mh, inner, approx + w * mh, threshold, shrink);
  }

  auto plane_row = [&](Index r) __attribute__((always_inline)) {
    return sc.planes + plane_entry(r) * 3 * w;
  };
  auto detail_row = [&](Index r) __attribute__((always_inline)) {
    return sc.details + detail_entry(r) * 8 * w;
  };
  Index planes_made = 0, details_made = 0;
  // Detail rows up to `last`, with the plane rows they read.
  auto make_details = [&](Index last) __attribute__((always_inline)) {
    for (; details_made <= last; ++details_made) {
      const Index s = details_made;
      const Index needed = 2 * s + 5 < m ? 2 * s + 5 : m - 1;
      for (; planes_made <= needed; ++planes_made) {
        double *p = plane_row(planes_made);
        const Split x = input_row(planes_made);
        analyse_split_row(x.even, x.odd, w, p, p + w, p + 2 * w);
      }
      // Slot 3j + c of the stage sits at (3j + c - 1) rows into the entry.
      double *d = detail_row(s);
      const double *rows[6];
      for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 6; ++k) rows[k] = plane_row((2 * s + k) % m) + j * w;
        if (j == 0)
          analyse_column_row_high(rows, w, d, d + w);
        else
          analyse_column_row(rows, w, d + (3 * j - 1) * w, d + 3 * j * w, d + (3 * j + 1) * w);
      }
      if (shrink) shrink_sub_band(d, 0, 8 * w, 1, threshold);
    }
  };
  auto emit = [&](Index r, const double *t) __attribute__((always_inline)) {
    if (r >= io.valid_rows) return;
    const bool direct = io.valid_cols == n;
    double *target = direct ? io.out + r * io.out_stride : sc.row_out;
    synthesise_rows(t, t + w, t + 2 * w, w, w, 1, target, n, n);
    if (!direct)
      std::memcpy(io.out + r * io.out_stride, sc.row_out, size_t(io.valid_cols) * sizeof(double));
  };
  for (Index yi = 0; yi < mh; ++yi) {
    make_details(yi + 3 < mh ? yi + 3 : mh - 1);
    for (int j = 0; j < 3; ++j) {
      const double *low[4], *high1[4], *high2[4];
      for (int i = 0; i < 4; ++i) {
        const Index r = (yi + i) % mh;
        const double *d = detail_row(r);
        low[i] = j == 0 ? approx + r * w : d + (3 * j - 1) * w;
        high1[i] = d + 3 * j * w;
        high2[i] = d + (3 * j + 1) * w;
      }
      synthesise_column_pair(low, high1, high2, w, sc.pair + j * w, sc.pair + (3 + j) * w);
    }
    emit((2 * yi + 5) % m, sc.pair);
    emit((2 * yi + 6) % m, sc.pair + 3 * w);
  }
}

}  // namespace

double shrink_coefficient(double value, double threshold) {
  // The magnitude is the coefficient truncated to a whole number; taking it
  // in double keeps magnitudes of 2^31 and more exact instead of overflowing.
  // Below 2^52, adding and removing 2^52 rounds to the nearest whole number
  // exactly, and one step down where that went up gives the truncation; at
  // 2^52 and above every double is whole already.  Written without
  // branches, so that shrink_sub_band can do the same eight at a time.
  const double absolute = std::fabs(value);
  const double nearest = (absolute + kWhole) - kWhole;
  const double below = nearest - (nearest > absolute ? 1.0 : 0.0);
  const double magnitude = absolute >= kWhole ? absolute : below;
  const double weight = 1.0 - threshold / magnitude;
  return (weight >= 0 ? weight : 0.0) * value;
}

DwtStatus begin_dwt(int64_t columns, int64_t rows, int64_t bands, int stages, float threshold,
                    DwtWorkspace *workspace) {
  omp_set_nested(1);
  omp_set_dynamic(0);
  const int threads = omp_get_max_threads();
  const int64_t chunk = threads > 0 ? bands / threads : 0;
  std::printf("(CONFIG) OMP_NUM_THREADS : %i\n", threads);
  std::printf("(CONFIG) OMP_CHUNK_SIZE  : %i\n", int(chunk));
  std::fflush(stdout);
  return prepare_dwt(columns, rows, bands, stages, threshold, threads, workspace);
}

DwtStatus prepare_dwt(int64_t columns, int64_t rows, int64_t bands, int stages, float threshold,
                      int threads, DwtWorkspace *workspace) {
  *workspace = DwtWorkspace();
  if (columns < 0 || rows < 0 || bands < 0 || stages < 1 || stages > 62)
    return DwtStatus::bad_geometry;
  const int64_t block = int64_t(1) << stages;
  if (columns % block != 0 || rows % block != 0) return DwtStatus::bad_geometry;
  workspace->columns = columns;
  workspace->rows = rows;
  workspace->stages = stages;
  workspace->threshold = double(threshold);
  if (columns == 0 || rows == 0 || bands == 0) return DwtStatus::done;

  // A slice holds a few rows of the first stage and the approximations
  // (a third of a band at most), so a thread's data stays in its own cache.
  const size_t slices = threads > 0 ? size_t(threads) : 1;
  size_t per_slice = 0, total = 0;
  if (!slice_doubles(size_t(columns), size_t(rows), stages, &per_slice) ||
      !multiply(per_slice, slices, &total) || total > SIZE_MAX / sizeof(double))
    return DwtStatus::no_memory;
  // Plain pages, which the kernel backs with huge ones where it has them
  // free: asking for huge pages outright makes the first touch wait while
  // the kernel compacts memory, tens of milliseconds on a busy machine, for
  // scratch this small.
  workspace->scratch = static_cast<double *>(std::malloc(total * sizeof(double)));
  if (workspace->scratch == nullptr) return DwtStatus::no_memory;
  workspace->slices = slices;
  workspace->slice = per_slice;
  // The row of zeros of every slice.
  for (size_t i = 0; i < slices; ++i)
    std::memset(workspace->scratch + i * per_slice, 0,
                size_t(columns + kSplitSpare) * sizeof(double));
  return DwtStatus::done;
}

void transform_band(const DwtWorkspace &workspace, size_t slice, const double *input,
                    double *output, int64_t columns, int64_t rows) {
  if (workspace.scratch == nullptr || slice >= workspace.slices) return;
  if (columns < 0 || rows < 0 || columns > workspace.columns || rows > workspace.rows) return;
  const Scratch sc = scratch_at(workspace.scratch + slice * workspace.slice, workspace.columns);
  // A threshold that is not positive would divide by zero (or amplify), so
  // it means no shrinkage at all.
  const bool shrink = workspace.threshold > 0;
  const StageIo io = {input, columns, output, columns, columns, rows};
  transform_stage(sc, 0, workspace.stages, workspace.columns, workspace.rows, io, sc.approx,
                  workspace.threshold, shrink);
}

void end_dwt(DwtWorkspace *workspace) {
  std::free(workspace->scratch);
  *workspace = DwtWorkspace();
}

DwtStatus compute_dwt_2d(const double *input, double *output, int64_t columns, int64_t rows,
                         int64_t bands, int stages, float threshold) {
  DwtWorkspace workspace;
  const DwtStatus status = begin_dwt(columns, rows, bands, stages, threshold, &workspace);
  if (status != DwtStatus::done) return status;
  const size_t band_size = size_t(columns) * size_t(rows);
  if (band_size != 0 && bands != 0 && (input == nullptr || output == nullptr)) {
    end_dwt(&workspace);
    return DwtStatus::bad_geometry;
  }
  const int threads = workspace.slices > 0 ? int(workspace.slices) : 1;
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  for (int64_t kb = 0; kb < bands; ++kb)
    transform_band(workspace, size_t(omp_get_thread_num()), input + size_t(kb) * band_size,
                   output + size_t(kb) * band_size, columns, rows);
  end_dwt(&workspace);
  return DwtStatus::done;
}

}  // namespace denoising
}  // namespace quindor

extern "C" QUINDOR_EXPORT int iDivUp(int a, int b) {
  // Division by zero and INT_MIN / -1 have no int result; give 0 there.
  if (b == 0 || (b == -1 && a == std::numeric_limits<int>::min())) return 0;
  return (a % b != 0) ? (a / b + 1) : (a / b);
}

extern "C" QUINDOR_EXPORT void computeDWT_2D_OMP(double *i_ptr, double *o_ptr, int NCOLS, int NROWS,
                                                 int BANDS, int STAGES, float THRESHOLD) {
  quindor::frame::keep_openmp_runtime_loaded();
  const quindor::OpenMpTeam team;  // the nested and dynamic settings are left as made
  quindor::denoising::compute_dwt_2d(i_ptr, o_ptr, NCOLS, NROWS, BANDS, STAGES, THRESHOLD);
}
