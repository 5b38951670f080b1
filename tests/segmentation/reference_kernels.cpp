/*
 * reference_kernels.cpp - the literal gradient and watershed (see the
 * header).  Deliberately naive: clarity over speed.
 */
#include "reference_kernels.h"

#include <cfloat>
#include <cmath>

namespace quindor::reference {

namespace {

// (dx, dy) of the two positions of each pair, in pair order.
constexpr int kPairTable[36][4] = {
    {0, 0, -1, -1},  {0, 0, 0, -1},   {0, 0, 1, -1},   {0, 0, -1, 0},   {0, 0, 1, 0},
    {0, 0, -1, 1},   {0, 0, 0, 1},    {0, 0, 1, 1},    {1, 0, -1, -1},  {1, 0, 0, -1},
    {1, 0, 1, -1},   {1, 0, -1, 0},   {1, 0, -1, 1},   {1, 0, 0, 1},    {1, 0, 1, 1},
    {-1, 0, -1, -1}, {-1, 0, 0, -1},  {-1, 0, 1, -1},  {-1, 0, -1, 1},  {-1, 0, 0, 1},
    {-1, 0, 1, 1},   {0, -1, -1, -1}, {0, -1, 1, -1},  {0, -1, -1, 1},  {0, -1, 0, 1},
    {0, -1, 1, 1},   {0, 1, -1, -1},  {0, 1, 1, -1},   {0, 1, -1, 1},   {0, 1, 1, 1},
    {-1, -1, 1, -1}, {-1, -1, -1, 1}, {-1, -1, 1, 1},  {1, -1, -1, 1},  {1, -1, 1, 1},
    {-1, 1, 1, 1}};

}  // namespace

// Each band of in is a plane of (width + 2) x (height + 2) samples whose outer ring is read but
// gets no result. From the 36 pairs in a 3 x 3 window, the farthest pair and those sharing a
// position with it are dropped, and the largest distance left is used.
std::vector<double> rcmg_unscaled(const double *in, uint32_t width, uint32_t height,
                                  uint32_t bands) {
  const int64_t padded_width = int64_t(width) + 2;
  const int64_t plane = (int64_t(height) + 2) * padded_width;
  int64_t xi[36], xj[36];
  for (int k = 0; k < 36; ++k) {
    // A padded row has at least 3 samples, so different window positions get different offsets,
    // and the rejection test below can compare offsets instead of coordinates.
    xi[k] = kPairTable[k][1] * padded_width + kPairTable[k][0];
    xj[k] = kPairTable[k][3] * padded_width + kPairTable[k][2];
  }
  std::vector<double> out(size_t(width) * height, 0.0);
  for (int64_t row = 0; row < height; ++row) {
    for (int64_t col = 0; col < width; ++col) {
      const int64_t idx = (row + 1) * padded_width + col + 1;
      double distance[36];
      for (int k = 0; k < 36; ++k) distance[k] = 0.0;
      for (int64_t b = 0; b < bands; ++b) {
        for (int k = 0; k < 36; ++k) {
          const double d = in[b * plane + idx + xi[k]] - in[b * plane + idx + xj[k]];
          distance[k] += d * d;
        }
      }
      double CMG = 0.0;
      for (int k = 0; k < 36; ++k)
        if (!(CMG > distance[k])) CMG = distance[k];
      // Among equally far pairs the last in table order is rejected, so reordering kPairTable can
      // change results. In the window 0 0 0 / 0 0 0 / 0 1 3 that is the two bottom corners, at
      // squared distance 9; the best pair without them gives 1.
      int r = 0;
      for (int k = 0; k < 36; ++k)
        if (distance[k] == CMG) r = k;
      CMG = 0.0;
      for (int k = 0; k < 36; ++k) {
        if (xi[k] != xi[r] && xi[k] != xj[r] && xj[k] != xi[r] && xj[k] != xj[r]) {
          if (!(CMG > distance[k])) CMG = distance[k];
        }
      }
      out[size_t(row * width + col)] = std::sqrt(CMG);
    }
  }
  return out;
}

void rcmg(const double *in, uint8_t *result, uint32_t width, uint32_t height, uint32_t bands) {
  const std::vector<double> out = rcmg_unscaled(in, width, height, bands);
  double min_value = DBL_MAX, max_value = 0.0;
  for (const double v : out) {
    if (v < min_value) min_value = v;
    if (v > max_value) max_value = v;
  }
  const int from_value = 0, to_value = 255;
  for (size_t i = 0; i < out.size(); ++i) {
    // Without a range to stretch, the division below would be 0 / 0. One-pixel images end here
    // too.
    if (max_value == min_value) {
      result[i] = 0;
      continue;
    }
    // Adding 0.5 before the floor rounds halves up: between 0 and 2, a value of 1 gives 127.5 and
    // is stored as 128.
    result[i] = uint8_t(std::floor((to_value - from_value) * (out[i] - min_value) /
                                       (max_value - min_value) +
                                   from_value + 0.5));
  }
}

// i_lab is working storage as well as the result, and pixel indices must fit in int32_t. The first
// pass points each pixel at its lowest neighbour or marks it flat; the sweeps then spread labels
// until none changes.
void ca_watershed(const uint8_t *input, int32_t *i_lab, int width, int height, int64_t *sweeps) {
  const int64_t n = int64_t(width) * height;
  std::vector<uint8_t> i_img(n), o_img(n), ne(n);
  std::vector<int32_t> o_lab(n), nf(n);
  const int32_t neighborsOffset[8] = {width, 1, -1, -width, 0, 0, 0, 0};
  const int CONN = 8;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int64_t p = int64_t(y) * width + x;
      const uint8_t p_value = input[p];
      uint8_t q_min = p_value;
      int32_t slope = 0;
      int64_t q_min_lab = p;
      uint8_t r_ne = 0;
      int u = x, v = y;
      // The order down, right, left, up settles ties. Only a strictly lower neighbour replaces an
      // earlier one, so relief 1 2 1 sends its middle pixel right. Among equal neighbours the last
      // wins, which has the smallest index. The bits must match the positions in neighborsOffset.
      struct Probe {
        bool inside;
        int32_t offset;
        uint8_t bit;
        int nx, ny;
      } probes[4] = {{y < height - 1, width, 1, x, y + 1},
                     {x < width - 1, 1, 2, x + 1, y},
                     {x > 0, -1, 4, x - 1, y},
                     {y > 0, -width, 8, x, y - 1}};
      for (const Probe &probe : probes) {
        if (!probe.inside) continue;
        const int64_t q = p + probe.offset;
        const uint8_t q_value = input[q];
        if (q_value < q_min) {
          slope = probe.offset;
          q_min = q_value;
          u = probe.nx;
          v = probe.ny;
        }
        if (q_value == p_value) {
          q_min_lab = q;
          r_ne |= probe.bit;
        }
      }
      if (slope != 0) {
        i_img[p] = input[int64_t(v) * width + u];
        i_lab[p] = int32_t(int64_t(v) * width + u);
        nf[p] = slope;
      } else {
        i_img[p] = p_value;
        i_lab[p] = int32_t(q_min_lab);
        nf[p] = 0;
      }
      ne[p] = r_ne;
      o_img[p] = i_img[p];
      o_lab[p] = i_lab[p];
    }
  }
  int64_t second_steps = 0;
  int32_t block_flag;
  do {
    block_flag = 0;
    // Levels and labels are read from the i_ buffers and written to the o_ ones, so the scan order
    // cannot affect a sweep. nf may change in place because an entry is read only for its own
    // pixel.
    for (int64_t x = 0; x < n; ++x) {
      uint8_t r_img = i_img[x];
      int32_t r_lab = i_lab[x];
      if (nf[x] != 0) {
        const int64_t t = x + nf[x];
        if (i_lab[t] != r_lab) {
          r_img = i_img[t];
          r_lab = i_lab[t];
        }
      } else {
        for (int i = 0; i < CONN; ++i) {
          if (ne[x] & (1 << i)) {
            const int64_t t = x + neighborsOffset[i];
            // An equal neighbour that already leads lower becomes this pixel's exit. In 0 5 5 5 0
            // the middle pixel takes the right exit, then the minimum below mixes in label 0; the
            // next sweep follows nf and restores label 4.
            if (i_img[t] < r_img) {
              nf[x] = neighborsOffset[i];
              r_img = i_img[t];
              r_lab = i_lab[t];
            } else {
              r_lab = r_lab < i_lab[t] ? r_lab : i_lab[t];
            }
          }
        }
      }
      if (r_lab != i_lab[x]) block_flag += 1;
      o_img[x] = r_img;
      o_lab[x] = r_lab;
    }
    for (int64_t x = 0; x < n; ++x) {
      i_img[x] = o_img[x];
      i_lab[x] = o_lab[x];
    }
    second_steps += 1;
  } while (block_flag != 0);
  if (sweeps) *sweeps = second_steps;
}

std::vector<double> pad_bands(const std::vector<double> &bv, uint32_t width, uint32_t height,
                              uint32_t bands) {
  const size_t padded_width = size_t(width) + 2, plane = padded_width * (size_t(height) + 2);
  std::vector<double> padded(plane * bands, 0.0);
  for (size_t b = 0; b < bands; ++b)
    for (size_t y = 0; y < height; ++y)
      for (size_t x = 0; x < width; ++x)
        padded[b * plane + (y + 1) * padded_width + x + 1] = bv[(b * height + y) * width + x];
  return padded;
}

}  // namespace quindor::reference
