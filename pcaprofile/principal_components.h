/*
 * principal_components.h - the leading principal components of a
 * band-sequential cube in single precision: centring and scatter matrix
 * (covariance_centerBV), its singular value decomposition and the projection
 * of every pixel's centred spectrum on the axes.
 */
#ifndef PCAPROFILE_PRINCIPAL_COMPONENTS_H
#define PCAPROFILE_PRINCIPAL_COMPONENTS_H

#include <cstddef>

#include "quindor_export.h"

// a: n x m (bands x pixels, row-major), centred in place; b: n x n, the
// scatter matrix -X X^T / (m - 1) with both triangles filled (scale -1 for a
// single pixel).  Prints "no memoria" through perror and leaves a and b alone
// when its two vectors cannot be had.
extern "C" QUINDOR_EXPORT void covariance_centerBV(float *a, float *b, int m, int n);

namespace pcaprofile {

// covariance_centerBV with the caller's ones (m floats) and sums (n floats).
void covariance_center(float *a, float *b, int m, int n, float *ones, float *sums);

// The workspace of decompose: floats in `work`; `iwork` holds 8n ints.
int decomposition_work_size(int n);

// Decomposes the scatter matrix `scatter` (destroyed) into s, u, vt (both
// row-major) with the caller's workspace, so that nothing is allocated on
// the way; returns the routine's status (0 on success).
int decompose(float *scatter, int n, float *s, float *u, float *vt, float *work, int lwork,
              int *iwork);

// c = X^T vt^T (m x n), then planes 0..pcas-1 of `x` become the scores of
// the components 1..pcas.
void project(float *x, int m, int n, int pcas, const float *vt, float *c);

}  // namespace pcaprofile

#endif
