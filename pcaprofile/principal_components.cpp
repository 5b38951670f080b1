/*
 * principal_components.cpp - centring, scatter matrix, decomposition and
 * projection through CBLAS and LAPACK's sgesdd, all in single precision.
 *
 * The BLAS is the serial OpenBLAS build (cmake/QuindorBlas.cmake): it runs
 * every call on the caller's thread, so the sums it forms, and so every
 * result, cannot depend on a thread count, and it starts no thread of its
 * own inside the host.
 */
#include "principal_components.h"

#include <cblas.h>
#include <lapack.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pcaprofile {

void covariance_center(float *a, float *b, int m, int n, float *ones, float *sums) {
  if (m <= 0 || n <= 0) return;
  for (int j = 0; j < m; ++j) ones[j] = 1.0f;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, n, m, 1.0f, a, m, ones, 1, 0.0f, sums, 1);
  const float pixels = float(m);
  for (int i = 0; i < n; ++i) {
    const float mean = sums[i] / pixels;
    float *band = a + size_t(i) * size_t(m);
    for (int j = 0; j < m; ++j) band[j] = band[j] - mean;
  }
  // A single pixel has no spread; -1 keeps every result finite.
  const float alpha = m > 1 ? float(-1.0 / (double(m) - 1.0)) : -1.0f;
  cblas_ssyrk(CblasRowMajor, CblasUpper, CblasNoTrans, n, m, alpha, a, m, 0.0f, b, n);
  for (int i = 1; i < n; ++i)
    for (int j = 0; j < i; ++j) b[size_t(i) * n + j] = b[size_t(j) * n + i];
}

// The matrix is symmetric (both triangles written from one), so its
// row-major array read column by column is the same matrix: the routine sees
// exactly the input that the row-major interface would hand it, and only the
// factors need turning back into row-major order.
int decomposition_work_size(int n) {
  float size = 0.0f;
  int iwork = 0, query = -1, status = 0;
  LAPACK_sgesdd("A", &n, &n, nullptr, &n, nullptr, nullptr, &n, nullptr, &n, &size, &query, &iwork,
                &status);
  return status == 0 && size >= 1.0f ? int(size) + 1 : 1;
}

int decompose(float *scatter, int n, float *s, float *u, float *vt, float *work, int lwork,
              int *iwork) {
  const size_t count = size_t(n) * size_t(n);
  for (size_t i = 0; i < count; ++i)
    // NaN or an infinite entry (a scatter that overflows single precision)
    // never converges.
    if (!std::isfinite(scatter[i])) return -5;
  int status = 0;
  LAPACK_sgesdd("A", &n, &n, scatter, &n, s, u, &n, vt, &n, work, &lwork, iwork, &status);
  for (float *factor : {u, vt})
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const float t = factor[size_t(i) * n + j];
        factor[size_t(i) * n + j] = factor[size_t(j) * n + i];
        factor[size_t(j) * n + i] = t;
      }
  return status;
}

void project(float *x, int m, int n, int pcas, const float *vt, float *c) {
  cblas_sgemm(CblasRowMajor, CblasTrans, CblasTrans, m, n, n, 1.0f, x, m, vt, n, 0.0f, c, n);
  for (int j = 0; j < pcas; ++j) {
    float *plane = x + size_t(j) * size_t(m);
    for (size_t p = 0; p < size_t(m); ++p) plane[p] = c[p * size_t(n) + size_t(j)];
  }
}

}  // namespace pcaprofile

extern "C" void covariance_centerBV(float *a, float *b, int m, int n) {
  if (a == nullptr || b == nullptr || m <= 0 || n <= 0) return;
  float *ones = static_cast<float *>(std::malloc(size_t(m) * sizeof(float)));
  float *sums = static_cast<float *>(std::malloc(size_t(n) * sizeof(float)));
  if (ones == nullptr || sums == nullptr) {
    std::perror("no memoria");
  } else {
    pcaprofile::covariance_center(a, b, m, n, ones, sums);
  }
  std::free(ones);
  std::free(sums);
}
