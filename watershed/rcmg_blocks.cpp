/*
 * rcmg_blocks.cpp - the watershed run's gradient steps for one row block:
 * the block's spectra rescaled and laid out band after band, as the run
 * holds the image, then its rows' gradient.
 */
#include "watershed/rcmg_blocks.h"

#include <cfloat>
#include <cstdlib>

#include <omp.h>

#include "watershed/rcmg.h"

namespace quindor::watershed {

// Both block functions rescale a row block by the image's extremes into a temporary
// band-sequential copy, leaving the input untouched, and pass it to rcmg_rows. The first also
// transposes interleaved spectra; the second shares the rows among threads. The ranges are joined
// last, once every block's gradient is known.
bool rcmg_block_rows(const double *block, size_t width, size_t height, size_t bands, double low,
                     double high, size_t first, size_t count, double *gradient) {
  const size_t pixels = width * height, samples = pixels * bands;
  // At least one element is requested, so null means failure even for an empty block.
  double *planes = static_cast<double *>(std::malloc((samples > 0 ? samples : 1) * sizeof(double)));
  if (planes == nullptr) return false;
  for (size_t p = 0; p < pixels; ++p)
    for (size_t b = 0; b < bands; ++b)
      planes[b * pixels + p] = scale_0_1(block[p * bands + b], low, high);
  const bool done = rcmg_rows(planes, width, height, bands, first, first + count, gradient);
  std::free(planes);
  return done;
}

bool rcmg_band_block_rows(const double *block, size_t width, size_t height, size_t bands,
                          double low, double high, size_t first, size_t count, double *gradient) {
  const size_t samples = width * height * bands;
  double *planes = static_cast<double *>(std::malloc((samples > 0 ? samples : 1) * sizeof(double)));
  if (planes == nullptr) return false;
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < samples; ++i) planes[i] = scale_0_1(block[i], low, high);
  bool done = true;
#pragma omp parallel reduction(&& : done)
  {
    const size_t threads = size_t(omp_get_num_threads()), t = size_t(omp_get_thread_num());
    // With count 10 and 4 threads the shares start at offsets 0, 2, 5 and 7, without gaps or
    // overlap.
    const size_t from = first + count * t / threads, to = first + count * (t + 1) / threads;
    // A thread with no rows keeps the reduction's initial true; the others write disjoint parts of
    // gradient.
    if (from < to)
      done = rcmg_rows(planes, width, height, bands, from, to, gradient + (from - first) * width);
  }
  std::free(planes);
  return done;
}

void join_gradient_ranges(const double *lows, const double *highs, size_t blocks, double *low,
                          double *high) {
  *low = DBL_MAX;
  *high = 0.0;
  // With no blocks the range stays DBL_MAX to 0.
  for (size_t i = 0; i < blocks; ++i) {
    if (lows[i] < *low) *low = lows[i];
    if (highs[i] > *high) *high = highs[i];
  }
}

}  // namespace quindor::watershed
