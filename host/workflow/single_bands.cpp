/*
 * single_bands.cpp - narrowing a band-sequential cube's single-precision
 * bands in place and widening them back.
 *
 * Each single band is narrowed into the first half of its own plane and
 * widened back from there, so no band's samples move into another band's
 * place and every band can go to a thread of its own (moving bands
 * together, in order, kept the work on one thread, and the widening's page
 * faults on one core cost more than the classifier's training).  Within a
 * plane, narrowing runs from the first sample up and widening from the last
 * one down, a block of samples at a time, so each sample is read before
 * anything is written over it.  The half plane a narrowed band leaves is
 * given back to the system, and comes back as fresh pages when widened.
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

// Samples a block moves at a time: the block's reads come before its
// writes, and its writes fall on samples of blocks already moved.
constexpr size_t kBlock = 8;

// The doubles at `plane` into floats at the plane's start.
void narrow(unsigned char *plane, size_t pixels) {
  const size_t blocks = pixels / kBlock;
  for (size_t k = 0; k < blocks; ++k) {
    double wide[kBlock];
    float thin[kBlock];
    std::memcpy(wide, plane + k * sizeof wide, sizeof wide);
    for (size_t i = 0; i < kBlock; ++i) thin[i] = float(wide[i]);
    std::memcpy(plane + k * sizeof thin, thin, sizeof thin);
  }
  for (size_t i = blocks * kBlock; i < pixels; ++i) {
    double wide;
    std::memcpy(&wide, plane + i * sizeof wide, sizeof wide);
    const float thin = float(wide);
    std::memcpy(plane + i * sizeof thin, &thin, sizeof thin);
  }
}

// The other way round: the floats at the plane's start back into doubles,
// the last sample first.
void widen(unsigned char *plane, size_t pixels) {
  const size_t blocks = pixels / kBlock;
  for (size_t i = pixels; i-- > blocks * kBlock;) {
    float thin;
    std::memcpy(&thin, plane + i * sizeof thin, sizeof thin);
    const double wide = double(thin);
    std::memcpy(plane + i * sizeof wide, &wide, sizeof wide);
  }
  for (size_t k = blocks; k-- > 0;) {
    double wide[kBlock];
    float thin[kBlock];
    std::memcpy(thin, plane + k * sizeof thin, sizeof thin);
    for (size_t i = 0; i < kBlock; ++i) wide[i] = double(thin[i]);
    std::memcpy(plane + k * sizeof wide, wide, sizeof wide);
  }
}

}  // namespace

SingleBands::SingleBands(double *samples, size_t pixels, size_t bands)
    : samples_(samples), pixels_(pixels), bands_(bands), single_(bands, 0) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  unsigned char *base = reinterpret_cast<unsigned char *>(samples);
  const int64_t count = int64_t(bands);
#pragma omp parallel for schedule(dynamic)
  for (int64_t b = 0; b < count; ++b) {
    unsigned char *plane = base + size_t(b) * pixels * sizeof(double);
    if (!holds_floats(samples + size_t(b) * pixels, pixels)) continue;
    single_[size_t(b)] = 1;
    narrow(plane, pixels);
    // The whole pages of the plane's second half go back; touched again on
    // widening, they come back as fresh pages.
    const uintptr_t first = (uintptr_t(plane) + pixels * sizeof(float) + page - 1) / page * page;
    const uintptr_t end = (uintptr_t(plane) + pixels * sizeof(double)) / page * page;
    if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
  }
}

SingleBands::~SingleBands() {
  const int64_t count = int64_t(bands_);
#pragma omp parallel for schedule(dynamic)
  for (int64_t b = 0; b < count; ++b)
    if (single_[size_t(b)]) widen(reinterpret_cast<unsigned char *>(samples_ + size_t(b) * pixels_), pixels_);
}

size_t SingleBands::single_count() const {
  size_t count = 0;
  for (char s : single_) count += s != 0;
  return count;
}

}  // namespace quindor
