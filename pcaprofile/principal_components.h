/*
 * principal_components.h - the leading principal components of a cube in
 * single precision: band means, the scaled scatter matrix of the centred
 * bands, its singular value decomposition and the projection of every
 * pixel's centred spectrum on the leading axes.
 *
 * The cube is read where it lies, in either layout, so no float copy of it
 * is ever made.  Every sum runs in a fixed order that depends only on the
 * image size, never on the number of threads: pixels are taken in chunks of
 * kChunkPixels; within a chunk each sum adds its pixels one after another in
 * single precision; the chunk results are then added in double, chunk after
 * chunk.  The scatter entry of bands i, j is
 *   float(S * (-1.0 / (m - 1))),  S = sum over chunks of double(chunk sum of c_i c_j),
 * in double, with c = float(sample - shift) - mean (a scale of -1 for a single
 * pixel); a band mean is float(sum over chunks / m), summed the same way; and
 * a score is the single-precision sum of c_k * vt[j][k] over the bands k in
 * increasing order.
 */
#ifndef PCAPROFILE_PRINCIPAL_COMPONENTS_H
#define PCAPROFILE_PRINCIPAL_COMPONENTS_H

#include <cstddef>

#include "quindor_export.h"

// a: n x m (bands x pixels, row-major), centred in place; b: n x n, the
// scatter matrix -X X^T / (m - 1) with both triangles filled (scale -1 for a
// single pixel).  Prints "no memoria" through perror and leaves a and b alone
// when its working memory cannot be had.
extern "C" QUINDOR_EXPORT void covariance_centerBV(float *a, float *b, int m, int n);

namespace pcaprofile {

constexpr size_t kChunkPixels = 2048;

// Sample (band b, pixel p) of a cube, either doubles shifted by `shift` and
// rounded to float, or floats as they are, at b * band_stride + p * pixel_stride.
struct CubeView {
  const double *doubles = nullptr;
  const float *floats = nullptr;
  size_t pixels = 0, bands = 0;
  size_t band_stride = 0, pixel_stride = 0;
  double shift = 0.0;

  float at(size_t b, size_t p) const {
    const size_t i = b * band_stride + p * pixel_stride;
    return doubles ? float(doubles[i] - shift) : floats[i];
  }
};
// A band-sequential cube of doubles (pixel_stride 1) or pixel-interleaved (band_stride 1).
CubeView band_sequential(const double *data, size_t pixels, size_t bands, double shift);
CubeView pixel_interleaved(const double *data, size_t pixels, size_t bands, double shift);

// The band means: float(sum / m), the sum in the order above.
bool band_means(const CubeView &cube, float *means);

// The n x n scatter matrix of the centred cube, both triangles; false when
// working memory cannot be had.
bool scatter_matrix(const CubeView &cube, const float *means, float *scatter);

// Planes 0..pcas-1 (m floats each) of `scores`: the scores of components
// 1..pcas, from the rows of vt (n x n, row-major).  False without memory.
bool project_scores(const CubeView &cube, const float *means, const float *vt, size_t pcas,
                    float *scores);

// The workspace of decompose: floats in `work`; `iwork` holds 8n ints.
int decomposition_work_size(int n);

// Decomposes the scatter matrix `scatter` (destroyed) into s, u, vt (both
// row-major) with the caller's workspace, so that nothing is allocated on
// the way; returns the routine's status (0 on success).  A matrix with an
// entry that is not finite is refused (a negative status): the routine
// rejects NaN and would not converge on an infinite entry.
int decompose(float *scatter, int n, float *s, float *u, float *vt, float *work, int lwork,
              int *iwork);

}  // namespace pcaprofile

#endif
