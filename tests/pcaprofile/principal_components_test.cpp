// Centring, scatter matrix and component scores against a double-precision
// computation made here (eigenvectors of the covariance by dsyev), and the
// kernels against the plain sums in the order they promise.
#include <gtest/gtest.h>

#include <cblas.h>
#include <lapack.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "pcaprofile/principal_components.h"
#include "tests/support/test_support.h"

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
    // Latent k has standard deviation 10 / (k + 1), so 10, 5, 3.33 and so on. Unequal variances
    // keep the components apart; with equal ones the axes would not be unique and could not be
    // compared.
    for (int k = 0; k < n; ++k) latent[k] = gauss(rng) * (10.0 / (k + 1));
    for (int i = 0; i < n; ++i) {
      // Each band gets its own offset, so centring has a non-zero mean to remove.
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

// Divides by m - 1, so m must be at least 2. The tests that call it use 900 and 1200 pixels.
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

// The view only points into x, so x must outlive it.
pcaprofile::CubeView float_cube(const std::vector<float> &x, int m, int n) {
  pcaprofile::CubeView cube;
  cube.floats = x.data();
  cube.pixels = size_t(m);
  cube.bands = size_t(n);
  cube.band_stride = size_t(m);
  cube.pixel_stride = 1;
  return cube;
}

// Runs the plug-in's steps on x; returns the score planes of components 1..pcas.
std::vector<float> scores_of(const std::vector<float> &x, int m, int n, int pcas,
                             std::vector<float> *scatter = nullptr) {
  // Each step feeds the next: the means centre the scatter matrix, its decomposition fills vt, and
  // the first pcas rows of vt are the axes for the scores.
  const pcaprofile::CubeView cube = float_cube(x, m, n);
  std::vector<float> means(n), b(size_t(n) * n), s(n), u(size_t(n) * n), vt(size_t(n) * n),
      planes(size_t(m) * pcas);
  EXPECT_TRUE(pcaprofile::band_means(cube, means.data()));
  EXPECT_TRUE(pcaprofile::scatter_matrix(cube, means.data(), b.data()));
  // Copied before decompose is handed b, so the caller gets the scatter matrix whatever the
  // decomposition does to its input.
  if (scatter) *scatter = b;
  const int lwork = pcaprofile::decomposition_work_size(n);
  std::vector<float> work(lwork);
  std::vector<int> iwork(8 * size_t(n));
  EXPECT_EQ(pcaprofile::decompose(b.data(), n, s.data(), u.data(), vt.data(), work.data(), lwork,
                                  iwork.data()),
            0);
  EXPECT_TRUE(pcaprofile::project_scores(cube, means.data(), vt.data(), size_t(pcas), planes.data()));
  return planes;
}

// The order the kernels promise, written as plainly as it reads: chunks of
// kChunkPixels, single-precision sums over a chunk's pixels in order, the
// chunks added in double in order; scores summed over the bands in order.
struct PlainSteps {
  std::vector<float> means, scatter, scores;
};

// Takes the axes as an argument instead of decomposing, so a difference from kernel_steps can only
// come from the three summing kernels. Reading through cube.at lets one loop serve both layouts.
PlainSteps plain_steps(const pcaprofile::CubeView &cube, const std::vector<float> &vt, size_t pcas) {
  const size_t m = cube.pixels, n = cube.bands, chunk = pcaprofile::kChunkPixels;
  PlainSteps r;
  r.means.resize(n);
  for (size_t b = 0; b < n; ++b) {
    double total = 0.0;
    for (size_t first = 0; first < m; first += chunk) {
      // The float sum restarts in each chunk. Rounding depends on where the sum is split, so other
      // chunk borders could change the last bits and fail the comparison.
      float part = 0.0f;
      for (size_t p = first; p < std::min(m, first + chunk); ++p) part += cube.at(b, p);
      total += double(part);
    }
    r.means[b] = float(total / double(m));
  }
  // Captures r by reference and subtracts the mean already rounded to float, so r.means must be
  // complete before the first call.
  auto centred = [&](size_t b, size_t p) { return cube.at(b, p) - r.means[b]; };
  r.scatter.resize(n * n);
  // The minus sign makes the result minus the covariance. For m = 5000 the factor is -1/4999; a
  // single pixel takes -1 instead of dividing by zero.
  const double scale = m > 1 ? -1.0 / (double(m) - 1.0) : -1.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i; j < n; ++j) {
      double total = 0.0;
      for (size_t first = 0; first < m; first += chunk) {
        float part = 0.0f;
        for (size_t p = first; p < std::min(m, first + chunk); ++p)
          part += centred(i, p) * centred(j, p);
        total += double(part);
      }
      // Only j >= i is summed and the value is stored on both sides of the diagonal, which makes
      // the matrix symmetric to the last bit.
      r.scatter[i * n + j] = r.scatter[j * n + i] = float(total * scale);
    }
  r.scores.resize(pcas * m);
  for (size_t j = 0; j < pcas; ++j)
    for (size_t p = 0; p < m; ++p) {
      // Unlike the means and the scatter, a score stays in single precision throughout and has no
      // chunks, as it runs over bands and not pixels.
      float sum = 0.0f;
      for (size_t k = 0; k < n; ++k) sum += centred(k, p) * vt[j * n + k];
      r.scores[j * m + p] = sum;
    }
  return r;
}

// Uses EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
PlainSteps kernel_steps(const pcaprofile::CubeView &cube, const std::vector<float> &vt, size_t pcas) {
  PlainSteps r;
  r.means.resize(cube.bands);
  r.scatter.resize(cube.bands * cube.bands);
  r.scores.resize(pcas * cube.pixels);
  EXPECT_TRUE(pcaprofile::band_means(cube, r.means.data()));
  EXPECT_TRUE(pcaprofile::scatter_matrix(cube, r.means.data(), r.scatter.data()));
  EXPECT_TRUE(pcaprofile::project_scores(cube, r.means.data(), vt.data(), pcas, r.scores.data()));
  return r;
}

void expect_same_bits(const std::vector<float> &a, const std::vector<float> &b, const char *what) {
  // A fatal check, since memcmp would read past the shorter vector if the sizes differed. It
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.size(), b.size()) << what;
  // Comparing bytes is stricter than comparing numbers: 0.0 and -0.0 count as different.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << what;
}

// Random doubles in either layout, sizes that fill no chunk, pack or tile
// evenly, and random axes: the kernels give the plain sums bit for bit.
TEST(PrincipalComponents, KernelsEqualThePlainSumsBitForBit) {
  // The one-pixel case reaches the m == 1 branch of the scale, and {300, 1, 1} has a single band
  // and so a 1 x 1 scatter matrix.
  struct Case {
    size_t pixels, bands, pcas;
    bool interleaved;
  } cases[] = {{5000, 37, 9, false}, {5000, 37, 9, true}, {1, 3, 2, false},
               {300, 1, 1, false},   {2048, 16, 16, true}, {4099, 20, 7, false}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> sample(-40.0, 900.0);
  std::uniform_real_distribution<float> axis(-1.0f, 1.0f);
  for (const Case &c : cases) {
    std::vector<double> data(c.pixels * c.bands);
    for (double &v : data) v = sample(rng);
    std::vector<float> vt(c.bands * c.bands);
    for (float &v : vt) v = axis(rng);
    const double shift = -40.0;
    const pcaprofile::CubeView cube =
        c.interleaved ? pcaprofile::pixel_interleaved(data.data(), c.pixels, c.bands, shift)
                      : pcaprofile::band_sequential(data.data(), c.pixels, c.bands, shift);
    const PlainSteps plain = plain_steps(cube, vt, c.pcas), fast = kernel_steps(cube, vt, c.pcas);
    SCOPED_TRACE(testing::Message() << c.pixels << " x " << c.bands << (c.interleaved ? " PV" : " BV"));
    expect_same_bits(fast.means, plain.means, "means");
    expect_same_bits(fast.scatter, plain.scatter, "scatter");
    expect_same_bits(fast.scores, plain.scores, "scores");
  }
}

TEST(PrincipalComponents, SameBytesAtAnyThreadCount) {
  const int m = 9000, n = 30;
  const std::vector<float> x = correlated_cube(m, n, 4);
  // The thread count outlives the test, so it is remembered here and restored at the end. A
  // mismatch in expect_same_bits does not skip the restore, as its fatal check returns only from
  // the helper.
  const int all = omp_get_max_threads();
  std::vector<float> first_scatter;
  const std::vector<float> first = scores_of(x, m, n, n, &first_scatter);
  for (int threads : {1, 2, 3, all}) {
    omp_set_num_threads(threads);
    std::vector<float> scatter;
    const std::vector<float> again = scores_of(x, m, n, n, &scatter);
    expect_same_bits(scatter, first_scatter, "scatter");
    expect_same_bits(again, first, "scores");
  }
  omp_set_num_threads(all);
}

TEST(PrincipalComponents, ScatterIsMinusTheCovariance) {
  const int m = 900, n = 6;
  const std::vector<float> x = correlated_cube(m, n, 1);
  const DoublePca d = double_pca(x, m, n);
  // covariance_centerBV centres its first argument in place, so it gets a copy; the last loop
  // checks those centred samples too.
  std::vector<float> centred = x, b(size_t(n) * n);
  covariance_centerBV(centred.data(), b.data(), m, n);
  // The tolerance scales with the largest covariance entry: an entry of 400 allows an error of
  // 0.04 everywhere in the matrix.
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
  // Singular values are magnitudes in descending order, so decomposing minus the covariance still
  // puts the axis of largest variance first, and plane j pairs with row j of d.axes.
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
      // An axis may come out negated. The sign is taken from the whole plane, since one pixel near
      // zero could mislead: expected {3, -1} against {-3, 1} gives -10, hence sign -1.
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
    // The 500 sevens sum exactly to 3500, so the mean is exactly 7 and the band centres to zero.
    // EXPECT_EQ also accepts the -0.0 that the negative scale can produce.
    EXPECT_EQ(scatter[size_t(2) * n + i], 0.0f);
    EXPECT_EQ(scatter[size_t(i) * n + 2], 0.0f);
  }
  std::vector<float> shifted = x;
  // A common offset moves only the means, so the scores should stay the same up to sign. Floats
  // near 1000 lie about 6e-5 apart, so the shift itself rounds the samples and exact equality
  // cannot be asked for.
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
  // The only axis is +1 or -1, so pixel 0 settles the sign for the whole band.
  const double sign = (only[0] * (band[0] - mean)) < 0 ? -1.0 : 1.0;
  for (int p = 0; p < m; ++p) EXPECT_NEAR(only[p], sign * (band[p] - mean), 1e-3);
}

// What a row-major interface does: transpose in, decompose column-major,
// transpose the factors out.
void row_major_sgesdd(std::vector<float> b, int n, std::vector<float> *s, std::vector<float> *u,
                      std::vector<float> *vt) {
  // The caller must size s, u and vt beforehand; they are written by index.
  std::vector<float> a(size_t(n) * n), cu(size_t(n) * n), cvt(size_t(n) * n), work(1);
  std::vector<int> iwork(8 * size_t(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[size_t(j) * n + i] = b[size_t(i) * n + j];
  // An lwork of -1 is a query: sgesdd decomposes nothing and puts the workspace size it wants in
  // work[0].
  int lwork = -1, info = 0;
  LAPACK_sgesdd("A", &n, &n, a.data(), &n, s->data(), cu.data(), &n, cvt.data(), &n, work.data(),
                &lwork, iwork.data(), &info);
  ASSERT_EQ(info, 0);
  // The size comes back as a float, which may have been rounded down; the extra element covers
  // that.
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
  // Runs first and takes b by value, so decompose below starts from the same matrix.
  row_major_sgesdd(b, n, &s2, &u2, &vt2);
  const int lwork = pcaprofile::decomposition_work_size(n);
  std::vector<float> work(lwork);
  std::vector<int> iwork(8 * size_t(n));
  ASSERT_EQ(pcaprofile::decompose(b.data(), n, s.data(), u.data(), vt.data(), work.data(), lwork,
                                  iwork.data()),
            0);
  EXPECT_EQ(std::memcmp(s.data(), s2.data(), s.size() * sizeof(float)), 0);
  // Byte equality leaves no freedom of sign, unlike the comparison of scores: both routes must
  // return the very same vectors.
  EXPECT_EQ(std::memcmp(vt.data(), vt2.data(), vt.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(u.data(), u2.data(), u.size() * sizeof(float)), 0);
}

TEST(PrincipalComponents, OnePixelStaysFinite) {
  // Each mean equals the pixel itself, for example 3 / 1 = 3, so the scatter matrix is all zeros
  // and the decomposition has to cope with that.
  std::vector<float> x = {3.0f, -2.0f, 8.0f};
  const std::vector<float> planes = scores_of(x, 1, 3, 3);
  ASSERT_EQ(planes.size(), 3u);
  for (float v : planes) EXPECT_TRUE(std::isfinite(v));
  for (float v : planes) EXPECT_EQ(v, 0.0f);  // one pixel centres to zero
}

// The kernels carry the serial build, so no thread count can change a sum;
// the threaded build would report 1 (pthreads) or 2 (OpenMP).
TEST(PrincipalComponents, TheLinkedBlasIsTheSerialBuild) {
  EXPECT_EQ(openblas_get_parallel(), 0);
}

}  // namespace

// Whatever the machine's alternatives select, the kernels map no shared
// BLAS: the serial build is linked into them.
TEST(PrincipalComponents, NoSharedBlasIsMapped) {
  // Comparing with an empty list, not just testing for emptiness, makes a failure print the
  // libraries found.
  EXPECT_EQ(quindor::test::mapped_blas_libraries(), std::vector<std::string>());
}
