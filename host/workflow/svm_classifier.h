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
#include <vector>

#include "cubedata.h"

namespace quindor {

struct SvmSettings {
  double C = 100;
  double gamma = 0;   // 0: 1 / number of features
  bool grid = false;  // choose C and gamma by cross-validation on the training pixels
  int folds = 5;
  uint64_t seed = 1;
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

// Fills `classification` (width*height labels) with the predicted class of
// every pixel.  `progress` is called with the share of pixels done,
// `grid_progress` after each pair of the grid when it runs.
SvmReport classify_pixels(image_struct *image, const uint32_t *truth,
                          const std::vector<size_t> &train_pixels, const SvmSettings &settings,
                          uint32_t *classification,
                          const std::function<void(double)> &progress = {},
                          const std::function<void(const GridPoint &)> &grid_progress = {});

}  // namespace quindor

#endif
