// Centring, scatter matrix and component scores against a double-precision
// computation made here (eigenvectors of the covariance by dsyev).
#include <gtest/gtest.h>

#include <cblas.h>
#include <lapack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "principal_components.h"
#include "test_support.h"

namespace {

// n bands x m pixels with clearly separated variances along mixed axes.
std::vector<float> correlated_cube(int m, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> mixing(size_t(n) * n);
  for (double &v : mixing) v = gauss(rng);
  std::vector<float> x(size_t(n) * m);
  std::vector<double> latent(n);
  for (int p = 0; p < m; ++p) {
    for (int k = 0; k < n; ++k) latent[k] = gauss(rng) * (10.0 / (k + 1));
    for (int i = 0; i < n; ++i) {
      double v = 50.0 + i;
      for (int k = 0; k < n; ++k) v += mixing[size_t(i) * n + k] * latent[k];
      x[size_t(i) * m + p] = float(v);
    }
  }
  return x;
}

struct DoublePca {
  std::vector<double> covariance;  // n x n
  std::vector<double> axes;        // row j: axis of component j + 1
  std::vector<double> centred;     // n x m
};

DoublePca double_pca(const std::vector<float> &x, int m, int n) {
  DoublePca r;
  r.centred.assign(x.begin(), x.end());
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int p = 0; p < m; ++p) sum += r.centred[size_t(i) * m + p];
    for (int p = 0; p < m; ++p) r.centred[size_t(i) * m + p] -= sum / m;
  }
  r.covariance.assign(size_t(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int p = 0; p < m; ++p) s += r.centred[size_t(i) * m + p] * r.centred[size_t(j) * m + p];
      r.covariance[size_t(i) * n + j] = s / (m - 1);
    }
  // The covariance is symmetric, so its row-major array is also the
  // column-major matrix dsyev reads.
  std::vector<double> a = r.covariance, w(n), work(size_t(n) * 64);
  int lwork = int(work.size()), info = 0;
  LAPACK_dsyev("V", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  r.axes.assign(size_t(n) * n, 0.0);
  for (int j = 0; j < n; ++j)  // dsyev sorts ascending; column j is vector j
    for (int k = 0; k < n; ++k) r.axes[size_t(j) * n + k] = a[size_t(n - 1 - j) * n + k];
  return r;
}

// Runs the plug-in's three steps on a copy of x; returns the n planes.
std::vector<float> scores_of(std::vector<float> x, int m, int n, int pcas,
                             std::vector<float> *scatter = nullptr) {
  std::vector<float> b(size_t(n) * n), s(n), u(size_t(n) * n), vt(size_t(n) * n),
      c(size_t(m) * n);
  covariance_centerBV(x.data(), b.data(), m, n);
  if (scatter) *scatter = b;
  const int lwork = pcaprofile::decomposition_work_size(n);
  std::vector<float> work(lwork);
  std::vector<int> iwork(8 * size_t(n));
  EXPECT_EQ(pcaprofile::decompose(b.data(), n, s.data(), u.data(), vt.data(), work.data(), lwork,
                                  iwork.data()),
            0);
  pcaprofile::project(x.data(), m, n, pcas, vt.data(), c.data());
  return x;
}

TEST(PrincipalComponents, ScatterIsMinusTheCovariance) {
  const int m = 900, n = 6;
  const std::vector<float> x = correlated_cube(m, n, 1);
  const DoublePca d = double_pca(x, m, n);
  std::vector<float> centred = x, b(size_t(n) * n);
  covariance_centerBV(centred.data(), b.data(), m, n);
  double largest = 0.0;
  for (double v : d.covariance) largest = std::max(largest, std::fabs(v));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(b[size_t(i) * n + j], -d.covariance[size_t(i) * n + j], 1e-4 * largest);
      EXPECT_EQ(b[size_t(i) * n + j], b[size_t(j) * n + i]);
    }
  for (size_t i = 0; i < centred.size(); ++i) EXPECT_NEAR(centred[i], d.centred[i], 1e-3);
}

TEST(PrincipalComponents, ScoresMatchUpToSign) {
  const int m = 1200, n = 8, pcas = 4;
  const std::vector<float> x = correlated_cube(m, n, 2);
  const DoublePca d = double_pca(x, m, n);
  const std::vector<float> planes = scores_of(x, m, n, pcas);
  for (int j = 0; j < pcas; ++j) {
    std::vector<double> expected(m);
    double largest = 0.0, dot = 0.0;
    for (int p = 0; p < m; ++p) {
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += d.centred[size_t(k) * m + p] * d.axes[size_t(j) * n + k];
      expected[p] = s;
      largest = std::max(largest, std::fabs(s));
      dot += s * planes[size_t(j) * m + p];
    }
    const double sign = dot < 0 ? -1.0 : 1.0;
    for (int p = 0; p < m; ++p)
      ASSERT_NEAR(planes[size_t(j) * m + p], sign * expected[p], 2e-4 * largest)
          << "component " << j + 1 << " pixel " << p;
  }
}

TEST(PrincipalComponents, OffsetAndConstantBandAndOneBand) {
  const int m = 500, n = 5;
  std::vector<float> x = correlated_cube(m, n, 3);
  for (int p = 0; p < m; ++p) x[size_t(2) * m + p] = 7.0f;  // constant band
  std::vector<float> scatter;
  const std::vector<float> a = scores_of(x, m, n, n, &scatter);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(scatter[size_t(2) * n + i], 0.0f);
    EXPECT_EQ(scatter[size_t(i) * n + 2], 0.0f);
  }
  std::vector<float> shifted = x;
  for (float &v : shifted) v += 1000.0f;
  const std::vector<float> b = scores_of(shifted, m, n, 2);
  for (int j = 0; j < 2; ++j) {
    double dot = 0.0, largest = 0.0;
    for (int p = 0; p < m; ++p) {
      dot += double(a[size_t(j) * m + p]) * b[size_t(j) * m + p];
      largest = std::max(largest, double(std::fabs(a[size_t(j) * m + p])));
    }
    for (int p = 0; p < m; ++p)
      EXPECT_NEAR(b[size_t(j) * m + p], (dot < 0 ? -1 : 1) * a[size_t(j) * m + p], 1e-3 * largest);
  }
  // One band: the component is the centred band, up to sign.
  std::vector<float> band(x.begin(), x.begin() + m);
  const std::vector<float> only = scores_of(band, m, 1, 1);
  double mean = 0.0;
  for (int p = 0; p < m; ++p) mean += band[p];
  mean /= m;
  const double sign = (only[0] * (band[0] - mean)) < 0 ? -1.0 : 1.0;
  for (int p = 0; p < m; ++p) EXPECT_NEAR(only[p], sign * (band[p] - mean), 1e-3);
}

// What a row-major interface does: transpose in, decompose column-major,
// transpose the factors out.
void row_major_sgesdd(std::vector<float> b, int n, std::vector<float> *s, std::vector<float> *u,
                      std::vector<float> *vt) {
  std::vector<float> a(size_t(n) * n), cu(size_t(n) * n), cvt(size_t(n) * n), work(1);
  std::vector<int> iwork(8 * size_t(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[size_t(j) * n + i] = b[size_t(i) * n + j];
  int lwork = -1, info = 0;
  LAPACK_sgesdd("A", &n, &n, a.data(), &n, s->data(), cu.data(), &n, cvt.data(), &n, work.data(),
                &lwork, iwork.data(), &info);
  ASSERT_EQ(info, 0);
  lwork = int(work[0]) + 1;
  work.resize(size_t(lwork));
  LAPACK_sgesdd("A", &n, &n, a.data(), &n, s->data(), cu.data(), &n, cvt.data(), &n, work.data(),
                &lwork, iwork.data(), &info);
  ASSERT_EQ(info, 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      (*u)[size_t(i) * n + j] = cu[size_t(j) * n + i];
      (*vt)[size_t(i) * n + j] = cvt[size_t(j) * n + i];
    }
}

TEST(PrincipalComponents, DecompositionEqualsTheRowMajorInterfaceBitForBit) {
  const int m = 700, n = 13;
  std::vector<float> x = correlated_cube(m, n, 6), b(size_t(n) * n);
  covariance_centerBV(x.data(), b.data(), m, n);
  std::vector<float> s(n), u(size_t(n) * n), vt(size_t(n) * n), s2(n), u2(size_t(n) * n),
      vt2(size_t(n) * n);
  row_major_sgesdd(b, n, &s2, &u2, &vt2);
  const int lwork = pcaprofile::decomposition_work_size(n);
  std::vector<float> work(lwork);
  std::vector<int> iwork(8 * size_t(n));
  ASSERT_EQ(pcaprofile::decompose(b.data(), n, s.data(), u.data(), vt.data(), work.data(), lwork,
                                  iwork.data()),
            0);
  EXPECT_EQ(std::memcmp(s.data(), s2.data(), s.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(vt.data(), vt2.data(), vt.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(u.data(), u2.data(), u.size() * sizeof(float)), 0);
}

TEST(PrincipalComponents, OnePixelStaysFinite) {
  std::vector<float> x = {3.0f, -2.0f, 8.0f};
  const std::vector<float> planes = scores_of(x, 1, 3, 3);
  for (float v : planes) EXPECT_TRUE(std::isfinite(v));
  for (float v : planes) EXPECT_EQ(v, 0.0f);  // one pixel centres to zero
}

// The kernels link the serial build, so no thread count can change a sum;
// the threaded build would report 1 (pthreads) or 2 (OpenMP).
TEST(PrincipalComponents, TheLinkedBlasIsTheSerialBuild) {
  EXPECT_EQ(openblas_get_parallel(), 0);
}

}  // namespace

// Whatever the machine's alternatives select, this binary maps the one BLAS
// the plug-in maps, and no other.
TEST(PrincipalComponents, OnlyTheSerialOpenBlasIsMapped) {
  const std::vector<std::string> mapped = quindor::test::mapped_blas_libraries();
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0], quindor::test::serial_openblas());
}
