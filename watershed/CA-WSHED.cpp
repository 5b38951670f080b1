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
 * of the previous one, kept as byte flags in rows padded to whole 8-byte
 * words (scanned a word at a time) and a flag per row (idle rows are skipped
 * whole).  That gives the same sweeps, the same label-change counts, hence
 * the same stopping sweep and the same labels as sweeping the whole image
 * every time.  Offsets are kept in 32 bits so wide images work.
 *
 * Scenes of fields and roofs of one material give reliefs with wide
 * plateaus, which drain one pixel per sweep: hundreds of sweeps, with the
 * work spread over the whole image at first and then over fewer and fewer
 * places.  A barrier at the end of every sweep (as a parallel loop per
 * sweep has) waits for the slowest thread hundreds of times, and a thread
 * that has lost its core stalls everyone.  So one parallel region runs all
 * the sweeps.  The rows are dealt to the threads in bands of a few rows,
 * round robin (every field's work is shared out); a thread claims each band
 * for the sweep before sweeping it, and a thread that has swept its own
 * looks now and then, while it waits, for bands nobody has claimed yet.
 * The bands done are counted, and the thread whose band completes the
 * sweep reads the sweep's label changes and starts the next sweep: nobody
 * waits for a thread that holds no band.  Once a sweep has so few pixels to
 * visit that handing out bands would cost more than the work, that thread
 * sweeps alone, with no one to wait for, until the work grows again or the
 * labels settle.  A pixel reads only the previous sweep's levels and labels
 * and writes only its own next level, label and pointer, so the labels and
 * the stopping sweep are those of the serial sweeps at any thread count and
 * however the bands were shared out.  Flags of the next sweep on the rows
 * next to a band may be set by two threads at once (always to 1), so they
 * are set with relaxed atomic stores; the release and acquire of the count
 * of bands done and of the sweep number order them before they are read.
 *
 * The first pass, which visits every pixel, is written without branches on
 * the relief (they are as good as random on a gradient) and also lays out
 * both buffers, so the working arrays are never zero-filled first and their
 * pages are first touched by the threads that use them.  The caller's label
 * array is one of the two label buffers.
 */
#include "CA-WSHED.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sched.h>

#include <omp.h>

#include "openmp_team.h"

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

// Bit order of the equal-neighbour flags: below, right, left, above.  A
// pixel's cell holds those four bits and, in bits 4..6, its pointer: 0 for
// none, 1 + the bit number of the neighbour it drains to.
constexpr uint8_t kPointerShift = 4;

struct Counts {
  int64_t label_changes = 0, changes = 0;
};

// What the team shares: the sweep under way (-1 once the labels have
// settled), and the bands done and the counts of the sweep under way.
struct Progress {
  alignas(64) int64_t sweep = 1;
  int64_t last_sweep = 0;
  alignas(64) int64_t done = 0;
  int64_t label_changes = 0, changes = 0;

  // Adds a thread's counts and `bands_done` to the sweep's; true for the
  // thread whose bands complete the sweep's `bands`.  The counts are added
  // before the bands, so they are complete once the bands are.
  bool finish(const Counts &c, int64_t bands_done, int64_t bands) {
    if (c.label_changes != 0) __atomic_fetch_add(&label_changes, c.label_changes, __ATOMIC_RELAXED);
    if (c.changes != 0) __atomic_fetch_add(&changes, c.changes, __ATOMIC_RELAXED);
    return __atomic_add_fetch(&done, bands_done, __ATOMIC_ACQ_REL) == bands;
  }
};

// Spins before a waiting thread yields its core, and between its looks for
// bands that nobody has claimed (those of a thread that has lost its core).
constexpr int kSpins = 4000;
constexpr int kLookEvery = 512;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The automaton's arrays.  Sweep s (from 1) reads state s - 1 from buffer
// (s - 1) & 1 and writes state s into buffer s & 1; the pixels to visit in
// sweep s are flagged in flags[s & 1] and their rows in rows[s & 1].
struct Automaton {
  int64_t width = 0, height = 0, stride = 0;
  int32_t offset[4] = {};
  uint8_t *cell = nullptr;
  uint8_t *level[2] = {};
  int32_t *lab[2] = {};
  uint8_t *flags[2] = {};
  uint8_t *rows[2] = {};

  // Sweep s over rows first..last-1.
  Counts sweep_rows(int64_t s, int64_t first, int64_t last) const {
    Counts counts;
    const uint8_t *__restrict level_now = level[(s - 1) & 1];
    const int32_t *__restrict lab_now = lab[(s - 1) & 1];
    uint8_t *__restrict level_next = level[s & 1];
    int32_t *__restrict lab_next = lab[s & 1];
    uint8_t *flags_now = flags[s & 1], *flags_next = flags[(s + 1) & 1];
    uint8_t *rows_now = rows[s & 1], *rows_next = rows[(s + 1) & 1];
    auto set = [](uint8_t *flag) { __atomic_store_n(flag, uint8_t(1), __ATOMIC_RELAXED); };
    for (int64_t y = first; y < last; ++y) {
      if (!rows_now[y]) continue;
      rows_now[y] = 0;
      bool row_changed = false, row_again = false;
      uint8_t *row_flags = flags_now + y * stride;
      uint8_t *next_row = flags_next + y * stride;
      for (int64_t word = 0; word < stride; word += 8) {
        uint64_t bits;
        std::memcpy(&bits, row_flags + word, 8);
        if (bits == 0) continue;
        std::memset(row_flags + word, 0, 8);
        while (bits != 0) {
          const int byte = __builtin_ctzll(bits) >> 3;
          bits &= ~(uint64_t(0xff) << (byte * 8));
          const int64_t x = word + byte, p = y * width + x;
          uint8_t r_img = level_now[p];
          int32_t r_lab = lab_now[p];
          const uint8_t c = cell[p];
          if (c >> kPointerShift) {
            const int64_t t = p + offset[(c >> kPointerShift) - 1];
            if (lab_now[t] != r_lab) {
              r_img = level_now[t];
              r_lab = lab_now[t];
            }
          } else {
            for (int i = 0; i < 4; ++i) {
              if (!(c & (1u << i))) continue;
              const int64_t t = p + offset[i];
              if (level_now[t] < r_img) {
                // Takes the pointer branch from the next sweep on.
                cell[p] = uint8_t((c & 0x0f) | ((i + 1) << kPointerShift));
                set(next_row + x);
                row_again = true;
                r_img = level_now[t];
                r_lab = lab_now[t];
              } else if (lab_now[t] < r_lab) {
                r_lab = lab_now[t];
              }
            }
          }
          const bool label_changed = r_lab != lab_now[p];
          if (label_changed || r_img != level_now[p]) {
            counts.label_changes += label_changed;
            ++counts.changes;
            row_changed = true;
            set(next_row + x);
            if (x + 1 < width) set(next_row + x + 1);
            if (x > 0) set(next_row + x - 1);
            if (y + 1 < height) set(next_row + stride + x);
            if (y > 0) set(next_row - stride + x);
          }
          level_next[p] = r_img;
          lab_next[p] = r_lab;
        }
      }
      if (row_changed || row_again) set(rows_next + y);
      if (row_changed) {
        if (y + 1 < height) set(rows_next + y + 1);
        if (y > 0) set(rows_next + y - 1);
      }
    }
    return counts;
  }
};

}  // namespace

bool ca_watershed(const uint8_t *input, int32_t *labels, int64_t width, int64_t height,
                  int64_t *sweeps, const SweepSharing &sharing) {
  if (width <= 0 || height <= 0 || width > kMaxWatershedPixels / height) return false;
  const int64_t pixels = width * height;
  const int32_t w = int32_t(width);
  const int team = int(std::max<int64_t>(
      1, std::min(int64_t(omp_get_max_threads()),
                  pixels / std::max<int64_t>(1, sharing.pixels_per_thread))));

  Automaton a;
  a.width = width;
  a.height = height;
  a.stride = (width + 7) / 8 * 8;
  const int32_t offsets[4] = {w, 1, -1, -w};
  std::copy(offsets, offsets + 4, a.offset);
  const size_t count = size_t(pixels), flag_bytes = size_t(a.stride * height);
  Buffer<uint8_t> cells{count}, level_b{count}, level_a{count}, flags_a{flag_bytes},
      flags_b{flag_bytes}, rows_a{size_t(height)}, rows_b{size_t(height)};
  Buffer<int32_t> lab_b{count};
  if (!cells.data || !level_a.data || !level_b.data || !flags_a.data || !flags_b.data ||
      !rows_a.data || !rows_b.data || !lab_b.data)
    return false;
  a.cell = cells.data;
  a.level[0] = level_a.data;
  a.level[1] = level_b.data;
  a.lab[0] = labels;
  a.lab[1] = lab_b.data;
  // Sweep 1 visits every pixel.
  a.flags[1] = flags_a.data;
  a.flags[0] = flags_b.data;
  a.rows[1] = rows_a.data;
  a.rows[0] = rows_b.data;

  // First pass.  Each neighbour test is the same whether the neighbour is
  // on the image's edge or not; a missing neighbour is simply left out.
#pragma omp parallel for schedule(dynamic, 8) num_threads(team)
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      const int64_t p = y * width + x;
      const uint8_t p_value = input[p];
      uint8_t q_min = p_value, r_ne = 0, direction = 0;
      int64_t q_min_lab = p, target = p;
      auto visit = [&](int i) {
        const int64_t q = p + offsets[i];
        const uint8_t q_value = input[q];
        const bool lower = q_value < q_min, same = q_value == p_value;
        direction = lower ? uint8_t(i + 1) : direction;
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
      const int32_t first_lab = int32_t(direction != 0 ? target : q_min_lab);
      a.level[0][p] = a.level[1][p] = q_min;
      a.lab[0][p] = a.lab[1][p] = first_lab;
      a.cell[p] = uint8_t(r_ne | (direction << kPointerShift));
    }
    uint8_t *first_flags = a.flags[1] + y * a.stride, *second_flags = a.flags[0] + y * a.stride;
    std::memset(first_flags, 1, size_t(width));
    std::memset(first_flags + width, 0, size_t(a.stride - width));
    std::memset(second_flags, 0, size_t(a.stride));
    a.rows[1][y] = 1;
    a.rows[0][y] = 0;
  }

  // Double buffers: the next buffers equal the current ones at every pixel
  // that is not flagged (a pixel that changed is flagged in the following
  // sweep and is brought up to date when visited), so nothing is copied.
  const int64_t band_rows = std::max<int64_t>(1, sharing.band_rows);
  const int64_t alone_below = sharing.alone_below, team_from = sharing.team_from;
  const int64_t bands = (height + band_rows - 1) / band_rows;
  // The sweep for which each band was last claimed, a thread's own bands
  // together on cache lines of their own (8 stamps to a line).
  const size_t stamp_count = size_t((bands + 7) / 8 * 8 + 8 * int64_t(team));
  Buffer<int64_t> stamp_buffer{stamp_count + 8};
  if (!stamp_buffer.data) return false;
  int64_t *const stamps = reinterpret_cast<int64_t *>(
      (reinterpret_cast<uintptr_t>(stamp_buffer.data) + 63) / 64 * 64);
  std::fill(stamps, stamps + stamp_count, int64_t(0));
  Progress progress;
#pragma omp parallel num_threads(team)
  {
    const int64_t me = omp_get_thread_num(), threads = omp_get_num_threads();
    const int64_t per_thread = ((bands + threads - 1) / threads + 7) / 8 * 8;
    int64_t s = 1;
    // Claims band b for sweep s and sweeps it; false when it was claimed.
    auto take = [&](int64_t b, Counts &counts) {
      int64_t *stamp = stamps + (b % threads) * per_thread + b / threads;
      int64_t seen = __atomic_load_n(stamp, __ATOMIC_RELAXED);
      while (seen < s)
        if (__atomic_compare_exchange_n(stamp, &seen, s, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
          const int64_t first = b * band_rows;
          const Counts c = a.sweep_rows(s, first, std::min(height, first + band_rows));
          counts.label_changes += c.label_changes;
          counts.changes += c.changes;
          return true;
        }
      return false;
    };
    for (;;) {
      // The thread's own bands; then, while it waits for the others, now
      // and then any band still unclaimed.
      Counts mine;
      int64_t done = 0;
      for (int64_t b = me; b < bands; b += threads) done += take(b, mine);
      bool last = done != 0 && progress.finish(mine, done, bands);
      int64_t next = s;
      for (int spins = 1; !last; ++spins) {
        next = __atomic_load_n(&progress.sweep, __ATOMIC_ACQUIRE);
        if (next != s) break;
        if (spins % kLookEvery == 0) {
          for (int64_t k = 0; k < bands && !last; ++k) {
            Counts stolen;
            if (take((me + k) % bands, stolen)) last = progress.finish(stolen, 1, bands);
          }
        } else if (spins < kSpins) {
          pause();
        } else {
          sched_yield();
        }
      }
      if (last) {
        // This thread finished the sweep's last band.
        int64_t label_changes = progress.label_changes, changes = progress.changes;
        __atomic_store_n(&progress.label_changes, int64_t(0), __ATOMIC_RELAXED);
        __atomic_store_n(&progress.changes, int64_t(0), __ATOMIC_RELAXED);
        __atomic_store_n(&progress.done, int64_t(0), __ATOMIC_RELAXED);
        // Few pixels to visit: sweep alone, with no one to wait for.
        bool alone = threads == 1 || 5 * changes < alone_below;
        while (label_changes != 0 && alone) {
          ++s;
          const Counts c = a.sweep_rows(s, 0, height);
          label_changes = c.label_changes;
          changes = c.changes;
          alone = threads == 1 || 5 * changes < team_from;
        }
        if (label_changes == 0) {
          progress.last_sweep = s;
          __atomic_store_n(&progress.sweep, int64_t(-1), __ATOMIC_RELEASE);
          break;
        }
        ++s;
        __atomic_store_n(&progress.sweep, s, __ATOMIC_RELEASE);
        continue;
      }
      if (next < 0) break;
      s = next;
    }
  }
  const int64_t last_sweep = progress.last_sweep;
  int32_t *final_lab = a.lab[last_sweep & 1];
  if (final_lab != labels) {
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t p = 0; p < pixels; ++p) labels[p] = final_lab[p];
  }
  if (sweeps) *sweeps = last_sweep;
  return true;
}

}  // namespace quindor::watershed

extern "C" QUINDOR_EXPORT void CA_Watershed(const unsigned char *input, int *i_lab, int width,
                                            int height) {
  if (input == nullptr || i_lab == nullptr) return;
  const quindor::OpenMpTeam team;
  quindor::watershed::ca_watershed(input, i_lab, width, height);
}
