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
 * of the previous one, which gives the same sweeps, the same label-change
 * counts, hence the same stopping sweep and the same labels as sweeping the
 * whole image every time.  Offsets are kept in 32 bits so wide images work.
 */
#include "CA-WSHED.h"

#include <new>
#include <vector>

namespace quindor::watershed {

namespace {

struct Change {
  int64_t pixel;
  int32_t label;
  uint8_t level;
};

}  // namespace

bool ca_watershed(const uint8_t *input, int32_t *labels, int64_t width, int64_t height,
                  int64_t *sweeps) {
  if (width <= 0 || height <= 0 || width > kMaxWatershedPixels / height) return false;
  const int64_t pixels = width * height;
  const int32_t w = int32_t(width);
  // Bit order of the equal-neighbour flags: below, right, left, above.
  const int32_t neighbor_offset[4] = {w, 1, -1, -w};

  std::vector<uint8_t> level, equal_neighbors;
  std::vector<int32_t> pointer, lab;
  std::vector<uint32_t> queued_in_sweep;
  std::vector<int64_t> active, next_active;
  std::vector<Change> changes;
  try {
    level.resize(size_t(pixels));
    equal_neighbors.resize(size_t(pixels));
    pointer.resize(size_t(pixels));
    lab.resize(size_t(pixels));
    queued_in_sweep.assign(size_t(pixels), 0);
    active.reserve(size_t(pixels));
  } catch (const std::bad_alloc &) {
    return false;
  }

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
      active.push_back(p);
    }
  }

  int64_t second_steps = 0;
  uint32_t sweep = 0;
  try {
    for (;;) {
      ++sweep;
      int64_t block_flag = 0;
      changes.clear();
      for (const int64_t x : active) {
        uint8_t r_img = level[x];
        int32_t r_lab = lab[x];
        bool pointer_changed = false;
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
              pointer_changed = true;
              r_img = level[t];
              r_lab = lab[t];
            } else if (lab[t] < r_lab) {
              r_lab = lab[t];
            }
          }
        }
        if (r_lab != lab[x]) ++block_flag;
        if (r_lab != lab[x] || r_img != level[x]) {
          changes.push_back({x, r_lab, r_img});
        } else if (pointer_changed) {
          changes.push_back({x, lab[x], level[x]});
        }
      }
      ++second_steps;
      if (block_flag == 0) break;

      // The next sweep sees this one's values everywhere at once.
      next_active.clear();
      auto queue = [&](int64_t pixel) {
        if (queued_in_sweep[size_t(pixel)] != sweep) {
          queued_in_sweep[size_t(pixel)] = sweep;
          next_active.push_back(pixel);
        }
      };
      for (const Change &change : changes) {
        const int64_t p = change.pixel;
        queue(p);
        if (lab[p] == change.label && level[p] == change.level) continue;  // pointer only
        lab[p] = change.label;
        level[p] = change.level;
        const int64_t y = p / width, x = p - y * width;
        if (y < height - 1) queue(p + width);
        if (x < width - 1) queue(p + 1);
        if (x > 0) queue(p - 1);
        if (y > 0) queue(p - width);
      }
      active.swap(next_active);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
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
