/*
 * cube_blocks.h - the two layout steps of the PCA-EMP run that the Python
 * block functions take one block at a time: the cube's samples shifted by
 * its smallest sample, and the component scores laid out pixel by pixel.
 */
#ifndef PCAPROFILE_CUBE_BLOCKS_H
#define PCAPROFILE_CUBE_BLOCKS_H

#include <cstddef>

#include "pcaprofile/principal_components.h"

namespace pcaprofile {

// The cube's doubles minus cube.shift (in double), band after band: band b
// of `out` is pixels doubles.  The run's entry bands.
void shifted_bands(const CubeView &cube, double *out);

// `count` samples minus `shift`, in the order they lie (`out` may be
// `samples`): the run's entry bands shifted where they lie, or a block of
// them in the block's own layout.
void shift_samples(const double *samples, size_t count, double shift, double *out);

// Score planes (pcas planes of `pixels` floats, as project_scores writes
// them) as `pixels` rows of pcas scores.
void scores_by_pixel(const float *planes, size_t pixels, size_t pcas, float *scores);

}  // namespace pcaprofile

#endif
