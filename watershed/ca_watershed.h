/*
 * ca_watershed.h - the cellular-automaton watershed of an 8-bit relief: every
 * pixel is labelled with the linear index of the first pixel of the
 * regional minimum it drains to (so a pixel is a root exactly when its label
 * is its own index).
 */
#ifndef QUINDOR_WATERSHED_CA_WATERSHED_H
#define QUINDOR_WATERSHED_CA_WATERSHED_H

#include <cstddef>
#include <cstdint>

#include "quindor_export.h"

namespace quindor::watershed {

// Largest number of pixels whose indices fit the signed 32-bit labels.
constexpr int64_t kMaxWatershedPixels = 2147483647;

// Labels width x height pixels into `labels`.  Returns false, leaving the
// labels as they were, when the size is outside 1..kMaxWatershedPixels
// pixels or working memory cannot be had.  `sweeps`, if given, receives
// the number of synchronous sweeps.
bool ca_watershed(const uint8_t *input, int32_t *labels, int64_t width, int64_t height,
                  int64_t *sweeps = nullptr);

}  // namespace quindor::watershed

extern "C" {
QUINDOR_EXPORT void CA_Watershed(const unsigned char *input, int *i_lab, int width, int height);
}

#endif
