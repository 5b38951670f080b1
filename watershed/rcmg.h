/*
 * rcmg.h - the robust colour morphological gradient: every pixel's 3 x 3
 * window of spectral vectors reduced to one value (the largest distance
 * left once the most distant pair is thrown away), then stretched onto
 * 0..255 bytes.  The input is band after band, each band framed by a
 * one-pixel border that is read as ordinary neighbours.
 */
#ifndef QUINDOR_WATERSHED_RCMG_H
#define QUINDOR_WATERSHED_RCMG_H

#include <cstddef>
#include <cstdint>

#include "cubedata.h"
#include "quindor_export.h"

namespace quindor::watershed {

// Number of pairs among the nine window positions.
constexpr int kPairs = 36;

// The window positions of pair k, as (dx, dy) with dy downwards, in the pair
// order whose last maximal pair is rejected.
struct PairPositions {
  int first_dx, first_dy, second_dx, second_dy;
};
const PairPositions *rcmg_pair_table();

// The gradient of a width x height image with `bands` bordered planes of
// (height + 2) x (width + 2) doubles.  Writes width * height bytes; returns
// false (and writes nothing) only when working memory cannot be had.
bool compute_rcmg(const double *in, uint8_t *result, size_t width, size_t height, size_t bands);

// The same gradient of `bands` band-sequential width x height planes as they
// lie, read as if each were framed by a one-pixel border of 0.0, once the
// samples are rescaled in place into 0..1 by the image's extremes `low` and
// `high`, each exactly as the host's image_scale_0_1 does (0.0 everywhere
// when they are equal).  The rescale is done row by row as the gradient
// first reads each row, so the cube is streamed once for both.  When
// working memory cannot be had it returns false and leaves the samples as
// they were.
bool rescale_and_compute_rcmg(double *samples, double low, double high, uint8_t *result,
                              size_t width, size_t height, size_t bands);

// The gradient in parts, for a cube held in row blocks (quindor.dask).
// rcmg_rows: the unstretched gradient of rows first..last-1 of `height`
// band-sequential rows as they lie (a row block with the rows on either side
// of it that exist), read as if framed by 0.0, into (last - first) * width
// doubles; false without working memory.  A block's values equal the whole
// image's for those rows when the block holds the rows around them.
bool rcmg_rows(const double *samples, size_t width, size_t height, size_t bands, size_t first,
               size_t last, double *gradient);
// Lowers *low and raises *high to the gradient's extremes (start them at
// DBL_MAX and 0); the blocks' ranges join in any order.
void gradient_range(const double *gradient, size_t count, double *low, double *high);
// The gradient stretched onto 0..255 by the image's range.
void stretch_gradient(const double *gradient, size_t count, double low, double high,
                      uint8_t *result);

}  // namespace quindor::watershed

extern "C" {
// As compute_rcmg; when memory cannot be had every result byte is 0.
QUINDOR_EXPORT void computeRCMG(const double *in, guint8 *result, guint32 width, guint32 height,
                                guint32 bands);
}

#endif
