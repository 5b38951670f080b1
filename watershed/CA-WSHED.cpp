/*
 * CA-WSHED.cpp - the cellular-automaton watershed.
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
 * to 1), so they are set with relaxed atomic stores.  A sweep takes about a
 * millisecond on a 200 000-pixel scene and ends in a barrier, so at most
 * kTeam threads share it: more gain little, and on a machine busy with
 * other work each sweep would wait for whichever of them lost its core.
 */
#include "CA-WSHED.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <omp.h>

namespace quindor::watershed {

namespace {
constexpr int kTeam = 4;
}

bool ca_watershed(const uint8_t *input, int32_t *labels, int64_t width, int64_t height,
                  int64_t *sweeps) {
  if (width <= 0 || height <= 0 || width > kMaxWatershedPixels / height) return false;
  const int64_t pixels = width * height;
  const int32_t w = int32_t(width);
  const int team = std::max(1, std::min(kTeam, omp_get_max_threads()));
  // Bit order of the equal-neighbour flags: below, right, left, above.
  const int32_t neighbor_offset[4] = {w, 1, -1, -w};

  // Dirty flags are padded to whole 8-byte words so idle stretches are
  // skipped a word at a time.
  const size_t flag_words = (size_t(pixels) + 7) / 8;
  std::vector<uint8_t> level, next_level, equal_neighbors, dirty_now, dirty_next;
  std::vector<int32_t> pointer, lab, next_lab;
  try {
    level.resize(size_t(pixels));
    next_level.resize(size_t(pixels));
    equal_neighbors.resize(size_t(pixels));
    pointer.resize(size_t(pixels));
    lab.resize(size_t(pixels));
    next_lab.resize(size_t(pixels));
    dirty_now.assign(flag_words * 8, 0);
    dirty_next.assign(flag_words * 8, 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  std::fill(dirty_now.begin(), dirty_now.begin() + pixels, uint8_t(1));

#pragma omp parallel for schedule(static) num_threads(team)
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const int64_t p = y * width + x;
      const uint8_t p_value = input[p];
      uint8_t q_min = p_value;
      int32_t slope = 0;
      int64_t q_min_lab = p, target = p;
      uint8_t r_ne = 0;
      const bool inside[4] = {y < height - 1, x < width - 1, x > 0, y > 0};
      for (int i = 0; i < 4; ++i) {
        if (!inside[i]) continue;
        const int64_t q = p + neighbor_offset[i];
        const uint8_t q_value = input[q];
        if (q_value < q_min) {
          slope = neighbor_offset[i];
          q_min = q_value;
          target = q;
        }
        if (q_value == p_value) {
          q_min_lab = q;
          r_ne |= uint8_t(1u << i);
        }
      }
      if (slope != 0) {
        level[p] = input[target];
        lab[p] = int32_t(target);
      } else {
        level[p] = p_value;
        lab[p] = int32_t(q_min_lab);
      }
      pointer[p] = slope;
      equal_neighbors[p] = r_ne;
    }
  }
  next_level = level;
  next_lab = lab;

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
  int64_t second_steps = 0;
  for (;;) {
    next = dirty_next.data();
    int64_t block_flag = 0;
    uint8_t *now = dirty_now.data();
    const int64_t words = int64_t(flag_words);
#pragma omp parallel for schedule(dynamic, 32) reduction(+ : block_flag) num_threads(team)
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
        if (r_lab != lab[x] || r_img != level[x]) mark_around(x);
        next_level[x] = r_img;
        next_lab[x] = r_lab;
      }
    }
    ++second_steps;
    level.swap(next_level);
    lab.swap(next_lab);
    if (block_flag == 0) break;
    dirty_now.swap(dirty_next);
  }
#pragma omp parallel for schedule(static) num_threads(team)
  for (int64_t p = 0; p < pixels; ++p) labels[p] = lab[size_t(p)];
  if (sweeps) *sweeps = second_steps;
  return true;
}

}  // namespace quindor::watershed

extern "C" QUINDOR_EXPORT void CA_Watershed(const unsigned char *input, int *i_lab, int width,
                                            int height) {
  if (input == nullptr || i_lab == nullptr) return;
  quindor::watershed::ca_watershed(input, i_lab, width, height);
}
