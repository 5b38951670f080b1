/*
 * svm_kernel.cpp - the paths of svm_kernel.h: AVX-512, AVX2 with FMA, and
 * plain x86-64 (scalar std::fma, exactly defined everywhere), each compiled
 * from svm_kernel_body.inc for its own instruction set and chosen at run
 * time.  No contraction: every fused multiply-add is written out, so all
 * paths perform the same exact operations on every pixel.
 */
#include "svm_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quindor {

namespace {

constexpr size_t kMaxVoteClasses = 64;  // votes on the stack up to this many classes

namespace plain {
struct V {
  using T = double;
  static constexpr size_t lanes = 1;
  static T zero() { return 0.0; }
  static T set1(double v) { return v; }
  static T load(const double *p) { return *p; }
  static void store(double *p, T v) { *p = v; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T fma(T a, T b, T c) { return std::fma(a, b, c); }
  static T max(T a, T b) { return a > b ? a : b; }  // as the vector instructions: b on ties
  static T power_of_two(T k, T shifter) {
    uint64_t bits, base;
    std::memcpy(&bits, &k, sizeof bits);
    std::memcpy(&base, &shifter, sizeof base);
    bits = (bits - base + 1023) << 52;
    T out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
  }
};
constexpr size_t kNV = 4, kTS = 4;
#include "svm_kernel_body.inc"
}  // namespace plain

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
struct V {
  using T = __m256d;
  static constexpr size_t lanes = 4;
  static T zero() { return _mm256_setzero_pd(); }
  static T set1(double v) { return _mm256_set1_pd(v); }
  static T load(const double *p) { return _mm256_loadu_pd(p); }
  static void store(double *p, T v) { _mm256_storeu_pd(p, v); }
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
#include "svm_kernel_body.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,fma")
namespace avx512 {
struct V {
  using T = __m512d;
  static constexpr size_t lanes = 8;
  static T zero() { return _mm512_setzero_pd(); }
  static T set1(double v) { return _mm512_set1_pd(v); }
  static T load(const double *p) { return _mm512_loadu_pd(p); }
  static void store(double *p, T v) { _mm512_storeu_pd(p, v); }
  static T add(T a, T b) { return _mm512_add_pd(a, b); }
  static T sub(T a, T b) { return _mm512_sub_pd(a, b); }
  static T mul(T a, T b) { return _mm512_mul_pd(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_pd(a, b, c); }
  // The zero-masked forms: the same instructions, without the unmasked
  // forms' undefined source that GCC 12 warns about.
  static T max(T a, T b) { return _mm512_maskz_max_pd(0xFF, a, b); }
  static T power_of_two(T k, T shifter) {
    __m512i bits = _mm512_sub_epi64(_mm512_castpd_si512(k), _mm512_castpd_si512(shifter));
    bits = _mm512_maskz_slli_epi64(0xFF, _mm512_add_epi64(bits, _mm512_set1_epi64(1023)), 52);
    return _mm512_castsi512_pd(bits);
  }
};
constexpr size_t kNV = 3, kTS = 8;
#include "svm_kernel_body.inc"
}  // namespace avx512
#pragma GCC pop_options

SvmKernelPath resolve(SvmKernelPath path) {
  if (path != SvmKernelPath::best) return path;
  if (svm_kernel_path_available(SvmKernelPath::avx512)) return SvmKernelPath::avx512;
  if (svm_kernel_path_available(SvmKernelPath::avx2)) return SvmKernelPath::avx2;
  return SvmKernelPath::plain;
}

}  // namespace

SvmKernelModel make_svm_kernel_model(const double *vectors, size_t count, size_t features,
                                     const double *coefficients, const double *rho,
                                     const int32_t *per_class, int32_t classes, double gamma) {
  SvmKernelModel m;
  m.features = features;
  m.vectors = count;
  m.padded = (count + kSvmKernelPanel - 1) / kSvmKernelPanel * kSvmKernelPanel;
  m.classes = classes;
  m.gamma = gamma;
  m.panels.assign(m.padded * features, 0.0);
  m.norms.assign(m.padded, 0.0);
  for (size_t s = 0; s < count; ++s) {
    double *panel = m.panels.data() + (s / kSvmKernelPanel) * features * kSvmKernelPanel +
                    s % kSvmKernelPanel;
    double norm = 0;
    for (size_t f = 0; f < features; ++f) {
      const double v = vectors[s * features + f];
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

size_t svm_kernel_scratch(const SvmKernelModel &model) {
  const size_t k = size_t(model.classes > 0 ? model.classes : 0);
  return kSvmKernelBlock * (1 + model.padded + k * (k > 0 ? k - 1 : 0) / 2);
}

void svm_kernel_predict(const SvmKernelModel &model, const double *x, size_t count,
                        double *scratch, int32_t *winners, double *decisions, SvmKernelPath path) {
  switch (resolve(path)) {
    case SvmKernelPath::avx512:
      avx512::predict(model, x, count, scratch, winners, decisions);
      break;
    case SvmKernelPath::avx2:
      avx2::predict(model, x, count, scratch, winners, decisions);
      break;
    default:
      plain::predict(model, x, count, scratch, winners, decisions);
      break;
  }
}

}  // namespace quindor
