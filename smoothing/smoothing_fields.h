/*
 * smoothing_fields.h - the two fields of the smoothing plug-in, declared
 * once: the run, the kernel, the host's checks and warnings read them here.
 * Any neighbour count but 4 is 8, and a majority outside 50..100 is 50:
 * below 50 two labels could pass the threshold at one pixel and swap it
 * forever.
 */
#ifndef QUINDOR_SMOOTHING_FIELDS_H
#define QUINDOR_SMOOTHING_FIELDS_H

#include "field_text/field_rules.h"

namespace quindor::smoothing {

inline int neighbours_in_range(int neighbors, int = 0) { return neighbors == 4 ? 4 : 8; }
inline int majority_in_range(int majority, int = 0) {
  return majority > 100 || majority < 50 ? 50 : majority;
}

inline constexpr field_text::WholeField kNeighboursField = {
    "neighbours", 4, "8", 4, 8, "4 or 8", neighbours_in_range, nullptr};
inline constexpr field_text::WholeField kMajorityField = {
    "majority", 4, "50", 50, 100, nullptr, majority_in_range, nullptr};

}  // namespace quindor::smoothing

#endif
