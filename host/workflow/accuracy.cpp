/*
 * accuracy.cpp - confusion matrix, the usual agreement figures and
 * McNemar's test.  Classes without test pixels take no part in the average
 * accuracy; predictions outside 1..classes (0, unclassified) count as wrong.
 */
#include "accuracy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quindor {

// Scores class maps against a ground truth. The confusion matrix is filled once from the test
// pixels, and the other figures are derived from its diagonal, its row sums (truth) and its column
// sums (predictions). Figures that a class cannot have stay NaN, and spread_of relies on this: its
// helper drops non-finite values, so each figure is averaged over the draws that have it. The map
// form of mcnemar_test only counts the pixels on which exactly one map is right and passes the two
// counts to the form that computes the statistic.
Accuracy measure_accuracy(const uint32_t *truth, const uint32_t *predicted,
                          const std::vector<size_t> &test_pixels, uint32_t classes) {
  const size_t K = size_t(classes) + 1;
  Accuracy a;
  a.confusion.assign(K, std::vector<size_t>(K, 0));
  a.per_class.assign(K, std::nan(""));
  a.producers = a.users = a.f1 = a.per_class;
  for (size_t p : test_pixels) {
    const uint32_t t = truth[p];
    // Folding into column 0 also keeps the index inside the matrix: with 9 classes a prediction of
    // 12 lands in column 0, off the diagonal because t is at least 1.
    const uint32_t g = predicted[p] <= classes ? predicted[p] : 0;
    if (t < 1 || t > classes) continue;
    ++a.confusion[t][g];
    ++a.tested;
  }
  // Returning here avoids dividing by zero; the three overall figures stay 0 and the class figures
  // NaN.
  if (a.tested == 0) return a;
  std::vector<double> row(K, 0), column(K, 0);
  double agree = 0;
  for (size_t t = 0; t < K; ++t)
    for (size_t g = 0; g < K; ++g) {
      row[t] += double(a.confusion[t][g]);
      column[g] += double(a.confusion[t][g]);
      if (t == g) agree += double(a.confusion[t][g]);
    }
  const double n = double(a.tested);
  a.overall = agree / n;
  double chance = 0;
  for (size_t k = 0; k < K; ++k) chance += row[k] * column[k];
  chance /= n * n;
  // With overall 0.8 and chance 0.5, kappa is 0.3 / 0.5 = 0.6. Chance reaches 1 only when truth
  // and map both hold one and the same class, where the quotient would be 0 / 0.
  a.kappa = chance < 1 ? (a.overall - chance) / (1 - chance) : 1.0;
  double sum = 0;
  size_t present = 0;
  for (size_t k = 1; k < K; ++k) {
    const double right = double(a.confusion[k][k]);
    if (column[k] > 0) a.users[k] = right / column[k];
    if (row[k] + column[k] > 0) a.f1[k] = 2 * right / (row[k] + column[k]);
    // A class that was predicted but never tested keeps its users and f1 of 0 from above, and
    // stays out of the average.
    if (row[k] == 0) continue;
    a.per_class[k] = a.producers[k] = right / row[k];
    sum += a.per_class[k];
    ++present;
  }
  a.average = present ? sum / double(present) : 0;
  return a;
}

McNemar mcnemar_test(size_t first_only, size_t second_only) {
  McNemar m;
  m.first_only = first_only;
  m.second_only = second_only;
  const double b = double(first_only), c = double(second_only);
  if (b + c == 0) return m;
  // Counts of 10 and 4 give 6 - 1 = 5, chi2 = 25 / 14 = 1.79 and p of about 0.18.
  const double corrected = std::fmax(std::fabs(b - c) - 1, 0.0);
  m.chi2 = corrected * corrected / (b + c);
  // Chi-square with 1 degree of freedom is the square of a standard normal:
  // P(X > chi2) = P(|Z| > sqrt(chi2)) = erfc(sqrt(chi2 / 2)).
  m.p = std::erfc(std::sqrt(m.chi2 / 2));
  return m;
}

McNemar mcnemar_test(const uint32_t *truth, const uint32_t *first, const uint32_t *second,
                     const std::vector<size_t> &test_pixels) {
  size_t first_only = 0, second_only = 0;
  for (size_t p : test_pixels) {
    if (truth[p] == 0) continue;
    const bool a = first[p] == truth[p], b = second[p] == truth[p];
    first_only += a && !b;
    second_only += b && !a;
  }
  return mcnemar_test(first_only, second_only);
}

namespace {

// Two passes, in the draws' order: the mean, then the squared deviations
// from it (no running sums whose rounding depends on the values' order).
Spread spread_of_values(const std::vector<double> &values) {
  Spread s{NAN, NAN};
  std::vector<double> finite;
  for (double v : values)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.empty()) return s;
  double sum = 0;
  for (double v : finite) sum += v;
  s.mean = sum / double(finite.size());
  if (finite.size() < 2) return s;
  double squares = 0;
  for (double v : finite) squares += (v - s.mean) * (v - s.mean);
  // Draws of 0.8 and 0.9 have mean 0.85 and squares 0.005, so the deviation is sqrt(0.005 / 1) =
  // 0.071.
  s.sd = std::sqrt(squares / double(finite.size() - 1));
  return s;
}

}  // namespace

AccuracySpread spread_of(const std::vector<Accuracy> &draws) {
  AccuracySpread spread;
  spread.draws = draws.size();
  auto over = [&draws](auto figure) {
    std::vector<double> values;
    for (const Accuracy &a : draws) values.push_back(figure(a));
    return spread_of_values(values);
  };
  spread.overall = over([](const Accuracy &a) { return a.overall; });
  spread.average = over([](const Accuracy &a) { return a.average; });
  spread.kappa = over([](const Accuracy &a) { return a.kappa; });
  size_t labels = 0;
  // Draws may have tables of different lengths; the longest sets the range, and shorter ones give
  // NaN, which is left out.
  for (const Accuracy &a : draws) labels = std::max(labels, a.per_class.size());
  for (size_t k = 0; k < labels; ++k) {
    spread.per_class.push_back(over(
        [k](const Accuracy &a) { return k < a.per_class.size() ? a.per_class[k] : NAN; }));
    spread.users.push_back(
        over([k](const Accuracy &a) { return k < a.users.size() ? a.users[k] : NAN; }));
    spread.f1.push_back(over([k](const Accuracy &a) { return k < a.f1.size() ? a.f1[k] : NAN; }));
  }
  return spread;
}

}  // namespace quindor
