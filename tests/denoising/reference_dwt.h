/*
 * reference_dwt.h - the double-density wavelet denoising written out the
 * plain way, every index taken modulo the current size, one stage and one
 * band at a time: what the plug-in's kernel must match bit for bit.  Also
 * the plain zero padding and the plain run (padding, transform, crop).
 */
#ifndef QUINDOR_TESTS_DENOISING_REFERENCE_DWT_H
#define QUINDOR_TESTS_DENOISING_REFERENCE_DWT_H

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace reference {

// The low-pass taps sum to about the square root of 2 and both high-pass sets to about 0. With
// three filters along the rows and three along the columns, a stage yields nine sub-bands.
const double h_lpf[6] = {0.14301535070442,  0.51743439976158,  0.63958409200212,
                         0.24429938448107,  -0.07549266151999, -0.0546270030561};
const double h_hpf1[6] = {-0.018503344305,  -0.06694572860103, -0.07389654873135,
                          0.00042268944277, 0.58114390323763,  -0.42222097104302};
const double h_hpf2[6] = {-0.04603639605741, -0.16656124565526, 0.00312998080994,
                          0.67756935957555,  -0.46810169867282, 0.0};

// Soft shrinkage with the truncated magnitude; a magnitude beyond 32 bits
// is truncated in double.
inline double shrink(double v, double T) {
  // Converting a double outside the int range is undefined, so the size is tested before the cast.
  const double q = std::fabs(v) < 2147483648.0 ? double(std::abs(int(v))) : std::trunc(std::fabs(v));
  // With 5.5 and T = 1, q is 5, the weight 0.8 and the result 4.4. When q is 0 a positive T makes
  // the quotient infinite, the weight negative and the result 0.
  const double w = 1 - T / q;
  return (w >= 0 ? w : 0) * v;
}

// Odd outputs (shift 5) take taps 5, 3, 1; even outputs (shift 6) taps 4, 2, 0.
inline int top_tap(int shift) { return shift == 5 ? 5 : 4; }

// Band-sequential NCOLS x NROWS x BANDS in, same out; THRESHOLD <= 0 keeps
// every coefficient.
inline std::vector<double> dwt(const std::vector<double> &in, int64_t NCOLS, int64_t NROWS,
                               int64_t BANDS, int STAGES, float THRESHOLD) {
  // Nothing is checked here: both sides must be multiples of 2^STAGES and STAGES at least 1, or
  // the halved sizes below no longer match.
  std::vector<double> out(in.size());
  const int64_t half_COLS = (NCOLS + 1) / 2, half_ROWS = (NROWS + 1) / 2;
  const int64_t slot_size = half_COLS * half_ROWS;
  // Three planes, one per row filter, reused by every stage and band. Smaller stages fill only the
  // upper left corner but keep the row stride half_COLS.
  std::vector<double> t(3 * NROWS * half_COLS);
  // Nine slots per stage, each sized for stage 0. Slot 0 holds the low-low part, which the next
  // stage splits further.
  std::vector<double> f(9 * STAGES * slot_size);
  auto plane = [&](int j) { return &t[j * NROWS * half_COLS]; };
  auto slot = [&](int ks, int s) { return &f[(ks * 9 + s) * slot_size]; };
  const double *h[3] = {h_lpf, h_hpf1, h_hpf2};

  for (int64_t kb = 0; kb < BANDS; ++kb) {
    for (int ks = 0; ks < STAGES; ++ks) {
      const int64_t a = int64_t(1) << ks, n = NCOLS / a, m = NROWS / a;
      // Stage 0 reads the input band; later stages read slot 0 of the stage before, whose rows are
      // half_COLS apart instead of NCOLS.
      const double *X = ks == 0 ? &in[kb * NCOLS * NROWS] : slot(ks - 1, 0);
      const int64_t sx = ks == 0 ? NCOLS : half_COLS;
      for (int64_t y = 0; y < m; ++y)
        for (int64_t xi = 0; xi < n; xi += 2)
          for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            // Indices wrap at the current width: with n = 8 and xi = 6 the taps meet columns 6, 7,
            // 0, 1, 2, 3 and the sum lands in column 3. The order of additions matters, as another
            // order may round differently and break bit equality.
            for (int k = 0; k < 6; ++k) sum += h[j][k] * X[y * sx + (xi + k) % n];
            plane(j)[y * half_COLS + xi / 2] = sum;
          }
      for (int j = 0; j < 3; ++j)
        for (int64_t yi = 0; yi < m; yi += 2)
          for (int64_t x = 0; x < half_COLS / a; ++x)
            for (int c = 0; c < 3; ++c) {
              double sum = 0.0;
              for (int k = 0; k < 6; ++k) sum += h[c][k] * plane(j)[((yi + k) % m) * half_COLS + x];
              // The slot number combines row filter j and column filter c: j = 1 with c = 2 gives
              // slot 5.
              slot(ks, 3 * j + c)[(yi / 2) * half_COLS + x] = sum;
            }
    }

    if (THRESHOLD > 0)
      for (int ks = 0; ks < STAGES; ++ks) {
        const int64_t a = int64_t(1) << ks;
        // Starts at 1 so that the low-low slot is never shrunk; it carries the coarse image, not
        // detail.
        for (int s = 1; s < 9; ++s)
          for (int64_t y = 0; y < NROWS / (2 * a); ++y)
            for (int64_t x = 0; x < NCOLS / (2 * a); ++x)
              slot(ks, s)[y * half_COLS + x] = shrink(slot(ks, s)[y * half_COLS + x], THRESHOLD);
      }

    int64_t a = int64_t(std::pow(2, STAGES - 1));
    // Runs from the coarsest stage to the finest, because each stage rebuilds slot 0 of the stage
    // below, which that stage then reads. For 3 stages a goes 4, 2, 1.
    for (int ks = STAGES - 1; ks >= 0; --ks, a /= 2) {
      const int64_t np = half_COLS / a, mp = half_ROWS / a;
      const int64_t out_rows = NROWS / a, out_cols = NCOLS / a;
      double *Y = ks == 0 ? &out[kb * NCOLS * NROWS] : slot(ks - 1, 0);
      const int64_t sy = ks == 0 ? NCOLS : half_COLS;
      for (int j = 0; j < 3; ++j)
        for (int64_t yi = 0; yi < mp; ++yi)
          for (int64_t x = 0; x < np; ++x)
            for (int shift = 5; shift <= 6; ++shift) {
              double part[3];
              for (int c = 0; c < 3; ++c) {
                part[c] = 0.0;
                for (int i = 0; i < 3; ++i) {
                  // This is the transpose of the forward column filter. With mp = 4 and yi = 3,
                  // shift 5 builds row 11 % 8 = 3 from rows 3, 0, 1 and taps 5, 3, 1; shift 6
                  // builds row 4 from rows 0, 1, 2 and taps 4, 2, 0.
                  const int64_t row = (yi + i + (shift - 5)) % mp;
                  part[c] += slot(ks, 3 * j + c)[row * half_COLS + x] * h[c][top_tap(shift) - 2 * i];
                }
              }
              // The three parts are summed separately and joined in this fixed order, which
              // decides the last bits.
              plane(j)[((2 * yi + shift) % out_rows) * half_COLS + x] = (part[0] + part[1]) + part[2];
            }
      // Needs all three planes complete, since every output sample draws on each of them.
      for (int64_t y = 0; y < out_rows; ++y)
        for (int64_t xi = 0; xi < np; ++xi)
          for (int shift = 5; shift <= 6; ++shift) {
            double part[3];
            for (int c = 0; c < 3; ++c) {
              part[c] = 0.0;
              for (int i = 0; i < 3; ++i)
                part[c] += plane(c)[y * half_COLS + (xi + i + (shift - 5)) % np] * h[c][top_tap(shift) - 2 * i];
            }
            Y[y * sy + (2 * xi + shift) % out_cols] = (part[0] + part[1]) + part[2];
          }
    }
  }
  return out;
}

// Band-sequential cube padded with zeros to multiples of n.
inline std::vector<double> pad(const std::vector<double> &in, int64_t cols, int64_t rows,
                               int64_t bands, int64_t n, int64_t *w, int64_t *h) {
  *w = cols % n ? cols + n - cols % n : cols;
  *h = rows % n ? rows + n - rows % n : rows;
  // Starts as zeros, so only the original samples need copying; the padding lies right of and
  // below them. With cols = 5 and n = 4 the width is 5 + 4 - 1 = 8.
  std::vector<double> out(*w * *h * bands, 0.0);
  for (int64_t z = 0; z < bands; ++z)
    for (int64_t y = 0; y < rows; ++y)
      for (int64_t x = 0; x < cols; ++x) out[*w * *h * z + *w * y + x] = in[z * cols * rows + y * cols + x];
  return out;
}

// What a run with `stages` (already limited) and `threshold` gives.
inline std::vector<double> denoise(const std::vector<double> &in, int64_t cols, int64_t rows,
                                   int64_t bands, int stages, float threshold) {
  int64_t w = 0, h = 0;
  const std::vector<double> padded = pad(in, cols, rows, bands, int64_t(1) << stages, &w, &h);
  const std::vector<double> done = dwt(padded, w, h, bands, stages, threshold);
  std::vector<double> out(cols * rows * bands);
  // Crops by reading rows of width w from bands of h rows, leaving out the padded columns and
  // rows.
  for (int64_t i = 0; i < bands; ++i)
    for (int64_t j = 0; j < rows; ++j)
      for (int64_t k = 0; k < cols; ++k) out[(i * rows + j) * cols + k] = done[w * (i * h + j) + k];
  return out;
}

}  // namespace reference

#endif
