/*
 * reference_morphology.h - the reconstruction and the profile written out
 * literally, one neighbour test at a time, as the yardstick for the
 * optimised kernels.
 */
#ifndef PCAPROFILE_TEST_REFERENCE_MORPHOLOGY_H
#define PCAPROFILE_TEST_REFERENCE_MORPHOLOGY_H

#include <cmath>
#include <cstring>
#include <vector>

#include "pcaprofile/morphology.h"

namespace reference {

// Grows the marker J in place under the mask Im: each pixel takes the largest value among itself
// and its neighbours, capped by Im.
inline void reconstruct(float *J, const float *Im, int w, int h) {
  int numIter = 0;
  const double delta = 1e-6;
  // A neighbour outside the image becomes the pixel itself, which can never exceed the running
  // maximum.
  auto at = [&](int x, int y, int idx) { return (x < 0 || x >= w || y < 0 || y >= h) ? idx : y * w + x; };
  while (true) {
    int changes = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int idx = y * w + x;
        const float p0 = J[idx];
        float p = J[idx];
        const int n[4] = {at(x - 1, y - 1, idx), at(x, y - 1, idx), at(x + 1, y - 1, idx),
                          at(x - 1, y, idx)};
        for (int k : n) p = (J[k] > p) ? J[k] : p;
        // With J = 2, a neighbour of 7 and a mask of 5, p becomes 7 and the pixel gets 5.
        J[idx] = (Im[idx] > p) ? p : Im[idx];
        if (std::fabs(p0 - J[idx]) >= delta) ++changes;
      }
    // The reverse sweep uses the other four neighbours, carrying values up and left as the first
    // carried them down and right.
    for (int y = h - 1; y >= 0; --y)
      for (int x = w - 1; x >= 0; --x) {
        const int idx = y * w + x;
        const float p0 = J[idx];
        float p = J[idx];
        const int n[4] = {at(x + 1, y + 1, idx), at(x, y + 1, idx), at(x - 1, y + 1, idx),
                          at(x + 1, y, idx)};
        for (int k : n) p = (J[k] > p) ? J[k] : p;
        J[idx] = (Im[idx] > p) ? p : Im[idx];
        if (std::fabs(p0 - J[idx]) >= delta) ++changes;
      }
    ++numIter;
    // Stops after a pass without a counted change, or after 20 passes even if values still move.
    if (changes == 0 || numIter >= 20) break;
  }
}

inline void profile(const float *in, float *out, int w, int h, int bands, int n, const int *se) {
  const size_t m = size_t(w) * h;
  std::vector<float> minus(m);
  float *cursor = out;
  for (int b = 0; b < bands; ++b) {
    const float *f = in + b * m;
    for (size_t i = 0; i < m; ++i) minus[i] = -f[i];
    // Closings run from the last element to the first, openings the other way. For n = 2 the
    // planes are closing se[1], closing se[0], f, opening se[0], opening se[1].
    for (int i = n - 1; i >= 0; --i) {
      morphtools::dilate_reference(f, MM_SE_number(se[i]), cursor, w, h);
      // Reconstruction only grows a marker from below, so the closing is done on negated values
      // and negated back.
      for (size_t p = 0; p < m; ++p) cursor[p] = -cursor[p];
      reconstruct(cursor, minus.data(), w, h);
      for (size_t p = 0; p < m; ++p) cursor[p] = -cursor[p];
      cursor += m;
    }
    std::memcpy(cursor, f, m * sizeof(float));
    cursor += m;
    for (int i = 0; i < n; ++i) {
      morphtools::erode_reference(f, MM_SE_number(se[i]), cursor, w, h);
      reconstruct(cursor, f, w, h);
      cursor += m;
    }
  }
}

// Equal as numbers (so 0.0 and -0.0 match), and neither is NaN.
inline bool same_values(const float *a, const float *b, size_t n, size_t *first = nullptr) {
  for (size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) {
      if (first) *first = i;
      return false;
    }
  return true;
}

}  // namespace reference

#endif
