/*
 * morphology.h - grey-level morphology on single-precision planes (w x h
 * floats, row-major) and the 30 octagonal structuring elements that the
 * radius parameter of pcaprofile chooses from.
 *
 * Element number k (1..30) is {MM_SE_Ptr[k-1], sizeSE[k-1], rSE[k-1]}: the
 * square of half-side h = rSE[k-1] with its corners cut along the diagonals,
 * so that an offset (dx, dy) is a member exactly when |dx| + |dy| <= 2h - c,
 * c being the number of zeros at each end of the top row.  The masks are
 * generated at compile time from (h, c) and their member counts are checked
 * against the published table, so a typo cannot change a mask silently.
 */
#ifndef PCAPROFILE_MORPHOLOGY_H
#define PCAPROFILE_MORPHOLOGY_H

#include <array>
#include <cstddef>

#include "quindor_export.h"

struct MM_SE {
  const unsigned char *box;  // size x size bytes; 1 marks a member offset
  int size;                  // 2r + 1
  int r;                     // half-side
};

namespace morphtools_detail {

template <int H, int C>
constexpr std::array<unsigned char, size_t(2 * H + 1) * size_t(2 * H + 1)> octagon() {
  std::array<unsigned char, size_t(2 * H + 1) * size_t(2 * H + 1)> mask{};
  for (int i = 0; i < 2 * H + 1; ++i)
    for (int j = 0; j < 2 * H + 1; ++j) {
      const int dy = i - H < 0 ? H - i : i - H;
      const int dx = j - H < 0 ? H - j : j - H;
      mask[size_t(i) * size_t(2 * H + 1) + size_t(j)] = (dx + dy <= 2 * H - C) ? 1 : 0;
    }
  return mask;
}

template <size_t N>
constexpr int members(const std::array<unsigned char, N> &mask) {
  int count = 0;
  for (unsigned char byte : mask) count += byte == 1;
  return count;
}

}  // namespace morphtools_detail

inline constexpr int sizeSE[30] = {3,  5,  5,  7,  9,  11, 13, 15, 17, 19, 21, 23, 25, 27, 29,
                                   31, 33, 35, 37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 57, 59};
inline constexpr int rSE[30] = {1,  2,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

#define MORPHTOOLS_SE(K, H, C, MEMBERS)                                           \
  inline constexpr auto SEr##K = morphtools_detail::octagon<H, C>();             \
  static_assert(SEr##K.size() == size_t(sizeSE[K - 1]) * size_t(sizeSE[K - 1]), \
                "mask " #K " has the wrong side");                               \
  static_assert(rSE[K - 1] == H, "mask " #K " has the wrong half-side");         \
  static_assert(morphtools_detail::members(SEr##K) == MEMBERS, "mask " #K " has the wrong members");

MORPHTOOLS_SE(1, 1, 1, 5)
MORPHTOOLS_SE(2, 2, 2, 13)
MORPHTOOLS_SE(3, 2, 0, 25)
MORPHTOOLS_SE(4, 3, 2, 37)
MORPHTOOLS_SE(5, 4, 2, 69)
MORPHTOOLS_SE(6, 5, 2, 109)
MORPHTOOLS_SE(7, 6, 2, 157)
MORPHTOOLS_SE(8, 7, 4, 185)
MORPHTOOLS_SE(9, 8, 4, 249)
MORPHTOOLS_SE(10, 9, 4, 321)
MORPHTOOLS_SE(11, 10, 6, 357)
MORPHTOOLS_SE(12, 11, 6, 445)
MORPHTOOLS_SE(13, 12, 6, 541)
MORPHTOOLS_SE(14, 13, 6, 645)
MORPHTOOLS_SE(15, 14, 8, 697)
MORPHTOOLS_SE(16, 15, 8, 817)
MORPHTOOLS_SE(17, 16, 8, 945)
MORPHTOOLS_SE(18, 17, 10, 1005)
MORPHTOOLS_SE(19, 18, 10, 1149)
MORPHTOOLS_SE(20, 19, 10, 1301)
MORPHTOOLS_SE(21, 20, 10, 1461)
MORPHTOOLS_SE(22, 21, 12, 1537)
MORPHTOOLS_SE(23, 22, 12, 1713)
MORPHTOOLS_SE(24, 23, 12, 1897)
MORPHTOOLS_SE(25, 24, 14, 1981)
MORPHTOOLS_SE(26, 25, 14, 2181)
MORPHTOOLS_SE(27, 26, 14, 2389)
MORPHTOOLS_SE(28, 27, 14, 2605)
MORPHTOOLS_SE(29, 28, 16, 2705)
MORPHTOOLS_SE(30, 29, 16, 2937)

#undef MORPHTOOLS_SE

inline constexpr const unsigned char *MM_SE_Ptr[30] = {
    SEr1.data(),  SEr2.data(),  SEr3.data(),  SEr4.data(),  SEr5.data(),  SEr6.data(),
    SEr7.data(),  SEr8.data(),  SEr9.data(),  SEr10.data(), SEr11.data(), SEr12.data(),
    SEr13.data(), SEr14.data(), SEr15.data(), SEr16.data(), SEr17.data(), SEr18.data(),
    SEr19.data(), SEr20.data(), SEr21.data(), SEr22.data(), SEr23.data(), SEr24.data(),
    SEr25.data(), SEr26.data(), SEr27.data(), SEr28.data(), SEr29.data(), SEr30.data()};

// Structuring element number k, 1..30.
inline MM_SE MM_SE_number(int k) { return MM_SE{MM_SE_Ptr[k - 1], sizeSE[k - 1], rSE[k - 1]}; }

extern "C" {
// p_out must not overlap p_in.  At the border an offset that leaves the
// plane is replaced by 0 on the offending axis only.
QUINDOR_EXPORT void MM_imerode(const float *p_in, MM_SE se, float *p_out, int w, int h);
QUINDOR_EXPORT void MM_imdilate(const float *p_in, MM_SE se, float *p_out, int w, int h);
// Sign bit inverted; o_ptr may be i_ptr.
QUINDOR_EXPORT void MM_imcomplement(const float *i_ptr, float *o_ptr, int w, int h);
// Reconstruction by dilation of the marker J (in place) under the mask Im:
// at most 20 forward/backward raster iterations over the 8-neighbourhood,
// stopping early once an iteration changes no sample by 1e-6 or more.
QUINDOR_EXPORT void MM_imreconstruct4_2(float *J, const float *Im, int w, int h);
}

namespace morphtools {
// Erosion and dilation with the caller's scratch of scratch_floats(w, h, r)
// floats (r: the element's half-side), so that a series of them allocates
// once.  MM_imerode and MM_imdilate allocate it themselves.  Without scratch
// (nullptr) they take the plain walk.
size_t scratch_floats(int w, int h, int r);
void erode(const float *p_in, MM_SE se, float *p_out, int w, int h, float *scratch);
void dilate(const float *p_in, MM_SE se, float *p_out, int w, int h, float *scratch);

// The plain walk over every offset of the box: the definition of erosion and
// dilation, kept as the reference that the fast path is tested against.
void erode_reference(const float *p_in, MM_SE se, float *p_out, int w, int h);
void dilate_reference(const float *p_in, MM_SE se, float *p_out, int w, int h);
}  // namespace morphtools

#endif  // PCAPROFILE_MORPHOLOGY_H
