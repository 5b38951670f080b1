/*
 * rcmg_blocks.h - the gradient of a cube held in row blocks (quindor.dask),
 * as the block functions take it: rows of pixel-interleaved spectra, the
 * image's extremes found over all blocks, the blocks' gradient ranges
 * joined into the image's.  Each step is the watershed run's own
 * (rcmg.h), so the blocks give the run's bytes.
 */
#ifndef QUINDOR_WATERSHED_RCMG_BLOCKS_H
#define QUINDOR_WATERSHED_RCMG_BLOCKS_H

#include <cstddef>

namespace quindor::watershed {

// A sample rescaled into 0..1 by the image's extremes, as the host's
// image_scale_0_1 rescales it (0.0 everywhere when they are equal).
inline double scale_0_1(double sample, double low, double high) {
  const double range = high - low;
  return range == 0 ? 0.0 : (sample - low) / range;
}

// The unstretched gradient (rcmg_rows) of rows first..first + count - 1 of
// a row block of `height` rows x `width` columns x `bands` interleaved
// samples, holding the rows around them that exist, once its samples are
// rescaled by the image's extremes `low` and `high`; count * width doubles.
// False without working memory.
bool rcmg_block_rows(const double *block, size_t width, size_t height, size_t bands, double low,
                     double high, size_t first, size_t count, double *gradient);

// The same gradient from a band-sequential block (bands x height x width
// doubles), its rows shared out among the OpenMP team: each row's values
// depend only on the rows around it, not on which thread computes it.
bool rcmg_band_block_rows(const double *block, size_t width, size_t height, size_t bands,
                          double low, double high, size_t first, size_t count, double *gradient);

// The image's gradient range from the blocks' ranges (gradient_range of
// each block), in any order.
void join_gradient_ranges(const double *lows, const double *highs, size_t blocks, double *low,
                          double *high);

}  // namespace quindor::watershed

#endif
