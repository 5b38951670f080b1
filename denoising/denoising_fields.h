/*
 * denoising_fields.h - the two fields of the denoising plug-in, declared
 * once: the run, the host's checks and warnings and the Python block
 * functions read them here.
 *
 * The stages are limited by the image: log2 of its smaller side, truncated
 * (log10 of the side over log10 2, which is exact for a power of two).  The
 * limit is applied first and "at least one stage" after it, so a side of
 * one pixel still gets one stage.  The threshold is kept in single
 * precision.
 */
#ifndef QUINDOR_DENOISING_FIELDS_H
#define QUINDOR_DENOISING_FIELDS_H

#include <cmath>
#include <cstddef>

#include "field_text/field_rules.h"

namespace quindor::denoising {

// log10 2 in double precision: a power-of-two side gives its exact exponent.
constexpr double kLog10Of2 = 0.3010299956639812;

// The most stages a columns x rows image takes; 0 for a one-pixel side.
inline int stage_limit(size_t columns, size_t rows) {
  const size_t min_dimension = rows < columns ? rows : columns;
  if (min_dimension == 0) return 0;
  return int(std::log10(double(min_dimension)) / kLog10Of2);
}

inline int stages_in_range(int stages, int limit) {
  if (stages > limit) stages = limit;
  return stages <= 0 ? 1 : stages;
}

// The image's limit as the host states it: never below the one stage
// every image gets.
inline int stages_scene_limit(size_t width, size_t height, size_t) {
  if (width == 0 || height == 0) return field_text::kNoLimit;
  const int limit = stage_limit(width, height);
  return limit < 1 ? 1 : limit;
}

inline float threshold_in_use(double threshold) { return float(threshold); }

inline constexpr field_text::WholeField kStagesField = {
    "stages", 4, "2", 1, field_text::kNoLimit, nullptr, stages_in_range, stages_scene_limit};
inline constexpr field_text::DecimalField kThresholdField = {"threshold", 4, "1", 0.0,
                                                             threshold_in_use};

}  // namespace quindor::denoising

#endif
