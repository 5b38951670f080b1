/*
 * training_split.cpp - per-class random draw of training pixels.
 *
 * The draw is a partial Fisher-Yates shuffle of each class's pixel list with
 * a 64-bit Mersenne Twister and an unbiased bounded draw of our own, so the
 * same seed picks the same pixels with any standard library.
 */
#include "training_split.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>

#include "options.h"

namespace quindor {

namespace {

// Returns a uniform value in 0..n-1 by rejection; n must not be 0. The accepted range 0..limit-1
// holds a whole multiple of n values, so the remainder favours none: for n = 10, UINT64_MAX % 10
// is 5 and the few draws at or above UINT64_MAX - 5 are drawn again.
uint64_t bounded(std::mt19937_64 &rng, uint64_t n) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t value;
  do value = rng();
  while (value >= limit);
  return value % n;
}

}  // namespace

TrainingAmount parse_training_amount(const std::string &text) {
  TrainingAmount amount;
  const bool percent = !text.empty() && text.back() == '%';
  const std::optional<double> value = read_decimal(percent ? text.substr(0, text.size() - 1) : text);
  // Written as a negated comparison so that a NaN is refused along with zero and negative numbers.
  if (!value || !(*value > 0))
    throw std::runtime_error("--train takes a share (5%, 0.05) or a count per class (50), not \"" +
                             text + "\"");
  if (percent) {
    if (*value > 100) throw std::runtime_error("--train share above 100%: " + text);
    amount.share = *value / 100.0;
    return amount;
  }
  // Without a percent sign the size of the number decides: 0.05 is a share of 5%, while anything
  // from 1 up must pass the count check below.
  if (*value < 1) {
    amount.share = *value;
    return amount;
  }
  // A count is written as a whole number ("5"); "1.0" or "5.0" could be a
  // count or a share (100%, 500%), so it is refused with both readings.
  const std::string digits = text[0] == '+' ? text.substr(1) : text;
  // The text is tested, not the value, because "5" and "5.0" parse to the same double. One leading
  // plus is skipped, so "+50" counts as 50.
  if (digits.find_first_not_of("0123456789") == std::string::npos) {
    amount.fraction = false;
    amount.count = size_t(*value);
    return amount;
  }
  char share[32];
  std::snprintf(share, sizeof share, "%.10g%%", *value * 100);
  // The 1e15 bound keeps the int64_t casts below in range.
  const bool whole = *value == std::floor(*value) && *value < 1e15;
  const std::string as_count = whole ? "a count of " + std::to_string(int64_t(*value)) +
                                           " per class is written " +
                                           std::to_string(int64_t(*value))
                                     : "a count per class is a whole number";
  // The value is at least 1 here, so only exactly 1 gives a possible share (100%); "5.0" would be
  // 500%.
  const std::string as_share = *value * 100 <= 100
                                   ? std::string("a share of ") + share + " is written " + share
                                   : std::string("as a share it would be ") + share +
                                         ", more than every pixel";
  throw std::runtime_error("--train " + text + (whole ? " is ambiguous: " : " is neither: ") +
                           as_count + ", and " + as_share +
                           " (a share without % is below 1: 0.05 or 5%)");
}

TrainingSplit draw_training_pixels(const uint32_t *labels, size_t pixels, uint32_t classes,
                                   const TrainingAmount &amount, uint64_t seed) {
  // Indexed by label, so slot 0 stays empty; labels above `classes` are skipped like unlabelled
  // pixels.
  std::vector<std::vector<size_t>> members(size_t(classes) + 1);
  for (size_t p = 0; p < pixels; ++p)
    if (labels[p] >= 1 && labels[p] <= classes) members[labels[p]].push_back(p);

  TrainingSplit split;
  split.pixels_per_class.assign(size_t(classes) + 1, 0);
  split.train_per_class.assign(size_t(classes) + 1, 0);
  // One generator serves the classes in label order, so the numbers a class gets depend on how
  // many draws the earlier ones used.
  std::mt19937_64 rng(seed);
  std::vector<char> is_training(pixels, 0);
  for (uint32_t c = 1; c <= classes; ++c) {
    std::vector<size_t> &list = members[c];
    const size_t n = list.size();
    split.pixels_per_class[c] = n;
    if (n == 0) continue;
    // The outer max lifts a share that rounds to 0, or a count of 0, to one pixel. At 1%, a class
    // of 120 gives 1.2, rounded to 1, and the minimum of 3 then makes `want` 3.
    const size_t share =
        std::max<size_t>(amount.fraction ? size_t(std::llround(amount.share * double(n))) : amount.count, 1);
    const size_t want = amount.fraction ? std::max(share, amount.minimum) : share;
    // Equality is refused too, since at least one pixel must remain for testing. With 3 pixels,
    // share 1 and minimum 3, `share < n` holds and the minimum is reported as the cause.
    if (want >= n)
      throw ClassTooSmall("class " + std::to_string(c) + " would keep no test pixel (it has " +
                              std::to_string(n) + " labelled pixel" + (n == 1 ? "" : "s") +
                              (share < n ? ", and at least " + std::to_string(amount.minimum) +
                                               " train"
                                         : "") +
                              ")",
                          c, n, share < n);
    // After step i the first i + 1 entries are the draw so far, and j comes from the rest, so no
    // pixel is taken twice. As want < n, the bound n - i never reaches 0.
    for (size_t i = 0; i < want; ++i) {
      const size_t j = i + size_t(bounded(rng, n - i));
      std::swap(list[i], list[j]);
      is_training[list[i]] = 1;
    }
    split.train_per_class[c] = want;
  }
  // Walking the image again, instead of copying the shuffled lists, puts both index lists in
  // increasing order.
  for (size_t p = 0; p < pixels; ++p) {
    if (labels[p] < 1 || labels[p] > classes) continue;
    (is_training[p] ? split.train : split.test).push_back(p);
  }
  return split;
}

TrainingSplit split_from_maps(const uint32_t *train, const uint32_t *test, size_t pixels,
                              uint32_t classes, uint32_t *labels) {
  TrainingSplit split;
  split.pixels_per_class.assign(size_t(classes) + 1, 0);
  split.train_per_class.assign(size_t(classes) + 1, 0);
  size_t both = 0;
  for (size_t p = 0; p < pixels; ++p) {
    const bool in_train = train[p] >= 1 && train[p] <= classes;
    const bool in_test = test[p] >= 1 && test[p] <= classes;
    // Counts an overlap even where both maps give the same class.
    both += in_train && in_test;
    labels[p] = in_train ? train[p] : in_test ? test[p] : 0;
    if (in_train) {
      split.train.push_back(p);
      ++split.train_per_class[train[p]];
    } else if (in_test) {
      split.test.push_back(p);
    }
    if (labels[p]) ++split.pixels_per_class[labels[p]];
  }
  // Thrown only after the whole pass, so the message has the full count; `labels` has been
  // overwritten by then.
  if (both > 0)
    throw std::invalid_argument(std::to_string(both) + " pixel" + (both == 1 ? " is" : "s are") +
                                " labelled both in the training map and in the ground truth");
  return split;
}

}  // namespace quindor
