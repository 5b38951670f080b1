/*
 * noise_estimate.h - how much sensor noise a cube carries, for choosing the
 * denoising threshold from the scene itself rather than from a fixed number
 * that suits one value range only.
 */
#ifndef QUINDOR_WORKFLOW_NOISE_ESTIMATE_H
#define QUINDOR_WORKFLOW_NOISE_ESTIMATE_H

#include <cstdint>
#include <vector>

#include "cubedata.h"

namespace quindor {

// The median over bands of each band's robust noise level: the median
// absolute difference of horizontally adjacent samples, / (0.6745 * sqrt 2),
// which is the standard deviation of white noise and is hardly moved by
// edges.  0 for an image narrower than two pixels.
double estimate_noise(image_struct *cube);
// What one band's level is worked out in, kept from band to band.
struct NoiseScratch {
  std::vector<double> differences;
  std::vector<uint32_t> counts;
};
// The pieces of estimate_noise, for a cube held in parts: one band's level
// (sample p at band[p * step]; width >= 2, height >= 1) and the median of
// the bands' levels.
double band_noise_level(const double *band, size_t step, size_t width, size_t height,
                        NoiseScratch &scratch);
double median_noise_level(std::vector<double> levels);

}  // namespace quindor

#endif
