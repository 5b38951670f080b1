/*
 * spacial_smoothing.h - iterative majority smoothing of a label map.
 */
#ifndef QUINDOR_SPACIAL_SMOOTHING_H
#define QUINDOR_SPACIAL_SMOOTHING_H

#include <cstdint>

#include "quindor_export.h"

namespace quindor::smoothing {
// The settings brought into range, as the run and the kernel both do: any
// neighbour count but 4 is 8, and a majority outside 50..100 is 50.  Below
// 50 two labels could pass the threshold at one pixel and swap it forever.
inline int neighbours_in_range(int neighbors) { return neighbors == 4 ? 4 : 8; }
inline int majority_in_range(int majority) {
  return majority > 100 || majority < 50 ? 50 : majority;
}
}  // namespace quindor::smoothing

extern "C" {
// Smooths the H x V row-major map in place.  Numeroetiquetas is the number of
// labels taken into account (0..Numeroetiquetas-1); every label must be in it.
// The settings are brought into range first (above).
QUINDOR_EXPORT void spacialSmoothing(int *mapa, int H, int V, int Numeroetiquetas, int neighbors, int majority);
}

#endif
