/*
 * svm_kernel.h - prediction of a trained RBF C-SVC as blocked dense algebra:
 * for a block of pixels against every support vector, the squared distances
 * from the norms and one product, the kernel values, each pair's decision
 * sum and the one-against-one vote.
 *
 * Every value is fixed by the operations of one pixel alone, in one order:
 * each dot product and norm a chain of fused multiply-adds in feature order,
 * each decision sum a chain over the support vectors in model order, and the
 * exponential a fixed sequence of exact operations.  The vector paths spread
 * pixels over lanes only, so the plain path, any SIMD width, any block of
 * pixels and any thread count give the same bits.
 *
 * Also the training's kernel matrix, blocked the same way but with libsvm's
 * own chains (no fused multiply-adds, the C library's exp), so that libsvm
 * trains on exactly the values it would have computed itself.
 */
#ifndef QUINDOR_WORKFLOW_SVM_KERNEL_H
#define QUINDOR_WORKFLOW_SVM_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quindor {

// Pixels in one call of svm_kernel_predict, and the stride of its input.
constexpr size_t kSvmKernelBlock = 96;
// Support vectors are stored in panels of this many (the last padded).
constexpr size_t kSvmKernelPanel = 8;

// The decision functions in the kernel's own layout, in one precision.
template <class E>
struct SvmKernelArrays {
  size_t features = 0, vectors = 0, padded = 0;  // padded: vectors rounded up to a panel
  int32_t classes = 0;
  E gamma = 0;
  // Feature f of vector s at panels[(s / 8) * features * 8 + f * 8 + s % 8].
  std::vector<E> panels;
  std::vector<E> norms;         // padded: each vector's squared norm
  std::vector<E> coefficients;  // (classes - 1) x vectors, as libsvm's sv_coef rows
  std::vector<E> rho;           // classes (classes - 1) / 2, pairs in libsvm's order
  std::vector<size_t> starts;   // classes + 1: class c's vectors are starts[c] .. starts[c+1]-1
};

// Both precisions: `doubles` from the model's own values, `singles` from
// them rounded to floats.
struct SvmKernelModel {
  SvmKernelArrays<double> doubles;
  SvmKernelArrays<float> singles;
};

// `count` support vectors of `features` values each, row after row, grouped
// by class (`per_class` of each, in class order).
SvmKernelModel make_svm_kernel_model(const double *vectors, size_t count, size_t features,
                                     const double *coefficients, const double *rho,
                                     const int32_t *per_class, int32_t classes, double gamma);

enum class SvmKernelPath { best, plain, avx2, avx512 };
bool svm_kernel_path_available(SvmKernelPath path);

// Bytes of scratch one call needs (either precision), best held as doubles.
size_t svm_kernel_scratch_bytes(const SvmKernelModel &model);

// Predicts `count` (<= kSvmKernelBlock) pixels in the precision of `x`.
// `x` holds the standardised features, feature f of pixel r at
// x[f * kSvmKernelBlock + r]; the whole block is read, so entries past
// `count` must be finite (zeros, say).  winners[r] gets the index of the
// winning class; `decisions`, when given, pixel r's pair p at
// decisions[r * pairs + p].
void svm_kernel_predict(const SvmKernelModel &model, const double *x, size_t count,
                        void *scratch, int32_t *winners, double *decisions = nullptr,
                        SvmKernelPath path = SvmKernelPath::best);
void svm_kernel_predict(const SvmKernelModel &model, const float *x, size_t count, void *scratch,
                        int32_t *winners, float *decisions = nullptr,
                        SvmKernelPath path = SvmKernelPath::best);

// Vectors in one panel of svm_training_distances.
constexpr size_t kSvmGramWidth = 16;

// What libsvm's training and prediction of an RBF C-SVC compute before the
// exponential, for every pair of `count` vectors of `features` doubles (row
// after row), on the OpenMP threads, with libsvm's own operations so that
// exp(-gamma * entry) is its kernel value bit for bit:
//   norms: n_i + n_j - 2 dot(x_i, x_j), n_i = dot(x_i, x_i) (training),
//   differences: the sum of (x_i - x_j)^2 (prediction),
// each sum a product (or a difference squared) rounded, then added, feature
// after feature from zero; no fused multiply-add.  Entry (i, j) goes to
// out[i * row_stride + j * column_stride] (doubles); nothing else is
// written.  Every path gives the same bits, and the matrix is symmetric.
enum class SvmDistanceForm { norms, differences };
void svm_training_distances(const double *vectors, size_t count, size_t features,
                            SvmDistanceForm form, double *out, size_t row_stride,
                            size_t column_stride, SvmKernelPath path = SvmKernelPath::best);

// libsvm's training kernel values themselves, exp(-gamma * the norms form)
// through the C library's exp (the one libsvm calls), into `out` as above.
void svm_training_kernel(const double *vectors, size_t count, size_t features, double gamma,
                         double *out, size_t row_stride, size_t column_stride,
                         SvmKernelPath path = SvmKernelPath::best);

}  // namespace quindor

#endif
