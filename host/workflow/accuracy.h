/*
 * accuracy.h - how well a class map agrees with the ground truth on the
 * test pixels: the confusion matrix, overall accuracy, average (per-class)
 * accuracy, Cohen's kappa and each class's accuracy; and, over repeated
 * training draws, each figure's mean and standard deviation.
 */
#ifndef QUINDOR_WORKFLOW_ACCURACY_H
#define QUINDOR_WORKFLOW_ACCURACY_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quindor {

struct Accuracy {
  // confusion[t][p]: test pixels of true class t given class p (0..classes).
  std::vector<std::vector<size_t>> confusion;
  double overall = 0, average = 0, kappa = 0;
  std::vector<double> per_class;  // index = label; NaN where the class has no test pixel
  size_t tested = 0;
};

Accuracy measure_accuracy(const uint32_t *truth, const uint32_t *predicted,
                          const std::vector<size_t> &test_pixels, uint32_t classes);

// A figure over draws: the mean, and the sample standard deviation (n - 1
// in the denominator, as papers give "mean ± sd" over a few random
// splits); NaN where fewer than two draws have the figure (sd) or none
// (both).
struct Spread {
  double mean = NAN, sd = NAN;
};
struct AccuracySpread {
  size_t draws = 0;
  Spread overall, average, kappa;
  std::vector<Spread> per_class;  // index = label, as Accuracy::per_class
};
// Each figure over `draws`, in their order; a NaN figure (a class without
// test pixels) is left out of its own spread.
AccuracySpread spread_of(const std::vector<Accuracy> &draws);

}  // namespace quindor

#endif
