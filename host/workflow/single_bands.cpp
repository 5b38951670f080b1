/*
 * single_bands.cpp - narrowing a band-sequential cube's single-precision
 * bands in place and widening them back.
 *
 * Packing moves every band to a place no later than its own, in band order,
 * so each band is read before a later one is written over it; unpacking
 * runs the other way round (last band first).  Within a single band the
 * pixels go to the OpenMP threads: where the band's new place overlaps its
 * old one, through a staging copy of the band, so that every sample is read
 * before anything is written over it.  A band of doubles that does not move
 * is not copied.  The check of which bands are single runs on the threads
 * too, each band alone.
 */
#include "single_bands.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quindor {

namespace {

bool holds_floats(const double *band, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const double widened = double(float(band[i]));
    if (std::memcmp(&widened, &band[i], sizeof widened) != 0) return false;
  }
  return true;
}

// Below this a band is copied faster than a team starts.
constexpr int64_t kThreadedPixels = 1 << 16;

// One band's doubles as floats at `to`, on the OpenMP threads.  Where the
// floats would overwrite doubles not yet read, all are first narrowed into
// `staging` (pixels floats), then copied.
void narrow_band(const double *from, size_t pixels, float *staging, unsigned char *to) {
  const int64_t count = int64_t(pixels);
#pragma omp parallel if (count >= kThreadedPixels)
  {
    if (staging) {
#pragma omp for schedule(static)
      for (int64_t i = 0; i < count; ++i) staging[i] = float(from[i]);
#pragma omp for schedule(static)
      for (int64_t i = 0; i < count; ++i) std::memcpy(to + size_t(i) * sizeof(float), &staging[i], sizeof(float));
    } else {
#pragma omp for schedule(static)
      for (int64_t i = 0; i < count; ++i) {
        const float value = float(from[i]);
        std::memcpy(to + size_t(i) * sizeof(float), &value, sizeof value);
      }
    }
  }
}

// The way back: the floats at `from` widened into `to`, through `staging`
// where the doubles would overwrite floats not yet read.
void widen_band(const unsigned char *from, size_t pixels, float *staging, double *to) {
  const int64_t count = int64_t(pixels);
#pragma omp parallel if (count >= kThreadedPixels)
  {
    if (staging) {
#pragma omp for schedule(static)
      for (int64_t i = 0; i < count; ++i) std::memcpy(&staging[i], from + size_t(i) * sizeof(float), sizeof(float));
#pragma omp for schedule(static)
      for (int64_t i = 0; i < count; ++i) to[i] = double(staging[i]);
    } else {
#pragma omp for schedule(static)
      for (int64_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, from + size_t(i) * sizeof(float), sizeof value);
        to[i] = double(value);
      }
    }
  }
}

}  // namespace

SingleBands::SingleBands(double *samples, size_t pixels, size_t bands)
    : samples_(samples), pixels_(pixels), bands_(bands), single_(bands, 0), start_(bands) {
  const int64_t count = int64_t(bands);
#pragma omp parallel for schedule(dynamic)
  for (int64_t b = 0; b < count; ++b) single_[size_t(b)] = holds_floats(samples + size_t(b) * pixels, pixels);

  unsigned char *base = reinterpret_cast<unsigned char *>(samples);
  size_t offset = 0;
  std::vector<float> narrowed;  // a band whose floats would land on its own doubles
  for (size_t b = 0; b < bands; ++b) {
    const double *from = samples + b * pixels;
    unsigned char *to = base + offset;
    if (single_[b]) {
      const bool overlap = to + pixels * sizeof(float) > reinterpret_cast<const unsigned char *>(from);
      if (overlap) narrowed.resize(pixels);
      narrow_band(from, pixels, overlap ? narrowed.data() : nullptr, to);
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
  std::vector<float> copy;
  for (size_t b = bands_; b-- > 0;) {
    double *to = samples_ + b * pixels_;
    const unsigned char *from = start_[b];
    if (single_[b]) {
      const bool overlap = from + pixels_ * sizeof(float) > reinterpret_cast<const unsigned char *>(to);
      if (overlap) copy.resize(pixels_);
      widen_band(from, pixels_, overlap ? copy.data() : nullptr, to);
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
