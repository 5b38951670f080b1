/*
 * ca_watershed.cpp - the cellular-automaton watershed.
 *
 * A first pass gives every pixel its steepest-descent 4-neighbour (the
 * first of below, right, left, above among the lowest) and the set of its
 * 4-neighbours on the same level.  Synchronous sweeps then pass levels and
 * labels along the pointers and across flat areas until a sweep changes no
 * label.
 *
 * A pixel's next value depends only on its own level, label and pointer and
 * on the levels and labels of its 4-neighbours.  So a pixel none of whose
 * inputs changed in the previous sweep would compute the value it already
 * holds; each sweep therefore visits only the pixels next to (or at) a change
 * of the previous one (kept as byte flags, scanned a word at a time, so the
 * visits stay in linear order).  That gives the same sweeps, the same
 * label-change counts, hence the same stopping sweep and the same labels as
 * sweeping the whole image every time.  Offsets are kept in 32 bits so wide
 * images work.
 *
 * The sweeps are synchronous: a pixel reads only the previous sweep's levels
 * and labels and writes only its own next level, label and pointer.  So the
 * first pass runs by rows and each sweep by stretches of flag words on the
 * OpenMP threads, with the label changes summed at the end of the sweep;
 * the order in which pixels are visited changes nothing, and the labels and
 * the stopping sweep are those of the serial sweeps at any thread count.
 * Dirty flags of the next sweep may be set by two threads at once (always
 * to 1), so they are set with relaxed atomic stores.  At most kTeam threads
 * share the work (see there).
 *
 * The first pass, which visits every pixel, is written without branches on
 * the relief (they are as good as random on a gradient) and also lays out
 * both buffers, so the working arrays are never zero-filled first and their
 * pages are first touched by the threads that use them.  The caller's label
 * array is one of the two label buffers.
 */
#include "ca_watershed.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <utility>

#include <omp.h>

namespace quindor::watershed {

namespace {

// A working array from malloc, uninitialised, released with its owner.
template <class T>
struct Buffer {
  T *data = nullptr;
  explicit Buffer(size_t count) : data(static_cast<T *>(std::malloc(count * sizeof(T)))) {}
  ~Buffer() { std::free(data); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
};

// Pixels a thread should have at least, below which more threads only wait
// for one another.
constexpr int64_t kPixelsPerThread = 8192;
// Threads at most.  A sweep takes about a millisecond on a 200 000-pixel
// scene and ends in a barrier, and there are a dozen or more sweeps: more
// threads gain little, and on a machine busy with other work every barrier
// would wait for whichever of them lost its core (on a shared 15-core
// machine a team of all 15 took ten times as long as one of 8).
constexpr int64_t kTeam = 8;

}  // namespace

bool ca_watershed(const uint8_t *input, int32_t *labels, int64_t width, int64_t height,
                  int64_t *sweeps) {
  if (width <= 0 || height <= 0 || width > kMaxWatershedPixels / height) return false;
  const int64_t pixels = width * height;
  const int32_t w = int32_t(width);
  const int team = int(std::max<int64_t>(
      1, std::min({kTeam, int64_t(omp_get_max_threads()), pixels / kPixelsPerThread})));
  // Bit order of the equal-neighbour flags: below, right, left, above.
  const int32_t neighbor_offset[4] = {w, 1, -1, -w};

  // Dirty flags are padded to whole 8-byte words so idle stretches are
  // skipped a word at a time.
  const size_t flag_words = (size_t(pixels) + 7) / 8, flag_bytes = flag_words * 8;
  const size_t count = size_t(pixels);
  Buffer<uint8_t> level_a{count}, level_b{count}, equal{count}, dirty_a{flag_bytes},
      dirty_b{flag_bytes};
  Buffer<int32_t> pointers{count}, lab_b{count};
  if (!level_a.data || !level_b.data || !equal.data || !dirty_a.data || !dirty_b.data ||
      !pointers.data || !lab_b.data)
    return false;
  uint8_t *level = level_a.data, *next_level = level_b.data, *equal_neighbors = equal.data;
  uint8_t *dirty_now = dirty_a.data, *dirty_next = dirty_b.data;
  int32_t *pointer = pointers.data, *lab = labels, *next_lab = lab_b.data;
  for (size_t i = size_t(pixels); i < flag_bytes; ++i) dirty_now[i] = dirty_next[i] = 0;

  // First pass.  Each neighbour test is the same whether the neighbour is
  // on the image's edge or not; a missing neighbour is simply left out.
#pragma omp parallel for schedule(dynamic, 8) num_threads(team)
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const int64_t p = y * width + x;
      const uint8_t p_value = input[p];
      uint8_t q_min = p_value, r_ne = 0;
      int32_t slope = 0;
      int64_t q_min_lab = p, target = p;
      auto visit = [&](int i) {
        const int64_t q = p + neighbor_offset[i];
        const uint8_t q_value = input[q];
        const bool lower = q_value < q_min, same = q_value == p_value;
        slope = lower ? neighbor_offset[i] : slope;
        q_min = lower ? q_value : q_min;
        target = lower ? q : target;
        q_min_lab = same ? q : q_min_lab;
        r_ne = uint8_t(r_ne | (uint8_t(same) << i));
      };
      if (y < height - 1) visit(0);
      if (x < width - 1) visit(1);
      if (x > 0) visit(2);
      if (y > 0) visit(3);
      // The target's value is q_min, and with no target q_min is p_value.
      const int32_t first_lab = int32_t(slope != 0 ? target : q_min_lab);
      level[p] = next_level[p] = q_min;
      lab[p] = next_lab[p] = first_lab;
      pointer[p] = slope;
      equal_neighbors[p] = r_ne;
      dirty_now[p] = 1;
      dirty_next[p] = 0;
    }
  }

  // A changed pixel makes itself and the pixels around it dirty.  Marking a
  // pixel across a row end as well is harmless: it only recomputes the
  // value it already has.
  uint8_t *next = nullptr;
  auto mark = [&](int64_t p) { __atomic_store_n(next + p, uint8_t(1), __ATOMIC_RELAXED); };
  auto mark_around = [&](int64_t p) {
    mark(p);
    if (p + width < pixels) mark(p + width);
    if (p + 1 < pixels) mark(p + 1);
    if (p > 0) mark(p - 1);
    if (p >= width) mark(p - width);
  };

  // Double buffers: a sweep reads `level`/`lab` and writes `next_*`, then
  // the two are swapped.  The next buffers equal the current ones at every
  // pixel that is not dirty (a pixel that changed is dirty in the following
  // sweep and is brought up to date when visited), so nothing is copied.
  // The sweeps visit fewer pixels as the labels settle; each gets as many
  // threads as the pixels it visits keep busy (at most five per pixel that
  // changed in the sweep before, the first visiting all), so the last, small
  // sweeps run without waiting on a team.
  int64_t second_steps = 0, to_visit = pixels;
  for (;;) {
    next = dirty_next;
    int64_t block_flag = 0, changed = 0;
    uint8_t *now = dirty_now;
    const int64_t words = int64_t(flag_words);
    const int sweep_team = int(std::max<int64_t>(
        1, std::min<int64_t>(team, to_visit / kPixelsPerThread)));
#pragma omp parallel for schedule(dynamic, 32) reduction(+ : block_flag, changed) \
    num_threads(sweep_team)
    for (int64_t word = 0; word < words; ++word) {
      uint64_t bits;
      std::memcpy(&bits, now + word * 8, 8);
      if (bits == 0) continue;
      std::memset(now + word * 8, 0, 8);
      for (int64_t x = int64_t(word * 8), last = x + 8; x < last; ++x, bits >>= 8) {
        if (!(bits & 0xff)) continue;
        uint8_t r_img = level[x];
        int32_t r_lab = lab[x];
        if (pointer[x] != 0) {
          const int64_t t = x + pointer[x];
          if (lab[t] != r_lab) {
            r_img = level[t];
            r_lab = lab[t];
          }
        } else {
          const uint8_t flags = equal_neighbors[x];
          for (int i = 0; i < 4; ++i) {
            if (!(flags & (1u << i))) continue;
            const int64_t t = x + neighbor_offset[i];
            if (level[t] < r_img) {
              pointer[x] = neighbor_offset[i];
              mark(x);  // takes the pointer branch from the next sweep on
              r_img = level[t];
              r_lab = lab[t];
            } else if (lab[t] < r_lab) {
              r_lab = lab[t];
            }
          }
        }
        if (r_lab != lab[x]) ++block_flag;
        if (r_lab != lab[x] || r_img != level[x]) {
          mark_around(x);
          ++changed;
        }
        next_level[x] = r_img;
        next_lab[x] = r_lab;
      }
    }
    ++second_steps;
    std::swap(level, next_level);
    std::swap(lab, next_lab);
    if (block_flag == 0) break;
    std::swap(dirty_now, dirty_next);
    to_visit = std::min(pixels, 5 * changed);
  }
  if (lab != labels) {
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t p = 0; p < pixels; ++p) labels[p] = lab[p];
  }
  if (sweeps) *sweeps = second_steps;
  return true;
}

}  // namespace quindor::watershed

extern "C" QUINDOR_EXPORT void CA_Watershed(const unsigned char *input, int *i_lab, int width,
                                            int height) {
  if (input == nullptr || i_lab == nullptr) return;
  quindor::watershed::ca_watershed(input, i_lab, width, height);
}
