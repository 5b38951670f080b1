/*
 * noise_estimate.h - how much sensor noise a cube carries, for choosing the
 * denoising threshold from the scene itself rather than from a fixed number
 * that suits one value range only.
 */
#ifndef QUINDOR_WORKFLOW_NOISE_ESTIMATE_H
#define QUINDOR_WORKFLOW_NOISE_ESTIMATE_H

#include "cubedata.h"

namespace quindor {

// The median over bands of each band's robust noise level: the median
// absolute difference of horizontally adjacent samples, / (0.6745 * sqrt 2),
// which is the standard deviation of white noise and is hardly moved by
// edges.  0 for an image narrower than two pixels.
double estimate_noise(image_struct *cube);

}  // namespace quindor

#endif
