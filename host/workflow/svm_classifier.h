/*
 * svm_classifier.h - the pixel-wise classifier of the workflow: a
 * support-vector machine with a Gaussian (RBF) kernel, trained on the
 * training pixels' spectra (every band of the image as it stands, each
 * feature standardised by the training pixels' mean and spread) and applied
 * to every pixel.
 */
#ifndef QUINDOR_WORKFLOW_SVM_CLASSIFIER_H
#define QUINDOR_WORKFLOW_SVM_CLASSIFIER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cubedata.h"
#include "host/workflow/single_bands.h"

namespace quindor {

struct SvmSettings {
  double C = 100;
  double gamma = 0;   // 0: 1 / number of features
  bool grid = false;  // choose C and gamma by cross-validation on the training pixels
  int folds = 5;
  uint64_t seed = 1;
  // Training reads its kernel values from matrices of the training pixels
  // it fills on the threads when they fit in this many bytes (2 n^2
  // doubles, 4 n^2 with the grid), else libsvm evaluates them itself; the
  // model is the same either way.
  size_t kernel_matrix_bytes = size_t(512) << 20;
};

struct SvmReport {
  double C = 0, gamma = 0;
  size_t features = 0, support_vectors = 0;
  double cv_accuracy = -1;  // of the chosen pair, when the grid ran
  bool grid_skipped = false;  // asked for, but too few training pixels for its folds
};

// One pair of the --svm-grid search with its cross-validated accuracy.
struct GridPoint {
  size_t number = 0, total = 0;  // 1-based position in the grid, and its size
  double C = 0, gamma = 0, accuracy = 0;
};

// Features of pixels: feature b of pixel p at data[b * pixels + p] when
// band-sequential, else at data[p * bands + b]; or, when `packed` is set,
// the same band-sequential samples held as packed single bands.
struct FeatureView {
  const double *data = nullptr;
  size_t pixels = 0, bands = 0;
  bool band_sequential = true;
  const SingleBands *packed = nullptr;
  double at(size_t pixel, size_t band) const {
    if (packed) return packed->at(pixel, band);
    return band_sequential ? data[band * pixels + pixel] : data[pixel * bands + band];
  }
};
// An image record's samples as features, in its layout; throws for an
// image without samples.
FeatureView image_features(image_struct *image);

// A trained classifier: the features' standardisation and the decision
// functions, held in its own buffers so that it can be copied out as bytes
// and rebuilt elsewhere (another process predicts with the same numbers).
class TrainedSvm {
 public:
  TrainedSvm();
  ~TrainedSvm();
  TrainedSvm(TrainedSvm &&) noexcept;
  TrainedSvm &operator=(TrainedSvm &&) noexcept;

  // Every pixel of `features` into out[0 .. pixels - 1], on the OpenMP
  // threads; `progress` as for classify_pixels.
  void predict_all(const FeatureView &features, uint32_t *out,
                   const std::function<void(double)> &progress = {}) const;

  std::string bytes() const;
  // Throws std::runtime_error on bytes that are no classifier.
  static TrainedSvm from_bytes(const std::string &bytes);

  // What the classifier holds, as plain arrays (for a model file): the
  // standardisation, libsvm's C and gamma, and the decision functions with
  // each support vector's nodes (index, value; ended by index -1).
  struct Arrays {
    std::vector<double> mean, scale;
    double C = 0, gamma = 0;
    int32_t classes = 0;
    std::vector<int32_t> labels, per_class;
    std::vector<int32_t> node_index;
    std::vector<double> node_value;
    std::vector<uint64_t> starts;  // where each support vector begins in the nodes
    std::vector<double> coefficients, rho;
  };
  Arrays arrays() const;
  // Throws std::runtime_error on arrays that are no classifier.
  static TrainedSvm from_arrays(const Arrays &arrays, const SvmReport &report);

  SvmReport report;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  friend TrainedSvm train_svm(const FeatureView &, const uint32_t *, const std::vector<size_t> &,
                              const SvmSettings &, const std::function<void(const GridPoint &)> &);
};

// Trains on the pixels `train_pixels` of `features` (classes from `truth`,
// indexed by the same pixel numbers); `grid_progress` as for classify_pixels.
TrainedSvm train_svm(const FeatureView &features, const uint32_t *truth,
                     const std::vector<size_t> &train_pixels, const SvmSettings &settings,
                     const std::function<void(const GridPoint &)> &grid_progress = {});

// Fills `classification` (width*height labels) with the predicted class of
// every pixel.  `progress` is called with the share of pixels done,
// `grid_progress` after each pair of the grid when it runs.
SvmReport classify_pixels(image_struct *image, const uint32_t *truth,
                          const std::vector<size_t> &train_pixels, const SvmSettings &settings,
                          uint32_t *classification,
                          const std::function<void(double)> &progress = {},
                          const std::function<void(const GridPoint &)> &grid_progress = {},
                          TrainedSvm *kept = nullptr);

}  // namespace quindor

#endif
