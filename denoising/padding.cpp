/*
 * padding.cpp - zero padding of a band-sequential cube to multiples of the
 * block size (the exported padding), and the reordering of a
 * pixel-interleaved cube into band-sequential order.  The run itself pads
 * and crops each band as the transform reads and writes it.
 */
#include "denoising/padding.h"

#include "denoising/denoising_fields.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace quindor {
namespace denoising {

// Rounds image sides up to whole blocks, copies cubes into larger zero-filled planes and regroups
// samples by band. The run settings and the exported entry point both get their padded sides from
// round_up_to_multiple. The export then hands those sides to pad_bands, which allocates the
// result. No state is kept between calls.
int64_t round_up_to_multiple(int64_t value, int64_t n) {
  const int64_t remainder = value % n;
  return remainder != 0 ? value + (n - remainder) : value;
}

DenoiseSettings denoise_settings(int stages_field, double threshold_field, int64_t columns,
                                 int64_t rows) {
  DenoiseSettings s;
  s.stages = kStagesField.use(stages_field, stage_limit(size_t(columns), size_t(rows)));
  s.threshold = kThresholdField.use(threshold_field);
  // The stage count must be settled first, since it fixes the block: 3 stages give blocks of 8, so
  // 100 columns become 104.
  const int64_t block = int64_t(1) << s.stages;
  s.padded_columns = round_up_to_multiple(columns, block);
  s.padded_rows = round_up_to_multiple(rows, block);
  return s;
}

double *pad_bands(const double *samples, int64_t columns, int64_t rows, int64_t bands,
                  int64_t padded_columns, int64_t padded_rows) {
  if (columns < 0 || rows < 0 || bands < 0 || padded_columns < columns || padded_rows < rows)
    return nullptr;
  const size_t plane = size_t(padded_columns) * size_t(padded_rows);
  // Dividing back exposes a product that wrapped; the zero test avoids dividing by zero.
  if (padded_rows != 0 && plane / size_t(padded_rows) != size_t(padded_columns)) return nullptr;
  size_t count = plane;
  if (bands != 0 && count > std::numeric_limits<size_t>::max() / sizeof(double) / size_t(bands))
    return nullptr;
  count *= size_t(bands);
  // calloc supplies the zero padding, so only the source rows are copied below. An empty cube
  // still asks for one element, so null keeps meaning failure.
  double *padded = static_cast<double *>(std::calloc(count ? count : 1, sizeof(double)));
  if (padded == nullptr || count == 0) return padded;
  if (samples == nullptr) {
    std::free(padded);
    return nullptr;
  }
  // Source rows are packed but padded rows are not: going from 3 x 2 to 4 x 4, row 1 of band 1
  // moves from offset 9 to 20.
  for (int64_t z = 0; z < bands; ++z)
    for (int64_t y = 0; y < rows; ++y)
      std::memcpy(padded + size_t(z) * plane + size_t(y) * padded_columns,
                  samples + (size_t(z) * rows + y) * columns, size_t(columns) * sizeof(double));
  return padded;
}

void pixel_to_band_order(const double *pixels, int64_t count, int64_t bands, double *by_band) {
  // Blocks of pixels keep the writes to each band's run within the cache.
  constexpr int64_t kBlock = 64;
  for (int64_t start = 0; start < count; start += kBlock) {
    // The last block may be short: 100 pixels run as 0..63 and 64..99.
    const int64_t end = start + kBlock < count ? start + kBlock : count;
    for (int64_t z = 0; z < bands; ++z)
      for (int64_t p = start; p < end; ++p)
        by_band[size_t(z) * count + p] = pixels[size_t(p) * bands + z];
  }
}

}  // namespace denoising
}  // namespace quindor

extern "C" QUINDOR_EXPORT double *roundAndPadding2Nearest(double *i_ptr, int *w, int *h,
                                                          int bands, int n) {
  using namespace quindor::denoising;
  if (w == nullptr || h == nullptr || *w < 0 || *h < 0 || bands < 0 || n <= 0) return nullptr;
  const int64_t padded_w = round_up_to_multiple(*w, n), padded_h = round_up_to_multiple(*h, n);
  // A side that fits an int can outgrow it once rounded: INT_MAX with n = 2 gives 2147483648.
  if (padded_w > INT_MAX || padded_h > INT_MAX) return nullptr;
  double *padded = pad_bands(i_ptr, *w, *h, bands, padded_w, padded_h);
  if (padded == nullptr) return nullptr;
  *w = int(padded_w);
  *h = int(padded_h);
  return padded;
}
