/*
 * accuracy.h - how well a class map agrees with the ground truth on the
 * test pixels: the confusion matrix, overall accuracy, average (per-class)
 * accuracy, Cohen's kappa, each class's producer's accuracy (recall),
 * user's accuracy (precision) and F1; McNemar's test of whether two maps
 * of the same test pixels differ in accuracy; and, over repeated training
 * draws, each figure's mean and standard deviation.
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
  // Indexed by label (0 unused), NaN where undefined.  per_class is the
  // producer's accuracy, kept under its first name; `producers` holds the
  // same figures.  producers: right / test pixels of the class (NaN: none);
  // users: right / test pixels given the class (NaN: none given it);
  // f1: 2 right / (test pixels of the class + pixels given it), the
  // harmonic mean of the two where both exist, 0 for a class tested but
  // never given (NaN: neither).
  std::vector<double> per_class, producers, users, f1;
  size_t tested = 0;
};

Accuracy measure_accuracy(const uint32_t *truth, const uint32_t *predicted,
                          const std::vector<size_t> &test_pixels, uint32_t classes);

// McNemar's test on the test pixels of two maps: `first_only` pixels are
// right in the first map alone, `second_only` in the second alone.  The
// statistic is chi2 = max(|b - c| - 1, 0)^2 / (b + c), with the continuity
// correction clipped at 0 so that it never overshoots (b = c gives 0, not
// 1 / 2b); p is its upper tail under chi-square with 1 degree of freedom.
// Without discordant pixels (b + c = 0) the maps cannot be told apart:
// chi2 = 0, p = 1.
struct McNemar {
  size_t first_only = 0, second_only = 0;
  double chi2 = 0, p = 1;
};
McNemar mcnemar_test(size_t first_only, size_t second_only);
// A pixel is right where the map gives the truth's label (0 in the truth: not counted).
McNemar mcnemar_test(const uint32_t *truth, const uint32_t *first, const uint32_t *second,
                     const std::vector<size_t> &test_pixels);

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
  std::vector<Spread> users, f1;  // likewise
};
// Each figure over `draws`, in their order; a NaN figure (a class without
// test pixels) is left out of its own spread.
AccuracySpread spread_of(const std::vector<Accuracy> &draws);

}  // namespace quindor

#endif
