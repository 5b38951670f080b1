/*
 * morphology.cpp - erosion, dilation, complement and the 20-iteration
 * reconstruction by dilation of morphology.h.
 *
 * Erosion and dilation have two paths with identical results.  The plain
 * walk over every offset of the box costs (2r + 1)^2 reads per pixel.  For
 * the octagons, which hold (0, dy) and (dx, 0) whenever they hold (dx, dy),
 * the border rule gives the minimum (maximum) over the member offsets that
 * fall inside the plane; so the plane counts as padded by r with +inf (-inf)
 * and the octagon is taken apart into a square of half-side a and two diagonal
 * segments of half-length b (square(a) + diagonal(b) + antidiagonal(b) is the
 * octagon of half-side a + 2b and corner cut 2b, exactly, for a >= 1).  Each
 * of the four segments is a running minimum along lines: the vertical and
 * diagonal ones with the van Herk / Gil-Werman block prefix and suffix (about
 * three comparisons per sample whatever the length, a whole row at a time),
 * the horizontal one by tripling windows within the row.  The stages are
 * chained row by row: each input row goes through all four as soon as it is
 * read, and every stage keeps only the few rows it still needs, so the work
 * stays in the processor's cache instead of passing whole planes through
 * memory four times.  Minimum and maximum are exact, so the order of the
 * comparisons changes nothing but the sign of a zero.
 * The diamonds (numbers 1 and 2) are the five-member cross applied once or
 * twice, chained the same way.  Any other mask, and planes for which no
 * scratch memory can be had, go through the plain walk.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "pcaprofile/morphology.h"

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
// that step one row down and SX (-1, 0 or 1) columns sideways, fed one row
// at a time (van Herk / Gil-Werman).  Rows are cut into blocks of K; the
// segment starting in row o of block j is the suffix of its line from o to
// the end of block j joined with the prefix of block j + 1 up to row
// o + K - 1.  Blocks start at the same rows for all lines, so every step is
// one pass along a row against the row next to it.  The stage holds the K
// rows of the block being read: the producer writes row i of a block
// straight into slot i, whose suffix from the previous block has been used
// by then, and a complete block is turned into its suffixes bottom up, in
// place.  So a stage needs K + 2 rows, not a plane, and stays in cache.  An
// output row keeps only the samples whose whole segment lies in the input:
// wi - 2*len of them for the diagonals, wi for the vertical.
// Rows t = 0, 1, ... of a plane of w columns padded above and below by
// `pad` rows of one neutral row, read where they are.
struct PaddedRows {
  const float *plane = nullptr, *neutral = nullptr;
  int64_t w = 0, h = 0, pad = 0;
  const float *row(int64_t t) const {
    const int64_t y = t - pad;
    return y < 0 || y >= h ? neutral : plane + y * w;
  }
};

template <class Op, int SX>
struct LineStage {
  int64_t wi = 0, wo = 0, K = 0, pos = 0, block_start = 0;
  float *slots = nullptr, *prefix = nullptr, *spare = nullptr;
  const float *running = nullptr;  // the prefix of the block up to the row last read
  // With a source the input rows stay where they are and the slots hold
  // only suffixes; the last row of a block is its own suffix.
  const PaddedRows *source = nullptr;
  const float *last_input = nullptr;
  bool have_suffix = false;

  float *setup(float *memory, int64_t width, int64_t len, const PaddedRows *rows = nullptr) {
    wi = width;
    K = 2 * len + 1;
    wo = wi - (SX != 0 ? 2 * len : 0);
    source = rows;
    slots = memory;
    prefix = slots + K * wi;
    spare = prefix + wi;
    return spare + wi;
  }
  float *slot() { return slots + pos * wi; }
  const float *input(int64_t i) const {
    return source ? source->row(block_start + i) : slots + i * wi;
  }
  const float *suffix(int64_t i) const {
    return source && i == K - 1 ? last_input : slots + i * wi;
  }

  // Takes in the next row (from the source, or written into slot()); writes
  // the next output row into dst (wo samples) and says so once enough rows
  // have come.
  bool push(float *__restrict dst) {
    const float *__restrict in = input(pos);
    const int64_t back = K - 1;  // columns between a diagonal segment's ends
    if (pos == 0) {
      running = in;
      pos = 1;
      if (!have_suffix) return false;
      const float *__restrict S = suffix(1);
      if (SX == 0) {
        for (int64_t x = 0; x < wo; ++x) dst[x] = Op::pick(S[x], in[x]);
      } else if (SX == 1) {
        for (int64_t x = 0; x < wo; ++x) dst[x] = Op::pick(S[x], in[x + back]);
      } else {
        for (int64_t x = 0; x < wo; ++x) dst[x] = Op::pick(S[x + back], in[x]);
      }
      return true;
    }
    const float *__restrict pp = running;
    float *__restrict pn = running == prefix ? spare : prefix;
    if (pos == K - 1) {
      // The segment from the block's first row is the whole block: its
      // prefix alone.
      if (SX == 0) {
        for (int64_t x = 0; x < wo; ++x) dst[x] = Op::pick(in[x], pp[x]);
      } else if (SX == 1) {
        for (int64_t x = back; x < wi; ++x) dst[x - back] = Op::pick(in[x], pp[x - 1]);
      } else {
        for (int64_t x = 0; x < wo; ++x) dst[x] = Op::pick(in[x], pp[x + 1]);
      }
      last_input = in;
      for (int64_t y = K - 2; y >= 1; --y) {
        float *row = slots + y * wi;
        const float *src = input(y);
        const float *below = suffix(y + 1);
        if (SX == 0) {
          for (int64_t x = 0; x < wi; ++x) row[x] = Op::pick(src[x], below[x]);
        } else if (SX == 1) {
          for (int64_t x = 0; x + 1 < wi; ++x) row[x] = Op::pick(src[x], below[x + 1]);
          row[wi - 1] = src[wi - 1];
        } else {
          for (int64_t x = 1; x < wi; ++x) row[x] = Op::pick(src[x], below[x - 1]);
          row[0] = src[0];
        }
      }
      block_start += K;
      pos = 0;
      have_suffix = true;
      return true;
    }
    running = pn;
    const bool out = have_suffix;
    const float *__restrict S = suffix(pos + 1);
    ++pos;
    if (SX == 0) {
      if (out) {
        for (int64_t x = 0; x < wi; ++x) {
          const float v = Op::pick(in[x], pp[x]);
          pn[x] = v;
          dst[x] = Op::pick(S[x], v);
        }
      } else {
        for (int64_t x = 0; x < wi; ++x) pn[x] = Op::pick(in[x], pp[x]);
      }
    } else if (SX == 1) {
      // The line through (x, y) comes from (x - 1, y - 1).
      pn[0] = in[0];
      if (out) {
        for (int64_t x = 1; x < back; ++x) pn[x] = Op::pick(in[x], pp[x - 1]);
        for (int64_t x = back; x < wi; ++x) {
          const float v = Op::pick(in[x], pp[x - 1]);
          pn[x] = v;
          dst[x - back] = Op::pick(S[x - back], v);
        }
      } else {
        for (int64_t x = 1; x < wi; ++x) pn[x] = Op::pick(in[x], pp[x - 1]);
      }
    } else {
      // The line through (x, y) comes from (x + 1, y - 1).
      pn[wi - 1] = in[wi - 1];
      if (out) {
        for (int64_t x = 0; x < wo; ++x) {
          const float v = Op::pick(in[x], pp[x + 1]);
          pn[x] = v;
          dst[x] = Op::pick(S[x + back], v);
        }
        for (int64_t x = wo; x + 1 < wi; ++x) pn[x] = Op::pick(in[x], pp[x + 1]);
      } else {
        for (int64_t x = 0; x + 1 < wi; ++x) pn[x] = Op::pick(in[x], pp[x + 1]);
      }
    }
    return out;
  }
};

// The running extremum over 2*len + 1 neighbouring samples of one row, by
// tripling: windows of 3, 9, 27, ... samples, each the extremum of three
// windows of the last size side by side, and last two or three overlapping
// windows of the largest size for the whole segment, written straight into
// `dst` (wi - 2*len samples).  With three loads to a store, where doubling
// has two, the row takes fewer passes and far fewer stores (3 passes, not 5,
// for 27 samples).  The passes go through `row_a` and `row_b`.
template <class Op>
void row_window(const float *in, int64_t wi, int64_t len, float *__restrict dst, float *row_a,
                float *row_b) {
  const int64_t K = 2 * len + 1, wo = wi - 2 * len;
  const float *window = in;  // extremum over `span` samples from x on
  int64_t span = 1, valid = wi;
  float *next = row_a, *other = row_b;
  while (3 * span < K) {
    const float *__restrict from = window;
    float *__restrict to = next;
    const int64_t step = span;
    for (int64_t x = 0; x + 2 * step < valid; ++x)
      to[x] = Op::pick(Op::pick(from[x], from[x + step]), from[x + 2 * step]);
    valid -= 2 * span;
    span *= 3;
    window = next;
    next = other;
    other = to;
  }
  // span < K <= 3 * span: the windows from 0, mid and last overlap or touch
  // and end at K - 1.
  const float *__restrict from = window;
  const int64_t last = K - span, mid = last > span ? last / 2 : 0;
  for (int64_t x = 0; x < wo; ++x)
    dst[x] = Op::pick(Op::pick(from[x], from[x + mid]), from[x + last]);
}

// The extremum over the five-member cross, fed one row at a time: the
// producer writes each wi-wide row into slot(), and once three have come
// every push writes the wi - 2 samples of the middle row whose cross lies in
// the input.
template <class Op>
struct CrossStage {
  int64_t wi = 0, received = 0;
  float *ring = nullptr;

  float *setup(float *memory, int64_t width) {
    wi = width;
    ring = memory;
    return ring + 3 * wi;
  }
  float *slot() { return ring + (received % 3) * wi; }
  bool push(float *__restrict dst) {
    ++received;
    if (received < 3) return false;
    const float *__restrict down = ring + ((received - 1) % 3) * wi + 1;
    const float *__restrict mid = ring + ((received - 2) % 3) * wi + 1;
    const float *__restrict up = ring + ((received - 3) % 3) * wi + 1;
    for (int64_t x = 0; x < wi - 2; ++x) {
      float p = Op::pick(mid[x], up[x]);
      p = Op::pick(p, mid[x - 1]);
      p = Op::pick(p, mid[x + 1]);
      dst[x] = Op::pick(p, down[x]);
    }
    return true;
  }
};

// Input row t - pad of the plane padded by `pad` neutral samples on every
// side, into `row` (w + 2*pad samples).
template <class Op>
void padded_row(const float *p_in, int64_t w, int64_t h, int64_t pad, int64_t t, float *row) {
  const float neutral = Op::neutral();
  const int64_t y = t - pad;
  if (y < 0 || y >= h) {
    for (int64_t x = 0; x < w + 2 * pad; ++x) row[x] = neutral;
    return;
  }
  for (int64_t x = 0; x < pad; ++x) row[x] = row[w + pad + x] = neutral;
  std::memcpy(row + pad, p_in + y * w, size_t(w) * sizeof(float));
}

// The octagon as the vertical and horizontal segments of half-length a and
// the two diagonal ones of half-length b, one input row at a time through
// the four stages.  The plane counts as padded by r = a + 2b neutral rows
// and columns: the vertical stage reads rows -r..h-1+r of the w real
// columns (the padding columns would stay neutral) and gives rows
// -2b..h-1+2b; the horizontal one pads those by r columns and gives
// w + 4b of them; the diagonals take off 2b rows and 2b columns each.
template <class Op>
void octagon_rows(const float *p_in, float *p_out, int64_t w, int64_t h, int64_t a, int64_t b,
                  float *scratch) {
  const int64_t r = a + 2 * b, padded = w + 2 * r;
  LineStage<Op, 0> vertical;
  LineStage<Op, 1> diagonal;
  LineStage<Op, -1> antidiagonal;
  const float neutral = Op::neutral();
  float *neutral_row = scratch;
  for (int64_t x = 0; x < w; ++x) neutral_row[x] = neutral;
  const PaddedRows rows{p_in, neutral_row, w, h, r};
  float *free_memory = vertical.setup(scratch + w, w, a, &rows);
  float *across = free_memory, *row_a = across + padded, *row_b = row_a + padded;
  free_memory = row_b + padded;
  if (b > 0) {
    free_memory = diagonal.setup(free_memory, w + 4 * b, b);
    antidiagonal.setup(free_memory, w + 2 * b, b);
  }
  for (int64_t x = 0; x < r; ++x) across[x] = across[w + r + x] = neutral;
  int64_t done = 0;  // output rows written
  for (int64_t t = 0; t < h + 2 * r; ++t) {
    if (!vertical.push(across + r)) continue;
    if (b == 0) {
      row_window<Op>(across, padded, a, p_out + done * w, row_a, row_b);
      ++done;
      continue;
    }
    row_window<Op>(across, padded, a, diagonal.slot(), row_a, row_b);
    if (diagonal.push(antidiagonal.slot()) && antidiagonal.push(p_out + done * w)) ++done;
  }
}

// The diamond of half-side r as the cross applied r times (r <= 2), on the
// plane padded by r neutral rows and columns.
template <class Op>
void diamond_rows(const float *p_in, float *p_out, int64_t w, int64_t h, int64_t r,
                  float *scratch) {
  CrossStage<Op> first, second;
  float *free_memory = first.setup(scratch, w + 2 * r);
  if (r == 2) second.setup(free_memory, w + 2);
  int64_t done = 0;
  for (int64_t t = 0; t < h + 2 * r; ++t) {
    padded_row<Op>(p_in, w, h, r, t, first.slot());
    if (r == 1) {
      if (first.push(p_out + done * w)) ++done;
    } else if (first.push(second.slot()) && second.push(p_out + done * w)) {
      ++done;
    }
  }
}

// The row loops compiled for AVX2 as well, chosen when the processor has it;
// minimum and maximum give the same samples either way.
#if defined(__clang__)
// clang does not combine multiversioning with flatten; the instrumented
// builds it serves do not need the speed.
#define MORPH_HOT __attribute__((target_clones("avx2", "default")))
#else
#define MORPH_HOT __attribute__((target_clones("avx2", "default"), flatten))
#endif
MORPH_HOT void octagon_min(const float *p_in, float *p_out, int64_t w, int64_t h, int64_t a,
                           int64_t b, float *scratch) {
  octagon_rows<MinOp>(p_in, p_out, w, h, a, b, scratch);
}
MORPH_HOT void octagon_max(const float *p_in, float *p_out, int64_t w, int64_t h, int64_t a,
                           int64_t b, float *scratch) {
  octagon_rows<MaxOp>(p_in, p_out, w, h, a, b, scratch);
}
MORPH_HOT void diamond_min(const float *p_in, float *p_out, int64_t w, int64_t h, int64_t r,
                           float *scratch) {
  diamond_rows<MinOp>(p_in, p_out, w, h, r, scratch);
}
MORPH_HOT void diamond_max(const float *p_in, float *p_out, int64_t w, int64_t h, int64_t r,
                           float *scratch) {
  diamond_rows<MaxOp>(p_in, p_out, w, h, r, scratch);
}
#undef MORPH_HOT

template <class Op>
bool walk_decomposed(const float *p_in, MM_SE se, float *p_out, int w, int h, float *scratch) {
  if (scratch == nullptr) return false;
  int64_t cut = 0;
  if (!octagon_shape(se, &cut)) return false;
  const int64_t r = se.r;
  constexpr bool is_min = std::is_same<Op, MinOp>::value;
  if (cut == r) {  // the cross applied r times
    if (r > 2) return false;
    if constexpr (is_min) diamond_min(p_in, p_out, w, h, r, scratch);
    else diamond_max(p_in, p_out, w, h, r, scratch);
    return true;
  }
  if (cut % 2 != 0 || r - cut < 1) return false;
  // The square of half-side a and the two diagonal segments of half-length b.
  const int64_t a = r - cut, b = cut / 2;
  if constexpr (is_min) octagon_min(p_in, p_out, w, h, a, b, scratch);
  else octagon_max(p_in, p_out, w, h, a, b, scratch);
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
size_t scratch_floats(int w, int /*h*/, int r) {
  // Rows only, never a plane.  The octagon: a neutral row and the vertical
  // stage (2a + 3 rows of w), three padded rows for the horizontal one and the two diagonal
  // stages (2b + 3 rows each, at most w + 4b wide), with a + 2b = r and
  // a, b >= 1 or b = 0.  The diamonds: three padded rows per cross.
  const size_t R = r < 0 ? 0 : size_t(r), W = size_t(w) + 2 * R;
  return (2 * R + 4) * size_t(w) + (3 * R + 9) * W;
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
