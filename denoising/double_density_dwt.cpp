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
 * products in the same order.  For speed, the positions that need no
 * wrap-around are done with direct indexing, the three filters share one
 * pass over their input, and column passes run along contiguous rows so
 * that they vectorise; only the few border positions take the modulo.  The
 * loops are also built for AVX2 and picked at load time where the processor
 * has it: wider registers, the same IEEE operations in the same order (no
 * contraction into fused multiply-adds), so the same bits.  The shrinkage
 * runs four coefficients at a time without branches.
 *
 * The scratch is sized for omp_get_max_threads() slices, and the bands are
 * shared out among that many threads, each working in the slice of its
 * thread number.  A band's transform is the same whichever thread makes it.
 */
#include "double_density_dwt.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "large_buffer.h"
#include "openmp_run.h"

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

// One analysis output of the three filters over six inputs, read through `at`.
struct Triple {
  double low, high1, high2;
};

template <class At>
inline Triple analyse_six(At at) {
  double low = 0.0, high1 = 0.0, high2 = 0.0;
  for (int k = 0; k < 6; ++k) {
    const double v = at(k);
    low += kLowPass[k] * v;
    high1 += kHighPass1[k] * v;
    high2 += kHighPass2[k] * v;
  }
  return {low, high1, high2};
}

// Rows of the m x n input X (row stride sx) into three planes of n/2 columns.
__attribute__((target_clones("avx2", "default"))) void analyse_rows(const double *x, Index sx, Index n, Index m, double *__restrict t0,
                  double *__restrict t1, double *__restrict t2, Index st) {
  const Index outputs = (n + 1) / 2;
  // Output xo reads columns 2xo .. 2xo+5: no wrap while 2xo+5 < n.
  const Index interior = n >= 6 ? (n - 6) / 2 + 1 : 0;
  for (Index y = 0; y < m; ++y) {
    const double *__restrict row = x + y * sx;
    double *__restrict o0 = t0 + y * st;
    double *__restrict o1 = t1 + y * st;
    double *__restrict o2 = t2 + y * st;
    for (Index xo = 0; xo < interior; ++xo) {
      const double *r = row + 2 * xo;
      double l = 0.0, a = 0.0, b = 0.0;
      l += kLowPass[0] * r[0];
      a += kHighPass1[0] * r[0];
      b += kHighPass2[0] * r[0];
      l += kLowPass[1] * r[1];
      a += kHighPass1[1] * r[1];
      b += kHighPass2[1] * r[1];
      l += kLowPass[2] * r[2];
      a += kHighPass1[2] * r[2];
      b += kHighPass2[2] * r[2];
      l += kLowPass[3] * r[3];
      a += kHighPass1[3] * r[3];
      b += kHighPass2[3] * r[3];
      l += kLowPass[4] * r[4];
      a += kHighPass1[4] * r[4];
      b += kHighPass2[4] * r[4];
      l += kLowPass[5] * r[5];
      a += kHighPass1[5] * r[5];
      b += kHighPass2[5] * r[5];
      o0[xo] = l;
      o1[xo] = a;
      o2[xo] = b;
    }
    for (Index xo = interior; xo < outputs; ++xo) {
      const Index xi = 2 * xo;
      const Triple t = analyse_six([&](int k) { return row[(xi + k) % n]; });
      o0[xo] = t.low;
      o1[xo] = t.high1;
      o2[xo] = t.high2;
    }
  }
}

// Columns of one m-row plane (width columns, stride st) into three sub-bands
// of m/2 rows (stride ss); each output row runs along six contiguous rows.
__attribute__((target_clones("avx2", "default"))) void analyse_columns(const double *t, Index st, Index width, Index m, double *__restrict s0,
                     double *__restrict s1, double *__restrict s2, Index ss) {
  const Index outputs = (m + 1) / 2;
  for (Index yo = 0; yo < outputs; ++yo) {
    const Index yi = 2 * yo;
    const double *__restrict r0 = t + ((yi + 0) % m) * st;
    const double *__restrict r1 = t + ((yi + 1) % m) * st;
    const double *__restrict r2 = t + ((yi + 2) % m) * st;
    const double *__restrict r3 = t + ((yi + 3) % m) * st;
    const double *__restrict r4 = t + ((yi + 4) % m) * st;
    const double *__restrict r5 = t + ((yi + 5) % m) * st;
    double *__restrict o0 = s0 + yo * ss;
    double *__restrict o1 = s1 + yo * ss;
    double *__restrict o2 = s2 + yo * ss;
    for (Index x = 0; x < width; ++x) {
      double l = 0.0, a = 0.0, b = 0.0;
      l += kLowPass[0] * r0[x];
      a += kHighPass1[0] * r0[x];
      b += kHighPass2[0] * r0[x];
      l += kLowPass[1] * r1[x];
      a += kHighPass1[1] * r1[x];
      b += kHighPass2[1] * r1[x];
      l += kLowPass[2] * r2[x];
      a += kHighPass1[2] * r2[x];
      b += kHighPass2[2] * r2[x];
      l += kLowPass[3] * r3[x];
      a += kHighPass1[3] * r3[x];
      b += kHighPass2[3] * r3[x];
      l += kLowPass[4] * r4[x];
      a += kHighPass1[4] * r4[x];
      b += kHighPass2[4] * r4[x];
      l += kLowPass[5] * r5[x];
      a += kHighPass1[5] * r5[x];
      b += kHighPass2[5] * r5[x];
      o0[x] = l;
      o1[x] = a;
      o2[x] = b;
    }
  }
}

// Four coefficients at a time with the same operations as
// shrink_coefficient, element by element, so the same results: a branch
// per coefficient and a scalar division cost more than the rest of a stage.
typedef double Doubles4 __attribute__((vector_size(32)));
typedef int64_t Masks4 __attribute__((vector_size(32)));

__attribute__((target_clones("avx2", "default"))) void shrink_sub_band(
    double *s, Index ss, Index width, Index height, double threshold) {
  const Doubles4 whole = {kWhole, kWhole, kWhole, kWhole};
  const Doubles4 one = {1.0, 1.0, 1.0, 1.0}, zero = {0.0, 0.0, 0.0, 0.0};
  const Masks4 magnitude_bits = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  for (Index y = 0; y < height; ++y) {
    double *__restrict row = s + y * ss;
    Index x = 0;
    for (; x + 4 <= width; x += 4) {
      Doubles4 value;
      std::memcpy(&value, row + x, sizeof value);
      const Doubles4 absolute =
          reinterpret_cast<Doubles4>(reinterpret_cast<Masks4>(value) & magnitude_bits);
      const Doubles4 nearest = (absolute + whole) - whole;
      const Doubles4 below = nearest - (nearest > absolute ? one : zero);
      const Doubles4 magnitude = absolute >= whole ? absolute : below;
      const Doubles4 weight = one - threshold / magnitude;
      value = (weight >= zero ? weight : zero) * value;
      std::memcpy(row + x, &value, sizeof value);
    }
    for (; x < width; ++x) row[x] = shrink_coefficient(row[x], threshold);
  }
}

// The three sub-bands of one row filter (m' x n', stride ss) back into the
// plane of 2m' rows (stride st): the odd rows from taps 5, 3, 1 and the even
// rows from taps 4, 2, 0, each written once.
__attribute__((target_clones("avx2", "default"))) void synthesise_columns(const double *low, const double *high1, const double *high2, Index ss,
                        Index width, Index mp, double *plane, Index st, Index out_rows) {
  for (Index yi = 0; yi < mp; ++yi) {
    const Index p0 = yi % mp, p1 = (yi + 1) % mp, p2 = (yi + 2) % mp, p3 = (yi + 3) % mp;
    const double *__restrict l0 = low + p0 * ss, *__restrict l1 = low + p1 * ss,
                             *__restrict l2 = low + p2 * ss, *__restrict l3 = low + p3 * ss;
    const double *__restrict a0 = high1 + p0 * ss, *__restrict a1 = high1 + p1 * ss,
                             *__restrict a2 = high1 + p2 * ss, *__restrict a3 = high1 + p3 * ss;
    const double *__restrict b0 = high2 + p0 * ss, *__restrict b1 = high2 + p1 * ss,
                             *__restrict b2 = high2 + p2 * ss, *__restrict b3 = high2 + p3 * ss;
    double *__restrict odd = plane + ((2 * yi + 5) % out_rows) * st;
    double *__restrict even = plane + ((2 * yi + 6) % out_rows) * st;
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
}

// The three planes (rows x n', stride st) back into Y (rows x 2n', stride sy).
__attribute__((target_clones("avx2", "default"))) void synthesise_rows(const double *t0, const double *t1, const double *t2, Index st, Index np,
                     Index rows, double *y, Index sy, Index out_cols) {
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

}  // namespace

double shrink_coefficient(double value, double threshold) {
  // The magnitude is the coefficient truncated to a whole number; taking it
  // in double keeps magnitudes of 2^31 and more exact instead of overflowing.
  // Below 2^52, adding and removing 2^52 rounds to the nearest whole number
  // exactly, and one step down where that went up gives the truncation; at
  // 2^52 and above every double is whole already.  Written without
  // branches, so that shrink_four can do the same four at a time.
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

  const size_t half_cols = size_t(columns + 1) / 2, half_rows = size_t(rows + 1) / 2;
  const size_t slices = threads > 0 ? size_t(threads) : 1;
  // Stage ks's sub-bands have half_rows / 2^ks rows of stride half_cols, so
  // each stage's nine slots take only those rows: no page of the scratch is
  // allocated that the transform never writes.
  size_t stage_rows = 0;
  for (int ks = 0; ks < stages; ++ks) stage_rows += half_rows >> ks;
  size_t slot = 0, t_slice = 0, f_slice = 0, t_total = 0, f_total = 0, bytes = 0;
  if (!multiply(half_cols, half_rows, &slot) ||
      !multiply(3 * half_cols, size_t(rows), &t_slice) ||
      !multiply(half_cols, 9 * stage_rows, &f_slice) || !multiply(t_slice, slices, &t_total) ||
      !multiply(f_slice, slices, &f_total) || !multiply(t_total, sizeof(double), &bytes) ||
      !multiply(f_total, sizeof(double), &bytes))
    return DwtStatus::no_memory;
  workspace->t_ptr = static_cast<double *>(frame::allocate_large(t_total * sizeof(double)));
  workspace->f_ptr = static_cast<double *>(frame::allocate_large(f_total * sizeof(double)));
  if (workspace->t_ptr == nullptr || workspace->f_ptr == nullptr) {
    end_dwt(workspace);
    return DwtStatus::no_memory;
  }
  workspace->slices = slices;
  workspace->t_slice = t_slice;
  workspace->f_slice = f_slice;
  workspace->slot = slot;
  return DwtStatus::done;
}

void transform_band(const DwtWorkspace &workspace, size_t slice, const double *input,
                    double *output) {
  const Index columns = workspace.columns, rows = workspace.rows;
  const int stages = workspace.stages;
  if (workspace.t_ptr == nullptr || slice >= workspace.slices) return;
  const Index half_cols = (columns + 1) / 2, half_rows = (rows + 1) / 2;
  double *t_buffer = workspace.t_ptr + slice * workspace.t_slice;
  double *f_buffer = workspace.f_ptr + slice * workspace.f_slice;
  double *plane[3] = {t_buffer, t_buffer + size_t(rows) * half_cols,
                      t_buffer + 2 * size_t(rows) * half_cols};
  auto sub_band = [&](int stage, int s) {
    size_t before = 0;  // rows of the earlier stages' slots
    for (int ks = 0; ks < stage; ++ks) before += size_t(half_rows) >> ks;
    return f_buffer + (9 * before + size_t(s) * (size_t(half_rows) >> stage)) * size_t(half_cols);
  };
  // A threshold that is not positive would divide by zero (or amplify), so
  // it means no shrinkage at all.
  const bool shrink = workspace.threshold > 0;

  for (int ks = 0; ks < stages; ++ks) {
    const Index a = Index(1) << ks;
    const Index n = columns / a, m = rows / a;
    const double *x = ks == 0 ? input : sub_band(ks - 1, 0);
    const Index sx = ks == 0 ? columns : half_cols;
    analyse_rows(x, sx, n, m, plane[0], plane[1], plane[2], half_cols);
    for (int j = 0; j < 3; ++j)
      analyse_columns(plane[j], half_cols, half_cols / a, m, sub_band(ks, 3 * j),
                      sub_band(ks, 3 * j + 1), sub_band(ks, 3 * j + 2), half_cols);
  }

  if (shrink) {
    for (int ks = 0; ks < stages; ++ks) {
      const Index a = Index(1) << ks;
      for (int s = 1; s < 9; ++s)
        shrink_sub_band(sub_band(ks, s), half_cols, columns / (2 * a), rows / (2 * a),
                        workspace.threshold);
    }
  }

  for (int ks = stages - 1; ks >= 0; --ks) {
    const Index a = Index(1) << ks;
    const Index np = half_cols / a, mp = half_rows / a;
    const Index out_rows = rows / a, out_cols = columns / a;
    for (int j = 0; j < 3; ++j)
      synthesise_columns(sub_band(ks, 3 * j), sub_band(ks, 3 * j + 1), sub_band(ks, 3 * j + 2),
                         half_cols, np, mp, plane[j], half_cols, out_rows);
    double *y = ks == 0 ? output : sub_band(ks - 1, 0);
    const Index sy = ks == 0 ? columns : half_cols;
    synthesise_rows(plane[0], plane[1], plane[2], half_cols, np, out_rows, y, sy, out_cols);
  }
}

void end_dwt(DwtWorkspace *workspace) {
  std::free(workspace->t_ptr);
  std::free(workspace->f_ptr);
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
                   output + size_t(kb) * band_size);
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

extern "C" QUINDOR_EXPORT void computeDWT_2D_OMP(double *i_ptr, double *o_ptr, int NCOLS,
                                                 int NROWS, int BANDS, int STAGES,
                                                 float THRESHOLD) {
  quindor::frame::keep_openmp_runtime_loaded();
  quindor::denoising::compute_dwt_2d(i_ptr, o_ptr, NCOLS, NROWS, BANDS, STAGES, THRESHOLD);
}
