/*
 * CA-WSHED.h - the cellular-automaton watershed of an 8-bit relief: every
 * pixel is labelled with the linear index of the first pixel of the
 * regional minimum it drains to (so a pixel is a root exactly when its label
 * is its own index).
 */
#ifndef QUINDOR_WATERSHED_CA_WSHED_H
#define QUINDOR_WATERSHED_CA_WSHED_H

#include <cstddef>
#include <cstdint>

#include "quindor_export.h"

namespace quindor::watershed {

// Largest number of pixels whose indices fit the signed 32-bit labels.
constexpr int64_t kMaxWatershedPixels = 2147483647;

// How the sweeps are shared among the threads; the labels and the sweeps
// are the same whatever the values.  A thread is added for every
// `pixels_per_thread` pixels, up to OpenMP's count.  The rows are dealt out
// in bands of `band_rows`.  A sweep with fewer than `alone_below` pixels to
// visit (five per pixel that changed in the sweep before) is swept by one
// thread, as are the sweeps after it until that count reaches `team_from`.
// The defaults suit scenes of some hundred thousand pixels: a band a few
// rows high keeps a field's work shared by many threads while few rows lie
// next to another thread's, and below about 2000 pixels a sweep is some
// 10 us of work, which handing out the bands would cost as well.
struct SweepSharing {
  int64_t pixels_per_thread = 8192;  // fewer threads for smaller images
  int64_t band_rows = 8;
  int64_t alone_below = 2048;
  int64_t team_from = 8192;
};

// Labels width x height pixels into `labels`.  Returns false, leaving the
// labels as they were, when the size is outside 1..kMaxWatershedPixels
// pixels or working memory cannot be had.  `sweeps`, if given, receives
// the number of synchronous sweeps.
bool ca_watershed(const uint8_t *input, int32_t *labels, int64_t width, int64_t height,
                  int64_t *sweeps = nullptr, const SweepSharing &sharing = {});

}  // namespace quindor::watershed

extern "C" {
QUINDOR_EXPORT void CA_Watershed(const unsigned char *input, int *i_lab, int width, int height);
}

#endif
