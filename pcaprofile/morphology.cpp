/*
 * morphology.cpp - erosion, dilation, complement and the 20-iteration
 * reconstruction by dilation of morphtools.h.
 *
 * Erosion and dilation have two paths with identical results.  The plain
 * walk over every offset of the box costs (2r + 1)^2 reads per pixel.  For
 * the octagons, which hold (0, dy) and (dx, 0) whenever they hold (dx, dy),
 * the border rule gives the minimum (maximum) over the member offsets that
 * fall inside the plane; so the plane is padded by r with +inf (-inf) and the
 * octagon is taken apart into a square of half-side a and two diagonal
 * segments of half-length b (square(a) + diagonal(b) + antidiagonal(b) is the
 * octagon of half-side a + 2b and corner cut 2b, exactly, for a >= 1).  Each
 * of the four segments is a running minimum along lines: the vertical and
 * diagonal ones with the van Herk / Gil-Werman block prefix and suffix (about
 * three comparisons per sample whatever the length, a whole row at a time),
 * the horizontal one by doubling windows within the row.  Minimum and
 * maximum are exact, so the order of the comparisons changes nothing but the
 * sign of a zero.
 * The diamonds (numbers 1 and 2) are the five-member cross applied once or
 * twice.  Any other mask, and planes for which no scratch memory can be had,
 * go through the plain walk.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "morphtools.h"

namespace {

struct MinOp {
  static float pick(float a, float b) { return a < b ? a : b; }
  static float neutral() { return std::numeric_limits<float>::infinity(); }
};
struct MaxOp {
  static float pick(float a, float b) { return a > b ? a : b; }
  static float neutral() { return -std::numeric_limits<float>::infinity(); }
};

template <class Op>
void walk_reference(const float *p_in, MM_SE se, float *p_out, int w, int h) {
  const int r = se.r;
  const int64_t W = w;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      float p = p_in[y * W + x];
      int64_t kdx = 0;
      for (int64_t ry = -r; ry <= r; ++ry) {
        const int64_t vy = (y + ry >= 0 && y + ry <= h - 1) ? ry : 0;
        for (int64_t rx = -r; rx <= r; ++rx) {
          const int64_t vx = (x + rx >= 0 && x + rx <= w - 1) ? rx : 0;
          const float v = p_in[(y + vy) * W + (x + vx)];
          if (se.box[kdx] == 1) p = Op::pick(p, v);
          ++kdx;
        }
      }
      p_out[y * W + x] = p;
    }
  }
}

// The octagon of a mask: its half-side and its corner cut, when every byte
// says member exactly for |dx| + |dy| <= 2r - cut.
bool octagon_shape(const MM_SE &se, int64_t *cut_out) {
  const int64_t r = se.r;
  if (r < 1 || se.box == nullptr) return false;
  const int64_t side = 2 * r + 1;
  int64_t cut = 0;
  while (cut < side && se.box[cut] != 1) ++cut;
  const int64_t reach = 2 * r - cut;  // largest |dx| + |dy|
  for (int64_t i = 0; i < side; ++i)
    for (int64_t j = 0; j < side; ++j) {
      const bool member = std::llabs(i - r) + std::llabs(j - r) <= reach;
      if ((se.box[i * side + j] == 1) != member) return false;
    }
  *cut_out = cut;
  return true;
}

// A running extremum over segments of K = 2*len + 1 samples along lines
// that step one row down and sx (-1, 0 or 1) columns sideways (van Herk /
// Gil-Werman).  Rows are cut into blocks of K; a segment starting in row y
// of block j is the suffix of its line from y to the end of block j joined
// with the prefix of block j + 1 up to row y + 2*len.  Blocks start at the
// same rows for all lines, so each row is one vector operation on the row
// next to it.  `in` is wi x hi; `out` keeps only the samples whose whole
// segment lies in `in`: it loses 2*len rows, and 2*len columns too for the
// diagonals.  `prefix` holds K input rows (one block), `row_a` and `row_b`
// one input row each.
template <class Op>
void line_stage(int sx, const float *in, int64_t wi, int64_t hi, int64_t len, float *out,
                float *prefix, float *row_a, float *row_b) {
  const int64_t K = 2 * len + 1;
  const int64_t wo = wi - (sx != 0 ? 2 * len : 0);
  const int64_t ho = hi - 2 * len;
  for (int64_t start = 0; start < ho; start += K) {
    // The prefix of the next block, as far as the segments of this one reach.
    const int64_t next = start + K;
    const int64_t prefix_rows = (hi < next + K ? hi : next + K) - next;
    for (int64_t i = 0; i < prefix_rows; ++i) {
      const float *src = in + (next + i) * wi;
      float *pre = prefix + i * wi;
      if (i == 0) {
        for (int64_t x = 0; x < wi; ++x) pre[x] = src[x];
        continue;
      }
      const float *above = pre - wi;
      if (sx == 0) {
        for (int64_t x = 0; x < wi; ++x) pre[x] = Op::pick(above[x], src[x]);
      } else if (sx == 1) {
        pre[0] = src[0];
        for (int64_t x = 1; x < wi; ++x) pre[x] = Op::pick(above[x - 1], src[x]);
      } else {
        for (int64_t x = 0; x + 1 < wi; ++x) pre[x] = Op::pick(above[x + 1], src[x]);
        pre[wi - 1] = src[wi - 1];
      }
    }
    // The suffix of this block, bottom up, and the segments that start here;
    // each output row is made in the same sweep as its suffix row.
    const int64_t last = (hi < next ? hi : next) - 1;
    float *suffix = row_a, *below = row_b;
    for (int64_t y = last; y >= start; --y) {
      const float *src = in + y * wi;
      const bool first = y == last;
      if (y >= ho) {
        if (first || sx == 0) {
          for (int64_t x = 0; x < wi; ++x) suffix[x] = first ? src[x] : Op::pick(below[x], src[x]);
        } else if (sx == 1) {
          for (int64_t x = 0; x + 1 < wi; ++x) suffix[x] = Op::pick(below[x + 1], src[x]);
          suffix[wi - 1] = src[wi - 1];
        } else {
          suffix[0] = src[0];
          for (int64_t x = 1; x < wi; ++x) suffix[x] = Op::pick(below[x - 1], src[x]);
        }
      } else {
        float *dst = out + y * wo;
        // The segment from the block's first row is the whole block: its
        // suffix alone.
        const bool whole = y == start;
        const float *pre = whole ? prefix : prefix + (y + 2 * len - next) * wi;
        if (sx == 0) {
          for (int64_t x = 0; x < wi; ++x) {
            const float v = first ? src[x] : Op::pick(below[x], src[x]);
            suffix[x] = v;
            dst[x] = whole ? v : Op::pick(v, pre[x]);
          }
        } else if (sx == 1) {
          // Line through (x, y) continues at (x + 1, y + 1).
          for (int64_t x = 0; x < wo; ++x) {
            const float v = first ? src[x] : Op::pick(below[x + 1], src[x]);
            suffix[x] = v;
            dst[x] = whole ? v : Op::pick(v, pre[x + 2 * len]);
          }
          for (int64_t x = wo; x + 1 < wi; ++x)
            suffix[x] = first ? src[x] : Op::pick(below[x + 1], src[x]);
          suffix[wi - 1] = src[wi - 1];
        } else {
          // Line through (x, y) continues at (x - 1, y + 1).
          suffix[0] = src[0];
          for (int64_t x = 1; x < 2 * len; ++x)
            suffix[x] = first ? src[x] : Op::pick(below[x - 1], src[x]);
          for (int64_t x = 2 * len; x < wi; ++x) {
            const float v = first ? src[x] : Op::pick(below[x - 1], src[x]);
            suffix[x] = v;
            dst[x - 2 * len] = whole ? v : Op::pick(v, pre[x - 2 * len]);
          }
        }
      }
      float *t = suffix;
      suffix = below;
      below = t;
    }
  }
}

// The extremum over the five-member cross, for the samples whose cross lies
// in `in` (wi x hi); `out` is (wi - 2) x (hi - 2).
template <class Op>
void cross_stage(const float *in, int64_t wi, int64_t hi, float *out) {
  const int64_t wo = wi - 2;
  for (int64_t y = 0; y + 2 < hi; ++y) {
    const float *up = in + y * wi + 1, *mid = up + wi, *down = mid + wi;
    float *dst = out + y * wo;
    for (int64_t x = 0; x < wo; ++x) {
      float p = Op::pick(mid[x], up[x]);
      p = Op::pick(p, mid[x - 1]);
      p = Op::pick(p, mid[x + 1]);
      dst[x] = Op::pick(p, down[x]);
    }
  }
}

// The running extremum over 2*len + 1 neighbouring samples of each row, by
// doubling: windows of 2, 4, 8, ... samples, then two overlapping windows of
// the largest power of two give the whole segment.  Every step is one vector
// pass over a row held in `row_a`/`row_b`.  `out` is (wi - 2*len) x hi.
template <class Op>
void row_stage(const float *in, int64_t wi, int64_t hi, int64_t len, float *out, float *row_a,
               float *row_b) {
  const int64_t K = 2 * len + 1, wo = wi - 2 * len;
  for (int64_t y = 0; y < hi; ++y) {
    const float *window = in + y * wi;  // extremum over `span` samples from x on
    int64_t span = 1, valid = wi;
    float *next = row_a, *spare = row_b;
    while (2 * span <= K) {
      for (int64_t x = 0; x + span < valid; ++x) next[x] = Op::pick(window[x], window[x + span]);
      valid -= span;
      span *= 2;
      window = next;
      float *t = next;
      next = spare;
      spare = t;
    }
    float *dst = out + y * wo;
    const int64_t rest = K - span;
    for (int64_t x = 0; x < wo; ++x) dst[x] = Op::pick(window[x], window[x + rest]);
  }
}

template <class Op>
bool walk_decomposed(const float *p_in, MM_SE se, float *p_out, int w, int h, float *scratch) {
  if (scratch == nullptr) return false;
  int64_t cut = 0;
  if (!octagon_shape(se, &cut)) return false;
  const int64_t r = se.r;
  const bool diamond = cut == r;  // the cross applied r times
  if (!diamond && (cut % 2 != 0 || r - cut < 1)) return false;
  const int64_t W = int64_t(w) + 2 * r, H = int64_t(h) + 2 * r;
  // Laid out as scratch_floats counts it.
  const size_t plane = size_t(W) * size_t(H);
  float *padded = scratch, *ping = scratch + plane, *pong = scratch + 2 * plane,
        *row_a = scratch + 3 * plane, *row_b = row_a + W, *prefix = row_b + W;
  const float neutral = Op::neutral();
  for (int64_t y = 0; y < H; ++y) {
    float *row = padded + y * W;
    if (y < r || y >= H - r) {
      for (int64_t x = 0; x < W; ++x) row[x] = neutral;
    } else {
      for (int64_t x = 0; x < r; ++x) row[x] = row[W - 1 - x] = neutral;
    }
  }

  if (diamond) {
    for (int64_t y = 0; y < h; ++y)
      std::memcpy(padded + (y + r) * W + r, p_in + y * int64_t(w), size_t(w) * sizeof(float));
    const float *in = padded;
    int64_t wi = W, hi = H;
    for (int64_t s = 0; s < r; ++s) {
      float *out = (s == r - 1) ? p_out : (s % 2 == 0 ? ping : pong);
      cross_stage<Op>(in, wi, hi, out);
      wi -= 2;
      hi -= 2;
      in = out;
    }
    return true;
  }

  // The square of half-side a (a vertical and a horizontal segment) and
  // the two diagonal segments of half-length b.
  const int64_t a = r - cut, b = cut / 2;
  for (int64_t y = 0; y < h; ++y)
    std::memcpy(padded + (y + r) * W + r, p_in + y * int64_t(w), size_t(w) * sizeof(float));
  int64_t wi = W, hi = H;
  line_stage<Op>(0, padded, wi, hi, a, ping, prefix, row_a, row_b);
  hi -= 2 * a;
  row_stage<Op>(ping, wi, hi, a, b > 0 ? pong : p_out, row_a, row_b);
  wi -= 2 * a;
  if (b > 0) {
    line_stage<Op>(1, pong, wi, hi, b, ping, prefix, row_a, row_b);
    wi -= 2 * b;
    hi -= 2 * b;
    line_stage<Op>(-1, ping, wi, hi, b, p_out, prefix, row_a, row_b);
  }
  return true;
}

template <class Op>
void walk(const float *p_in, MM_SE se, float *p_out, int w, int h, float *scratch) {
  if (p_in == nullptr || p_out == nullptr || w <= 0 || h <= 0) return;
  if (!walk_decomposed<Op>(p_in, se, p_out, w, h, scratch))
    walk_reference<Op>(p_in, se, p_out, w, h);
}

template <class Op>
void walk_allocating(const float *p_in, MM_SE se, float *p_out, int w, int h) {
  if (p_in == nullptr || p_out == nullptr || w <= 0 || h <= 0) return;
  float *scratch = static_cast<float *>(
      std::malloc(morphtools::scratch_floats(w, h, se.r < 0 ? 0 : se.r) * sizeof(float)));
  walk<Op>(p_in, se, p_out, w, h, scratch);
  std::free(scratch);
}

inline float larger(float neighbour, float p) { return neighbour > p ? neighbour : p; }

}  // namespace

namespace morphtools {
size_t scratch_floats(int w, int h, int r) {
  // The padded plane, two stage planes, two rows and one block of rows.
  const size_t W = size_t(w) + 2 * size_t(r), H = size_t(h) + 2 * size_t(r);
  return 3 * W * H + 2 * W + (2 * size_t(r) + 1) * W;
}
void erode(const float *p_in, MM_SE se, float *p_out, int w, int h, float *scratch) {
  walk<MinOp>(p_in, se, p_out, w, h, scratch);
}
void dilate(const float *p_in, MM_SE se, float *p_out, int w, int h, float *scratch) {
  walk<MaxOp>(p_in, se, p_out, w, h, scratch);
}
void erode_reference(const float *p_in, MM_SE se, float *p_out, int w, int h) {
  if (p_in == nullptr || p_out == nullptr || w <= 0 || h <= 0) return;
  walk_reference<MinOp>(p_in, se, p_out, w, h);
}
void dilate_reference(const float *p_in, MM_SE se, float *p_out, int w, int h) {
  if (p_in == nullptr || p_out == nullptr || w <= 0 || h <= 0) return;
  walk_reference<MaxOp>(p_in, se, p_out, w, h);
}
}  // namespace morphtools

extern "C" {

void MM_imerode(const float *p_in, MM_SE se, float *p_out, int w, int h) {
  walk_allocating<MinOp>(p_in, se, p_out, w, h);
}

void MM_imdilate(const float *p_in, MM_SE se, float *p_out, int w, int h) {
  walk_allocating<MaxOp>(p_in, se, p_out, w, h);
}

void MM_imcomplement(const float *i_ptr, float *o_ptr, int w, int h) {
  if (i_ptr == nullptr || o_ptr == nullptr || w <= 0 || h <= 0) return;
  const size_t n = size_t(w) * size_t(h);
  for (size_t i = 0; i < n; ++i) o_ptr[i] = -i_ptr[i];
}

// A neighbour outside the plane stands for the pixel itself, which changes
// nothing, so the border columns and the first (last) row simply skip it;
// the interior runs without a test per neighbour.
void MM_imreconstruct4_2(float *J, const float *Im, int w, int h) {
  if (J == nullptr || Im == nullptr || w <= 0 || h <= 0) return;
  const int64_t W = w, Hh = h;
  const double delta = 1e-6;
  auto settle = [&](int64_t idx, float p0, float p, int &changed) {
    const float value = (Im[idx] > p) ? p : Im[idx];
    J[idx] = value;
    changed |= double(std::fabs(p0 - value)) >= delta;
  };
  for (int iteration = 0; iteration < 20; ++iteration) {
    int changed = 0;
    for (int64_t y = 0; y < Hh; ++y) {
      float *row = J + y * W;
      const float *up = y > 0 ? row - W : nullptr;
      const int64_t base = y * W;
      {  // x = 0: no up-left, no left
        const float p0 = row[0];
        float p = p0;
        if (up) {
          p = larger(up[0], p);
          if (W > 1) p = larger(up[1], p);
        }
        settle(base, p0, p, changed);
      }
      // `left` is the pixel just visited, kept in a register.
      float left = row[0];
      if (up) {
        for (int64_t x = 1; x + 1 < W; ++x) {
          const float p0 = row[x];
          float p = larger(up[x - 1], p0);
          p = larger(up[x], p);
          p = larger(up[x + 1], p);
          p = larger(left, p);
          const float value = (Im[base + x] > p) ? p : Im[base + x];
          row[x] = value;
          changed |= double(std::fabs(p0 - value)) >= delta;
          left = value;
        }
      } else {
        for (int64_t x = 1; x + 1 < W; ++x) {
          const float p0 = row[x];
          const float p = larger(left, p0);
          const float value = (Im[base + x] > p) ? p : Im[base + x];
          row[x] = value;
          changed |= double(std::fabs(p0 - value)) >= delta;
          left = value;
        }
      }
      if (W > 1) {  // x = w - 1: no up-right
        const int64_t x = W - 1;
        const float p0 = row[x];
        float p = p0;
        if (up) {
          p = larger(up[x - 1], p);
          p = larger(up[x], p);
        }
        p = larger(row[x - 1], p);
        settle(base + x, p0, p, changed);
      }
    }
    for (int64_t y = Hh - 1; y >= 0; --y) {
      float *row = J + y * W;
      const float *down = y + 1 < Hh ? row + W : nullptr;
      const int64_t base = y * W;
      {  // x = w - 1: no down-right, no right
        const int64_t x = W - 1;
        const float p0 = row[x];
        float p = p0;
        if (down) {
          p = larger(down[x], p);
          if (W > 1) p = larger(down[x - 1], p);
        }
        settle(base + x, p0, p, changed);
      }
      float right = row[W - 1];
      if (down) {
        for (int64_t x = W - 2; x >= 1; --x) {
          const float p0 = row[x];
          float p = larger(down[x + 1], p0);
          p = larger(down[x], p);
          p = larger(down[x - 1], p);
          p = larger(right, p);
          const float value = (Im[base + x] > p) ? p : Im[base + x];
          row[x] = value;
          changed |= double(std::fabs(p0 - value)) >= delta;
          right = value;
        }
      } else {
        for (int64_t x = W - 2; x >= 1; --x) {
          const float p0 = row[x];
          const float p = larger(right, p0);
          const float value = (Im[base + x] > p) ? p : Im[base + x];
          row[x] = value;
          changed |= double(std::fabs(p0 - value)) >= delta;
          right = value;
        }
      }
      if (W > 1) {  // x = 0: no down-left
        const float p0 = row[0];
        float p = p0;
        if (down) {
          p = larger(down[1], p);
          p = larger(down[0], p);
        }
        p = larger(row[1], p);
        settle(base, p0, p, changed);
      }
    }
    if (!changed) break;
  }
}

}  // extern "C"
