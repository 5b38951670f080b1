/*
 * spacial_smoothing.h - iterative majority smoothing of a label map.
 */
#ifndef QUINDOR_SPACIAL_SMOOTHING_H
#define QUINDOR_SPACIAL_SMOOTHING_H

#include <cstdint>

#include "quindor_export.h"
#include "smoothing/smoothing_fields.h"

extern "C" {
// Smooths the H x V row-major map in place.  Numeroetiquetas is the number of
// labels taken into account (0..Numeroetiquetas-1); every label must be in it.
// The settings are brought into range first (smoothing_fields.h).
QUINDOR_EXPORT void spacialSmoothing(int *mapa, int H, int V, int Numeroetiquetas, int neighbors, int majority);
}

#endif
