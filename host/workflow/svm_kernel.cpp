/*
 * svm_kernel.cpp - the paths of svm_kernel.h: AVX-512, AVX2 with FMA, and
 * plain x86-64 (scalar std::fma, exactly defined everywhere), in double and
 * in single precision, each compiled from svm_kernel_body.inc for its own
 * instruction set and chosen at run time; and the training's distances in
 * double precision from svm_gram_body.inc, the same way.  No contraction:
 * every fused multiply-add is written out, so all paths of a precision
 * perform the same exact operations on every pixel (the distances use none).
 */
#include "host/workflow/svm_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quindor {

namespace {

constexpr size_t kMaxVoteClasses = 64;  // votes on the stack up to this many classes

// Where the training distances go: entry (i, j) at data[i * row + j * column].
// With `norms`, a tile's dot products go out as libsvm's kernel values,
// exp(-gamma * (n_i + n_j - 2 dot)), through the C library's exp.
struct GramOut {
  double *data;
  size_t row, column;
  const double *norms = nullptr;
  double gamma = 0;
  double &at(size_t i, size_t j) const { return data[i * row + j * column]; }
  void put(size_t i, size_t j0, const double *tile, size_t width) const {
    if (norms == nullptr) {
      for (size_t c = 0; c < width; ++c) at(i, j0 + c) = tile[c];
      return;
    }
    for (size_t c = 0; c < width; ++c)
      at(i, j0 + c) = std::exp(-gamma * (norms[i] + norms[j0 + c] - 2 * tile[c]));
  }
};

// The exponential's constants: ln 2 split in two so that n ln 2 is taken
// off exactly, and a Taylor series whose first omitted term on
// |r| <= ln 2 / 2 is below a unit in the last place.
template <class E>
struct ExpConstants;
template <>
struct ExpConstants<double> {
  static constexpr double shifter = 0x1.8p52, log2e = 0x1.71547652b82fep0;
  static constexpr double ln2_high = 0x1.62e42fefa39efp-1, ln2_low = 0x1.abc9e3b39803fp-56;
  static constexpr double lowest = -708.0;  // exp above 1e-308
  static constexpr int degree = 13;
  static constexpr double inverse_factorials[14] = {
      1.0,           1.0,            1.0 / 2,         1.0 / 6,         1.0 / 24,
      1.0 / 120,     1.0 / 720,      1.0 / 5040,      1.0 / 40320,     1.0 / 362880,
      1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600, 1.0 / 6227020800.0};
};
template <>
struct ExpConstants<float> {
  static constexpr float shifter = 0x1.8p23f, log2e = 0x1.715476p0f;
  static constexpr float ln2_high = 0x1.62e430p-1f, ln2_low = -0x1.05c610p-29f;
  static constexpr float lowest = -87.0f;  // exp above 1e-38
  static constexpr int degree = 7;
  static constexpr float inverse_factorials[8] = {1.0f,        1.0f,         1.0f / 2,   1.0f / 6,
                                                  1.0f / 24,   1.0f / 120,   1.0f / 720, 1.0f / 5040};
};

template <class E, class Bits>
E plain_power_of_two(E k, E shifter, int bias, int mantissa) {
  Bits bits, base;
  std::memcpy(&bits, &k, sizeof bits);
  std::memcpy(&base, &shifter, sizeof base);
  bits = Bits(Bits(bits - base + Bits(bias)) << mantissa);
  E out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

template <class Element, class Bits, int bias, int mantissa>
struct Scalar {
  using T = Element;
  using E = Element;
  static constexpr size_t lanes = 1;
  static T zero() { return T(0); }
  static T set1(E v) { return v; }
  static T load(const E *p) { return *p; }
  static void store(E *p, T v) { *p = v; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T fma(T a, T b, T c) { return std::fma(a, b, c); }
  static T max(T a, T b) { return a > b ? a : b; }  // as the vector instructions: b on ties
  static T power_of_two(T k, T shifter) {
    return plain_power_of_two<E, Bits>(k, shifter, bias, mantissa);
  }
};

namespace plain_double {
using V = Scalar<double, uint64_t, 1023, 52>;
constexpr size_t kNV = 4, kTS = 4;
#include "host/workflow/svm_kernel_body.inc"
constexpr size_t kGramRows = 4;
#include "host/workflow/svm_gram_body.inc"
}  // namespace plain_double
namespace plain_single {
using V = Scalar<float, uint32_t, 127, 23>;
constexpr size_t kNV = 4, kTS = 4;
#include "host/workflow/svm_kernel_body.inc"
}  // namespace plain_single

// Each vector path's functions compiled for its instruction set (GCC's
// pragma, or clang's equivalent).
#if defined(__clang__)
#define QUINDOR_TARGET_BEGIN(isa) \
  _Pragma(QUINDOR_STRING(clang attribute push(__attribute__((target(isa))), apply_to = function)))
#define QUINDOR_TARGET_END _Pragma("clang attribute pop")
#else
#define QUINDOR_TARGET_BEGIN(isa) _Pragma("GCC push_options") _Pragma(QUINDOR_STRING(GCC target(isa)))
#define QUINDOR_TARGET_END _Pragma("GCC pop_options")
#endif
#define QUINDOR_STRING(x) #x

QUINDOR_TARGET_BEGIN("avx2,fma")
namespace avx2_double {
struct V {
  using T = __m256d;
  using E = double;
  static constexpr size_t lanes = 4;
  static T zero() { return _mm256_setzero_pd(); }
  static T set1(E v) { return _mm256_set1_pd(v); }
  static T load(const E *p) { return _mm256_loadu_pd(p); }
  static void store(E *p, T v) { _mm256_storeu_pd(p, v); }
  static T add(T a, T b) { return _mm256_add_pd(a, b); }
  static T sub(T a, T b) { return _mm256_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm256_mul_pd(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_pd(a, b, c); }
  static T max(T a, T b) { return _mm256_max_pd(a, b); }
  static T power_of_two(T k, T shifter) {
    __m256i bits = _mm256_sub_epi64(_mm256_castpd_si256(k), _mm256_castpd_si256(shifter));
    bits = _mm256_slli_epi64(_mm256_add_epi64(bits, _mm256_set1_epi64x(1023)), 52);
    return _mm256_castsi256_pd(bits);
  }
};
constexpr size_t kNV = 3, kTS = 4;
#include "host/workflow/svm_kernel_body.inc"
constexpr size_t kGramRows = 2;
#include "host/workflow/svm_gram_body.inc"
}  // namespace avx2_double
namespace avx2_single {
struct V {
  using T = __m256;
  using E = float;
  static constexpr size_t lanes = 8;
  static T zero() { return _mm256_setzero_ps(); }
  static T set1(E v) { return _mm256_set1_ps(v); }
  static T load(const E *p) { return _mm256_loadu_ps(p); }
  static void store(E *p, T v) { _mm256_storeu_ps(p, v); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  static T power_of_two(T k, T shifter) {
    __m256i bits = _mm256_sub_epi32(_mm256_castps_si256(k), _mm256_castps_si256(shifter));
    bits = _mm256_slli_epi32(_mm256_add_epi32(bits, _mm256_set1_epi32(127)), 23);
    return _mm256_castsi256_ps(bits);
  }
};
constexpr size_t kNV = 3, kTS = 4;
#include "host/workflow/svm_kernel_body.inc"
}  // namespace avx2_single
QUINDOR_TARGET_END

QUINDOR_TARGET_BEGIN("avx512f,fma")
// The zero-masked forms of max and shift below are the same instructions,
// without the unmasked forms' undefined source that GCC 12 warns about.
namespace avx512_double {
struct V {
  using T = __m512d;
  using E = double;
  static constexpr size_t lanes = 8;
  static T zero() { return _mm512_setzero_pd(); }
  static T set1(E v) { return _mm512_set1_pd(v); }
  static T load(const E *p) { return _mm512_loadu_pd(p); }
  static void store(E *p, T v) { _mm512_storeu_pd(p, v); }
  static T add(T a, T b) { return _mm512_add_pd(a, b); }
  static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_pd(a, b, c); }
  static T max(T a, T b) { return _mm512_maskz_max_pd(0xFF, a, b); }
  static T power_of_two(T k, T shifter) {
    __m512i bits = _mm512_sub_epi64(_mm512_castpd_si512(k), _mm512_castpd_si512(shifter));
    bits = _mm512_maskz_slli_epi64(0xFF, _mm512_add_epi64(bits, _mm512_set1_epi64(1023)), 52);
    return _mm512_castsi512_pd(bits);
  }
};
constexpr size_t kNV = 3, kTS = 8;
#include "host/workflow/svm_kernel_body.inc"
constexpr size_t kGramRows = 4;
#include "host/workflow/svm_gram_body.inc"
}  // namespace avx512_double
namespace avx512_single {
struct V {
  using T = __m512;
  using E = float;
  static constexpr size_t lanes = 16;
  static T zero() { return _mm512_setzero_ps(); }
  static T set1(E v) { return _mm512_set1_ps(v); }
  static T load(const E *p) { return _mm512_loadu_ps(p); }
  static void store(E *p, T v) { _mm512_storeu_ps(p, v); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  static T max(T a, T b) { return _mm512_maskz_max_ps(0xFFFF, a, b); }
  static T power_of_two(T k, T shifter) {
    __m512i bits = _mm512_sub_epi32(_mm512_castps_si512(k), _mm512_castps_si512(shifter));
    bits = _mm512_maskz_slli_epi32(0xFFFF, _mm512_add_epi32(bits, _mm512_set1_epi32(127)), 23);
    return _mm512_castsi512_ps(bits);
  }
};
constexpr size_t kNV = 3, kTS = 8;
#include "host/workflow/svm_kernel_body.inc"
}  // namespace avx512_single
QUINDOR_TARGET_END

using GramRows = void (*)(const double *, size_t, size_t, const double *, size_t, size_t, size_t,
                         const GramOut &, bool);

SvmKernelPath resolve(SvmKernelPath path) {
  if (path != SvmKernelPath::best) return path;
  if (svm_kernel_path_available(SvmKernelPath::avx512)) return SvmKernelPath::avx512;
  if (svm_kernel_path_available(SvmKernelPath::avx2)) return SvmKernelPath::avx2;
  return SvmKernelPath::plain;
}

template <class E>
SvmKernelArrays<E> arrays(const double *vectors, size_t count, size_t features,
                          const double *coefficients, const double *rho, const int32_t *per_class,
                          int32_t classes, double gamma) {
  SvmKernelArrays<E> m;
  m.features = features;
  m.vectors = count;
  m.padded = (count + kSvmKernelPanel - 1) / kSvmKernelPanel * kSvmKernelPanel;
  m.classes = classes;
  m.gamma = E(gamma);
  m.panels.assign(m.padded * features, E(0));
  m.norms.assign(m.padded, E(0));
  for (size_t s = 0; s < count; ++s) {
    E *panel = m.panels.data() + (s / kSvmKernelPanel) * features * kSvmKernelPanel +
               s % kSvmKernelPanel;
    E norm = 0;
    for (size_t f = 0; f < features; ++f) {
      const E v = E(vectors[s * features + f]);
      panel[f * kSvmKernelPanel] = v;
      norm = std::fma(v, v, norm);  // the same chain as a pixel's norm
    }
    m.norms[s] = norm;
  }
  const size_t k = size_t(classes > 0 ? classes : 0);
  m.coefficients.assign(coefficients, coefficients + (k > 0 ? k - 1 : 0) * count);
  m.rho.assign(rho, rho + k * (k > 0 ? k - 1 : 0) / 2);
  m.starts.assign(k + 1, 0);
  for (size_t c = 0; c < k; ++c) m.starts[c + 1] = m.starts[c] + size_t(per_class[c]);
  return m;
}

}  // namespace

SvmKernelModel make_svm_kernel_model(const double *vectors, size_t count, size_t features,
                                     const double *coefficients, const double *rho,
                                     const int32_t *per_class, int32_t classes, double gamma) {
  SvmKernelModel m;
  m.doubles = arrays<double>(vectors, count, features, coefficients, rho, per_class, classes, gamma);
  m.singles = arrays<float>(vectors, count, features, coefficients, rho, per_class, classes, gamma);
  return m;
}

bool svm_kernel_path_available(SvmKernelPath path) {
  switch (path) {
    case SvmKernelPath::best:
    case SvmKernelPath::plain:
      return true;
    case SvmKernelPath::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case SvmKernelPath::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  }
  return false;
}

size_t svm_kernel_scratch_bytes(const SvmKernelModel &model) {
  const SvmKernelArrays<double> &m = model.doubles;
  const size_t k = size_t(m.classes > 0 ? m.classes : 0);
  return sizeof(double) * kSvmKernelBlock * (1 + m.padded + k * (k > 0 ? k - 1 : 0) / 2);
}

namespace {

// The vectors in panels of W, feature f of panel p's column c at
// packed[(p * features + f) * W + c]; the last panel padded with zeros.
std::vector<double> gram_panels(const double *vectors, size_t count, size_t features) {
  constexpr size_t W = kSvmGramWidth;
  const size_t panels = (count + W - 1) / W;
  std::vector<double> packed(panels * features * W, 0.0);
  for (size_t j = 0; j < count; ++j)
    for (size_t f = 0; f < features; ++f)
      packed[((j / W) * features + f) * W + j % W] = vectors[j * features + f];
  return packed;
}

GramRows gram_path(SvmKernelPath path) {
  switch (resolve(path)) {
    case SvmKernelPath::avx512:
      return avx512_double::gram;
    case SvmKernelPath::avx2:
      return avx2_double::gram;
    default:
      return plain_double::gram;
  }
}

// Blocks of rows share each panel while it is in the core's cache.
constexpr size_t kRowBlock = 2 * kSvmGramWidth;

// A small matrix is not worth the threads.
bool worth_threads(size_t count, size_t features) {
  return double(count) * double(count) * double(features) > 1e7;
}

}  // namespace

void svm_training_distances(const double *vectors, size_t count, size_t features,
                            SvmDistanceForm form, double *out, size_t row_stride,
                            size_t column_stride, SvmKernelPath path) {
  if (count == 0) return;
  constexpr size_t W = kSvmGramWidth;
  const std::vector<double> packed = gram_panels(vectors, count, features);
  const GramRows rows = gram_path(path);
  const GramOut to{out, row_stride, column_stride};
  // Both matrices are symmetric (a product's factors, and a difference's
  // sign before it is squared, do not change the bits), so a block starts
  // at the panel of its first row and the entries left of that are copied
  // from their mirror images.
  const int64_t blocks = int64_t((count + kRowBlock - 1) / kRowBlock);
  const int64_t n = int64_t(count);
  const bool threads = worth_threads(count, features);
  auto first_column = [&](size_t i) { return i / kRowBlock * kRowBlock; };
  const bool difference = form == SvmDistanceForm::differences;
#pragma omp parallel for schedule(dynamic) if (threads)
  for (int64_t b = 0; b < blocks; ++b) {
    const size_t i0 = size_t(b) * kRowBlock;
    rows(vectors, count, features, packed.data(), i0 / W, i0, std::min(kRowBlock, count - i0), to,
         difference);
  }
  if (!difference) {
    // The norms are the products' own diagonal; then each entry as
    // libsvm's kernel forms it, x_square[i] + x_square[j] - 2 * dot.
    std::vector<double> norms(count);
    for (size_t i = 0; i < count; ++i) norms[i] = to.at(i, i);
#pragma omp parallel for schedule(dynamic, 16) if (threads)
    for (int64_t i = 0; i < n; ++i)
      for (size_t j = first_column(size_t(i)); j < count; ++j) {
        double &entry = to.at(size_t(i), j);
        entry = norms[size_t(i)] + norms[j] - 2 * entry;
      }
  }
#pragma omp parallel for schedule(dynamic, 16) if (threads)
  for (int64_t i = 0; i < n; ++i)
    for (size_t j = 0; j < first_column(size_t(i)); ++j) to.at(size_t(i), j) = to.at(j, size_t(i));
}

void svm_training_kernel(const double *vectors, size_t count, size_t features, double gamma,
                         double *out, size_t row_stride, size_t column_stride, SvmKernelPath path) {
  if (count == 0) return;
  const std::vector<double> packed = gram_panels(vectors, count, features);
  const GramRows rows = gram_path(path);
  // Each norm the chain libsvm's x_square is (and the products' diagonal).
  std::vector<double> norms(count);
  for (size_t i = 0; i < count; ++i) {
    double sum = 0;
    for (size_t f = 0; f < features; ++f) sum += vectors[i * features + f] * vectors[i * features + f];
    norms[i] = sum;
  }
  GramOut to{out, row_stride, column_stride};
  to.norms = norms.data();
  to.gamma = gamma;
  // Every entry made where it goes, in one pass with no barrier between
  // (the mirror images cost a second pass over a matrix that does not fit
  // the cache, more than the products they save).
  const int64_t blocks = int64_t((count + kRowBlock - 1) / kRowBlock);
#pragma omp parallel for schedule(dynamic) if (worth_threads(count, features))
  for (int64_t b = 0; b < blocks; ++b) {
    const size_t i0 = size_t(b) * kRowBlock;
    rows(vectors, count, features, packed.data(), 0, i0, std::min(kRowBlock, count - i0), to, false);
  }
}

void svm_kernel_predict(const SvmKernelModel &model, const double *x, size_t count,
                        void *scratch, int32_t *winners, double *decisions, SvmKernelPath path) {
  double *s = static_cast<double *>(scratch);
  switch (resolve(path)) {
    case SvmKernelPath::avx512:
      return avx512_double::predict(model.doubles, x, count, s, winners, decisions);
    case SvmKernelPath::avx2:
      return avx2_double::predict(model.doubles, x, count, s, winners, decisions);
    default:
      return plain_double::predict(model.doubles, x, count, s, winners, decisions);
  }
}

void svm_kernel_predict(const SvmKernelModel &model, const float *x, size_t count, void *scratch,
                        int32_t *winners, float *decisions, SvmKernelPath path) {
  float *s = static_cast<float *>(scratch);
  switch (resolve(path)) {
    case SvmKernelPath::avx512:
      return avx512_single::predict(model.singles, x, count, s, winners, decisions);
    case SvmKernelPath::avx2:
      return avx2_single::predict(model.singles, x, count, s, winners, decisions);
    default:
      return plain_single::predict(model.singles, x, count, s, winners, decisions);
  }
}

}  // namespace quindor
