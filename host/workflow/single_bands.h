/*
 * single_bands.h - a band-sequential cube of doubles held, for a while, with
 * every band whose samples are all single-precision values stored as floats.
 *
 * The feature cube the classifier reads is half profile bands, which are
 * made in single precision and only widened to doubles; narrowing them back
 * loses nothing, so the classifier sees the same doubles, and the pages the
 * narrowing frees go back to the system while it trains and predicts.
 */
#ifndef QUINDOR_WORKFLOW_SINGLE_BANDS_H
#define QUINDOR_WORKFLOW_SINGLE_BANDS_H

#include <cstddef>
#include <cstring>
#include <vector>

namespace quindor {

// Packs `samples` (bands planes of `pixels` doubles) in place on
// construction, on the OpenMP threads: every band whose doubles are all
// floats widened (bit for bit) is narrowed to floats in the first half of
// its own plane, and the whole pages of the second half are released.  The
// destructor puts back the doubles as they were, byte for byte.  Not
// copyable.
class SingleBands {
 public:
  SingleBands(double *samples, size_t pixels, size_t bands);
  ~SingleBands();
  SingleBands(const SingleBands &) = delete;
  SingleBands &operator=(const SingleBands &) = delete;

  // The sample of `band` at `pixel`, exactly as it was.
  double at(size_t pixel, size_t band) const {
    if (!single_[band]) return doubles(band)[pixel];
    float value;  // copied out: the plane's storage was made for doubles
    std::memcpy(&value, floats(band) + pixel, sizeof value);
    return double(value);
  }
  // Band `band` as it is held, pixel after pixel: floats when single, else
  // doubles, each where its plane begins.
  bool single(size_t band) const { return single_[band] != 0; }
  const float *floats(size_t band) const {
    return reinterpret_cast<const float *>(samples_ + band * pixels_);
  }
  const double *doubles(size_t band) const { return samples_ + band * pixels_; }
  size_t single_count() const;
  // The bytes the samples take as held: four a sample of a single band.
  size_t packed_bytes() const { return pixels_ * (8 * bands_ - 4 * single_count()); }

 private:
  double *samples_;
  size_t pixels_, bands_;
  std::vector<char> single_;
};

}  // namespace quindor

#endif
