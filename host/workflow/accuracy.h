/*
 * accuracy.h - how well a class map agrees with the ground truth on the
 * test pixels: the confusion matrix, overall accuracy, average (per-class)
 * accuracy, Cohen's kappa and each class's accuracy.
 */
#ifndef QUINDOR_WORKFLOW_ACCURACY_H
#define QUINDOR_WORKFLOW_ACCURACY_H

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

}  // namespace quindor

#endif
