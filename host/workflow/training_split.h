/*
 * training_split.h - choosing the training pixels of a ground truth: a
 * given share or number of the labelled pixels of every class, drawn at
 * random from a seed so a run can be repeated; the other labelled pixels
 * are the test pixels.  Label 0 is unlabelled and never drawn.  A share
 * takes at least a minimum of every class: at 1 %, a class of under 150
 * pixels would otherwise train on one or two.
 */
#ifndef QUINDOR_WORKFLOW_TRAINING_SPLIT_H
#define QUINDOR_WORKFLOW_TRAINING_SPLIT_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quindor {

struct TrainingAmount {
  bool fraction = true;
  double share = 0.05;  // when fraction
  size_t count = 0;     // pixels per class otherwise
  size_t minimum = 3;   // a share takes at least this many of every class (a count as it is)
};

// "5%" or "0.05" is a share (without %, below 1), "50" a count per class
// (a whole number written without a point).  Throws on anything else, and
// names both readings of "1.0" or "5.0".
TrainingAmount parse_training_amount(const std::string &text);

struct TrainingSplit {
  std::vector<size_t> train, test;            // pixel indices, each in increasing order
  std::vector<size_t> pixels_per_class;       // index = label, 0 unused
  std::vector<size_t> train_per_class;
};

// Every class with n labelled pixels gives max(round(share * n), minimum,
// 1) pixels (or `count`).  Throws ClassTooSmall, naming the first such
// class, when that would leave a class without a test pixel.
struct ClassTooSmall : std::invalid_argument {
  ClassTooSmall(const std::string &what, uint32_t class_number, size_t pixels, bool by_minimum)
      : std::invalid_argument(what), class_number(class_number), pixels(pixels),
        by_minimum(by_minimum) {}
  uint32_t class_number;  // the class as numbered in `labels`
  size_t pixels;          // its labelled pixels
  bool by_minimum;        // the share alone would leave it a test pixel, the minimum does not
};
TrainingSplit draw_training_pixels(const uint32_t *labels, size_t pixels, uint32_t classes,
                                   const TrainingAmount &amount, uint64_t seed);

// A published split: the pixels labelled in `train` are the training
// pixels, those labelled in `test` the test pixels; `labels` receives the
// union (each pixel's label from whichever map labels it).  Throws
// std::invalid_argument with their count when some pixels are labelled in
// both.
TrainingSplit split_from_maps(const uint32_t *train, const uint32_t *test, size_t pixels,
                              uint32_t classes, uint32_t *labels);

}  // namespace quindor

#endif
