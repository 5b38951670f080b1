/*
 * principal_components.cpp - band means, scatter matrix and scores straight
 * from the cube, and the decomposition through LAPACK's sgesdd (the serial
 * OpenBLAS build, cmake/QuindorBlas.cmake: it runs on the caller's thread
 * and starts none of its own), all in single precision.
 *
 * The cube is taken a few hundred pixels at a time: their centred spectra
 * are packed pixel after pixel into a small buffer that stays in the
 * processor's cache, and the products are summed from there.  The scatter
 * matrix is built from tiles of 4 x 16 band pairs held in registers while
 * the pixels of the buffer go by, so every pair's sum still adds its pixels
 * one after another; the scores run for eight pixels side by side, each a
 * sum over the bands in order.  Each chunk of kChunkPixels pixels is one task of
 * the OpenMP team and writes its own partial sums; the partials are then
 * added chunk after chunk.  So the bytes depend on the image alone, not on
 * the number of threads nor on how the chunks were shared out.
 */
#include "pcaprofile/principal_components.h"

#include <lapack.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin_frame/openmp_run.h"

namespace pcaprofile {

namespace {

typedef float Floats8 __attribute__((vector_size(32)));

// Pixels packed at a time: their spectra stay in the level-2 cache.
constexpr size_t kPackPixels = 256;
static_assert(kChunkPixels % kPackPixels == 0, "a chunk is whole packs");

size_t round_up(size_t value, size_t step) { return (value + step - 1) / step * step; }

// Unaligned loads and stores of eight floats (a float times a vector is
// taken lane by lane).
#define LOAD8(v, p) std::memcpy(&(v), (p), sizeof(Floats8))
#define STORE8(p, v) std::memcpy((p), &(v), sizeof(Floats8))

// The centred spectra of pixels first .. first + count - 1, one row of `ld`
// floats per pixel (columns n .. ld - 1 zero).
void pack_centred(const CubeView &cube, const float *means, size_t first, size_t count, size_t ld,
                  float *pack) {
  const size_t n = cube.bands;
  if (cube.pixel_stride == 1) {  // band after band: read along the band
    for (size_t b = 0; b < n; ++b) {
      const float mean = means ? means[b] : 0.0f;
      for (size_t p = 0; p < count; ++p) pack[p * ld + b] = cube.at(b, first + p) - mean;
    }
  } else {
    for (size_t p = 0; p < count; ++p)
      for (size_t b = 0; b < n; ++b)
        pack[p * ld + b] = cube.at(b, first + p) - (means ? means[b] : 0.0f);
  }
  for (size_t p = 0; p < count; ++p)
    for (size_t b = n; b < ld; ++b) pack[p * ld + b] = 0.0f;
}

// acc[i][j] += c_i * c_j over the packed pixels in order, for the tiles of
// rows i0..i0+3 and columns j0..j0+15 that reach the upper triangle.
__attribute__((target_clones("avx2", "default"))) void accumulate_products(
    const float *pack, size_t count, size_t rows, size_t ld, float *acc) {
  for (size_t i0 = 0; i0 < rows; i0 += 4) {
    for (size_t j0 = i0 / 16 * 16; j0 < ld; j0 += 16) {
      float *a = acc + i0 * ld + j0;
      Floats8 s00, s01, s10, s11, s20, s21, s30, s31;
      LOAD8(s00, a);
      LOAD8(s01, a + 8);
      LOAD8(s10, a + ld);
      LOAD8(s11, a + ld + 8);
      LOAD8(s20, a + 2 * ld);
      LOAD8(s21, a + 2 * ld + 8);
      LOAD8(s30, a + 3 * ld);
      LOAD8(s31, a + 3 * ld + 8);
      for (size_t p = 0; p < count; ++p) {
        const float *row = pack + p * ld;
        Floats8 b0, b1;
        LOAD8(b0, row + j0);
        LOAD8(b1, row + j0 + 8);
        const float x0 = row[i0], x1 = row[i0 + 1], x2 = row[i0 + 2], x3 = row[i0 + 3];
        s00 = s00 + x0 * b0;
        s01 = s01 + x0 * b1;
        s10 = s10 + x1 * b0;
        s11 = s11 + x1 * b1;
        s20 = s20 + x2 * b0;
        s21 = s21 + x2 * b1;
        s30 = s30 + x3 * b0;
        s31 = s31 + x3 * b1;
      }
      STORE8(a, s00);
      STORE8(a + 8, s01);
      STORE8(a + ld, s10);
      STORE8(a + ld + 8, s11);
      STORE8(a + 2 * ld, s20);
      STORE8(a + 2 * ld + 8, s21);
      STORE8(a + 3 * ld, s30);
      STORE8(a + 3 * ld + 8, s31);
    }
  }
}

// The centred samples of pixels first .. first + count - 1 band after band,
// `stride` floats per band (the rest of each band's row zero).
void pack_bands(const CubeView &cube, const float *means, size_t first, size_t count,
                size_t stride, float *pack) {
  for (size_t b = 0; b < cube.bands; ++b) {
    float *row = pack + b * stride;
    for (size_t p = 0; p < count; ++p) row[p] = cube.at(b, first + p) - means[b];
    for (size_t p = count; p < stride; ++p) row[p] = 0.0f;
  }
}

// Scores of the packed pixels, eight pixels side by side and four components
// at a time: out[j * stride + p] is the sum over bands k in order of
// c_k(p) * axes[j][k] (axes: rows of n floats, padded to a multiple of four
// rows with zeros).
__attribute__((target_clones("avx2", "default"))) void accumulate_scores(
    const float *pack, size_t stride, size_t n, const float *axes, size_t rows, float *out) {
  for (size_t p0 = 0; p0 < stride; p0 += 8) {
    for (size_t j = 0; j < rows; j += 4) {
      const float *a0 = axes + j * n, *a1 = a0 + n, *a2 = a1 + n, *a3 = a2 + n;
      Floats8 s0 = {0, 0, 0, 0, 0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
      for (size_t k = 0; k < n; ++k) {
        Floats8 c;
        LOAD8(c, pack + k * stride + p0);
        s0 = s0 + c * a0[k];
        s1 = s1 + c * a1[k];
        s2 = s2 + c * a2[k];
        s3 = s3 + c * a3[k];
      }
      STORE8(out + j * stride + p0, s0);
      STORE8(out + (j + 1) * stride + p0, s1);
      STORE8(out + (j + 2) * stride + p0, s2);
      STORE8(out + (j + 3) * stride + p0, s3);
    }
  }
}

// Per-thread buffers of one parallel region, allocated by each thread; the
// region reports whether all of them could be had.
struct ThreadBuffer {
  float *data = nullptr;
  explicit ThreadBuffer(size_t floats)
      : data(static_cast<float *>(std::calloc(floats ? floats : 1, sizeof(float)))) {}
  ~ThreadBuffer() { std::free(data); }
  ThreadBuffer(const ThreadBuffer &) = delete;
  ThreadBuffer &operator=(const ThreadBuffer &) = delete;
};

}  // namespace

CubeView band_sequential(const double *data, size_t pixels, size_t bands, double shift) {
  CubeView v;
  v.doubles = data;
  v.pixels = pixels;
  v.bands = bands;
  v.band_stride = pixels;
  v.pixel_stride = 1;
  v.shift = shift;
  return v;
}

CubeView pixel_interleaved(const double *data, size_t pixels, size_t bands, double shift) {
  CubeView v = band_sequential(data, pixels, bands, shift);
  v.band_stride = 1;
  v.pixel_stride = bands;
  return v;
}

size_t chunk_count(size_t pixels) { return (pixels + kChunkPixels - 1) / kChunkPixels; }

size_t scatter_tile_floats(size_t bands) { return round_up(bands, 4) * round_up(bands, 16); }

bool band_sum_partials(const CubeView &cube, float *partial) {
  const size_t m = cube.pixels, n = cube.bands, chunks = chunk_count(m);
  if (m == 0 || n == 0) return true;
#pragma omp parallel for schedule(dynamic)
  for (size_t c = 0; c < chunks; ++c) {
    const size_t first = c * kChunkPixels, last = first + kChunkPixels < m ? first + kChunkPixels : m;
    float *sums = partial + c * n;
    // Eight bands side by side: eight sums, each still in pixel order.
    for (size_t b0 = 0; b0 < n; b0 += 8) {
      const size_t width = n - b0 < 8 ? n - b0 : 8;
      float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (size_t p = first; p < last; ++p)
        for (size_t k = 0; k < width; ++k) s[k] = s[k] + cube.at(b0 + k, p);
      for (size_t k = 0; k < width; ++k) sums[b0 + k] = s[k];
    }
  }
  return true;
}

namespace {

// Every chunk's products into chunk_sums(c) (zeroed first), the threads
// taking runs of `per_thread` whole chunks.
template <class ChunkSums>
bool chunk_products(const CubeView &cube, const float *means, size_t threads, size_t per_thread,
                    ChunkSums chunk_sums) {
  const size_t m = cube.pixels, n = cube.bands, chunks = chunk_count(m);
  const size_t rows = round_up(n, 4), ld = round_up(n, 16), tile = rows * ld;
  bool complete = true;
#pragma omp parallel num_threads(int(threads)) reduction(&& : complete)
  {
    ThreadBuffer pack(kPackPixels * ld);
    complete = pack.data != nullptr;
#pragma omp for schedule(static, per_thread)
    for (size_t c = 0; c < chunks; ++c) {
      if (!pack.data) continue;
      float *sums = chunk_sums(c);
      std::memset(sums, 0, tile * sizeof(float));
      const size_t last = (c + 1) * kChunkPixels < m ? (c + 1) * kChunkPixels : m;
      for (size_t first = c * kChunkPixels; first < last; first += kPackPixels) {
        const size_t count = last - first < kPackPixels ? last - first : kPackPixels;
        pack_centred(cube, means, first, count, ld, pack.data);
        accumulate_products(pack.data, count, rows, ld, sums);
      }
    }
  }
  return complete;
}

// totals[e] += double(chunk_sums(c)[e]), chunk after chunk for each entry.
template <class ChunkSums>
void add_chunk_sums(ChunkSums chunk_sums, size_t chunks, size_t size, double *totals) {
  constexpr size_t kStrip = 256;
  const size_t strips = (size + kStrip - 1) / kStrip;
#pragma omp parallel for schedule(dynamic)
  for (size_t strip = 0; strip < strips; ++strip) {
    const size_t first = strip * kStrip, last = first + kStrip < size ? first + kStrip : size;
    for (size_t c = 0; c < chunks; ++c) {
      const float *sums = chunk_sums(c);
      for (size_t e = first; e < last; ++e) totals[e] += double(sums[e]);
    }
  }
}

size_t thread_count() { return size_t(omp_get_max_threads() > 0 ? omp_get_max_threads() : 1); }

}  // namespace

bool scatter_partials(const CubeView &cube, const float *means, float *partial) {
  const size_t chunks = chunk_count(cube.pixels), tile = scatter_tile_floats(cube.bands);
  if (cube.bands == 0 || chunks == 0) return true;
  const size_t threads = thread_count(), per_thread = (chunks + threads - 1) / threads;
  return chunk_products(cube, means, threads, per_thread,
                        [&](size_t c) { return partial + c * tile; });
}

void add_partials(const float *partial, size_t chunks, size_t size, double *totals) {
  add_chunk_sums([&](size_t c) { return partial + c * size; }, chunks, size, totals);
}

void means_from_totals(const double *totals, size_t n, size_t m, float *means) {
  for (size_t b = 0; b < n; ++b) means[b] = float(totals[b] / double(m));
}

void scatter_from_totals(const double *totals, size_t n, size_t m, float *scatter) {
  const size_t ld = round_up(n, 16);
  const double scale = m > 1 ? -1.0 / (double(m) - 1.0) : -1.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i; j < n; ++j)
      scatter[i * n + j] = scatter[j * n + i] = float(totals[i * ld + j] * scale);
}

bool band_means(const CubeView &cube, float *means) {
  const size_t m = cube.pixels, n = cube.bands, chunks = chunk_count(m);
  if (m == 0 || n == 0) return true;
  float *partial = static_cast<float *>(std::malloc(chunks * n * sizeof(float)));
  double *totals = static_cast<double *>(std::calloc(n, sizeof(double)));
  const bool complete = partial && totals && band_sum_partials(cube, partial);
  if (complete) {
    add_partials(partial, chunks, n, totals);
    means_from_totals(totals, n, m, means);
  }
  std::free(partial);
  std::free(totals);
  return complete;
}

bool scatter_matrix(const CubeView &cube, const float *means, float *scatter) {
  const size_t m = cube.pixels, n = cube.bands, chunks = chunk_count(m);
  if (n == 0) return true;
  const size_t tile = scatter_tile_floats(n);
  // Each thread takes a run of whole chunks and writes their partial sums
  // first: in a region of its own, on pages no other thread touches, since
  // fresh pages that several threads fault in at once queue on one
  // page-table lock.
  const size_t threads = thread_count();
  const size_t per_thread = (chunks + threads - 1) / threads;
  const size_t region = round_up(per_thread * tile, size_t(2) << 20 >> 2);  // 2 MiB of floats
  float *partial = static_cast<float *>(std::malloc((threads * region + 1) * sizeof(float)));
  double *totals = static_cast<double *>(std::calloc(tile, sizeof(double)));
  auto chunk_sums = [&](size_t c) { return partial + (c / per_thread) * region + (c % per_thread) * tile; };
  const bool complete =
      partial && totals && chunk_products(cube, means, threads, per_thread, chunk_sums);
  if (complete) {
    add_chunk_sums(chunk_sums, chunks, tile, totals);
    scatter_from_totals(totals, n, m, scatter);
  }
  std::free(partial);
  std::free(totals);
  return complete;
}

bool project_scores(const CubeView &cube, const float *means, const float *vt, size_t pcas,
                    float *scores) {
  const size_t m = cube.pixels, n = cube.bands;
  if (m == 0 || n == 0 || pcas == 0) return true;
  // The axes of components 1..pcas, then zero rows up to a multiple of four.
  const size_t rows = round_up(pcas, 4);
  std::vector<float> axes(rows * n, 0.0f);
  std::memcpy(axes.data(), vt, pcas * n * sizeof(float));
  const size_t packs = (m + kPackPixels - 1) / kPackPixels;
  bool complete = true;
#pragma omp parallel reduction(&& : complete)
  {
    ThreadBuffer pack(kPackPixels * n), out(kPackPixels * rows);
    complete = pack.data != nullptr && out.data != nullptr;
    // Runs of packs, so each thread writes the scores of pixels of its own.
#pragma omp for schedule(static)
    for (size_t k = 0; k < packs; ++k) {
      if (!pack.data || !out.data) continue;
      const size_t first = k * kPackPixels, count = m - first < kPackPixels ? m - first : kPackPixels;
      const size_t stride = round_up(count, 8);
      pack_bands(cube, means, first, count, stride, pack.data);
      accumulate_scores(pack.data, stride, n, axes.data(), rows, out.data);
      for (size_t j = 0; j < pcas; ++j)
        std::memcpy(scores + j * m + first, out.data + j * stride, count * sizeof(float));
    }
  }
  return complete;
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

}  // namespace pcaprofile

extern "C" void covariance_centerBV(float *a, float *b, int m, int n) {
  if (a == nullptr || b == nullptr || m <= 0 || n <= 0) return;
  const quindor::frame::OpenMpRun openmp;
  pcaprofile::CubeView cube;
  cube.floats = a;
  cube.pixels = size_t(m);
  cube.bands = size_t(n);
  cube.band_stride = size_t(m);
  cube.pixel_stride = 1;
  float *means = static_cast<float *>(std::malloc(size_t(n) * sizeof(float)));
  if (means == nullptr || !pcaprofile::band_means(cube, means) ||
      !pcaprofile::scatter_matrix(cube, means, b)) {
    std::perror("no memoria");
    std::free(means);
    return;
  }
  for (size_t i = 0; i < size_t(n); ++i) {
    float *band = a + i * size_t(m);
    for (size_t p = 0; p < size_t(m); ++p) band[p] = band[p] - means[i];
  }
  std::free(means);
}
