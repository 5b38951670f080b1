/*
 * single_bands.cpp - narrowing a band-sequential cube's single-precision
 * bands in place and widening them back.
 *
 * Packing moves every band to a place no later than its own, in band order
 * and within a band from its first sample on, so each sample is read before
 * anything is written over it; unpacking runs the other way round (last band
 * first, last sample first) for the same reason.  Both therefore run on one
 * thread (threads, a barrier per band, stalled for seconds on a loaded
 * machine); a band of doubles that stays in place is not copied.  The check
 * of which bands are single runs on the OpenMP threads, each band alone.
 */
#include "host/workflow/single_bands.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quindor {

namespace {

bool holds_floats(const double *band, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const double widened = double(float(band[i]));
    if (std::memcmp(&widened, &band[i], sizeof widened) != 0) return false;
  }
  return true;
}

}  // namespace

SingleBands::SingleBands(double *samples, size_t pixels, size_t bands)
    : samples_(samples), pixels_(pixels), bands_(bands), single_(bands, 0), start_(bands) {
  const int64_t count = int64_t(bands);
#pragma omp parallel for schedule(dynamic)
  for (int64_t b = 0; b < count; ++b) single_[size_t(b)] = holds_floats(samples + size_t(b) * pixels, pixels);

  unsigned char *base = reinterpret_cast<unsigned char *>(samples);
  size_t offset = 0;
  for (size_t b = 0; b < bands; ++b) {
    const double *from = samples + b * pixels;
    unsigned char *to = base + offset;
    if (single_[b]) {
      for (size_t i = 0; i < pixels; ++i) {
        const float value = float(from[i]);
        std::memcpy(to + i * sizeof(float), &value, sizeof value);
      }
      offset += pixels * sizeof(float);
    } else {
      if (to != reinterpret_cast<const unsigned char *>(from))  // no single band before it
        std::memmove(to, from, pixels * sizeof(double));
      offset += pixels * sizeof(double);
    }
    start_[b] = to;
  }
  packed_bytes_ = offset;

  // The whole pages past the packed samples are given back; touched again
  // on unpacking, they come back as fresh pages.
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (uintptr_t(base) + offset + page - 1) / page * page;
  const uintptr_t end = (uintptr_t(base) + pixels * bands * sizeof(double)) / page * page;
  if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

SingleBands::~SingleBands() {
  for (size_t b = bands_; b-- > 0;) {
    double *to = samples_ + b * pixels_;
    const unsigned char *from = start_[b];
    if (single_[b]) {
      for (size_t i = pixels_; i-- > 0;) {
        float value;
        std::memcpy(&value, from + i * sizeof(float), sizeof value);
        to[i] = double(value);
      }
    } else if (from != reinterpret_cast<const unsigned char *>(to)) {
      std::memmove(to, from, pixels_ * sizeof(double));
    }
  }
}

size_t SingleBands::single_count() const {
  size_t count = 0;
  for (char s : single_) count += s != 0;
  return count;
}

}  // namespace quindor
