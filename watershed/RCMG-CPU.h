/*
 * RCMG-CPU.h - the robust colour morphological gradient: every pixel's 3 x 3
 * window of spectral vectors reduced to one value (the largest distance
 * left once the most distant pair is thrown away), then stretched onto
 * 0..255 bytes.  The input is band after band, each band framed by a
 * one-pixel border that is read as ordinary neighbours.
 */
#ifndef QUINDOR_WATERSHED_RCMG_CPU_H
#define QUINDOR_WATERSHED_RCMG_CPU_H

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
// lie, read as if each were framed by a one-pixel border of 0.0.
bool compute_rcmg_unbordered(const double *samples, uint8_t *result, size_t width, size_t height,
                             size_t bands);

}  // namespace quindor::watershed

extern "C" {
// As compute_rcmg; when memory cannot be had every result byte is 0.
QUINDOR_EXPORT void computeRCMG(const double *in, guint8 *result, guint32 width, guint32 height,
                                guint32 bands);
}

#endif
