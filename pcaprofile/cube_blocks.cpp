/*
 * cube_blocks.cpp - the shift by the smallest sample and the pixel-major
 * scores, for the run and for the blocks of the Dask path alike.
 */
#include "pcaprofile/cube_blocks.h"

namespace pcaprofile {

void shifted_bands(const CubeView &cube, double *out) {
  const double *data = cube.doubles;
#pragma omp parallel for schedule(static)
  for (size_t b = 0; b < cube.bands; ++b)
    for (size_t p = 0; p < cube.pixels; ++p)
      out[b * cube.pixels + p] = data[b * cube.band_stride + p * cube.pixel_stride] - cube.shift;
}

void shift_samples(const double *samples, size_t count, double shift, double *out) {
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < count; ++i) out[i] = samples[i] - shift;
}

void scores_by_pixel(const float *planes, size_t pixels, size_t pcas, float *scores) {
  for (size_t j = 0; j < pcas; ++j)
    for (size_t p = 0; p < pixels; ++p) scores[p * pcas + j] = planes[j * pixels + p];
}

}  // namespace pcaprofile
