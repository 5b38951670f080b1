/*
 * padding.h - zero padding of a cube's bands up to a multiple of the
 * transform's block size, and the reordering of pixel-interleaved samples.
 * The wavelet transform needs both sides divisible by 2^stages; the added
 * right columns and bottom rows are zeros.
 */
#ifndef QUINDOR_DENOISING_PADDING_H
#define QUINDOR_DENOISING_PADDING_H

#include <cstdint>

#include "quindor_export.h"

extern "C" {
// A new zero-padded copy (malloc; the caller frees it) of `bands`
// band-sequential planes of *w x *h doubles with both sides rounded up to
// multiples of n; *w and *h become the padded sizes.  Returns NULL, and
// leaves *w and *h alone, when the copy cannot be had.
QUINDOR_EXPORT double *roundAndPadding2Nearest(double *i_ptr, int *w, int *h, int bands, int n);
}

namespace quindor {
namespace denoising {

// value rounded up to a multiple of n (n > 0, value >= 0).
int64_t round_up_to_multiple(int64_t value, int64_t n);

// What a denoising run of a columns x rows image works with, from its two
// fields as read: the stages within the image's limit, the threshold, and
// both sides padded to a whole number of 2^stages blocks.  The plug-in and
// the Python block function take them from here.
struct DenoiseSettings {
  int stages;
  float threshold;
  int64_t padded_columns, padded_rows;
};
DenoiseSettings denoise_settings(int stages_field, double threshold_field, int64_t columns,
                                 int64_t rows);

// The zero-padded copy of a band-sequential columns x rows x bands cube.
// malloc'd; nullptr when it cannot be allocated.
double *pad_bands(const double *samples, int64_t columns, int64_t rows, int64_t bands,
                  int64_t padded_columns, int64_t padded_rows);

// Pixel-interleaved samples (the bands of a pixel together) into
// band-sequential order.
void pixel_to_band_order(const double *pixels, int64_t count, int64_t bands, double *by_band);

}  // namespace denoising
}  // namespace quindor

#endif
