/*
 * mat_variable_test.cpp - the tiled element conversion against the plain
 * element-by-element reorder, on random data of awkward sizes and of every
 * numeric type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "matfile/mat_variable.h"

namespace {

// Fills a column-major array with random bits, wraps it as a matio variable, converts it with
// to_band_sequential and compares each sample with a plain triple loop. The generator's seed is
// fixed, so a failure repeats. A failed ASSERT leaves only this function, so the test goes on to
// the next type.
template <class Element>
void check_type(matio_classes class_type, matio_types data_type, bool logical) {
  std::mt19937_64 random(7);
  for (const auto &[height, width, bands] :
       std::vector<std::tuple<size_t, size_t, size_t>>{{1, 1, 1}, {33, 65, 2}, {70, 31, 3},
                                                       {64, 64, 1}, {5, 97, 4}}) {
    SCOPED_TRACE(testing::Message() << height << "x" << width << "x" << bands);
    std::vector<Element> data(height * width * bands);
    for (Element &e : data) {
      const uint64_t bits = random();
      // Raw bits give floating-point types NaNs, infinities and negative zeros as well as ordinary
      // numbers.
      std::memcpy(&e, &bits, sizeof e);
      if (logical) e = Element(bits % 3);  // writers may store any non-zero byte as true
    }
    size_t dims[3] = {height, width, bands};
    // The variable borrows data's buffer, so the vector must outlive it and Mat_VarFree leaves the
    // samples alone.
    matvar_t *variable = Mat_VarCreate("v", class_type, data_type, bands > 1 ? 3 : 2, dims,
                                       data.data(), MAT_F_DONT_COPY_DATA | (logical ? MAT_F_LOGICAL : 0));
    ASSERT_NE(variable, nullptr);
    std::vector<double> got(data.size());
    ASSERT_TRUE(quindor::mat::to_band_sequential(variable, height, width, bands, got.data()));
    Mat_VarFree(variable);
    size_t i = 0;
    for (size_t b = 0; b < bands; ++b)
      for (size_t r = 0; r < height; ++r)
        for (size_t c = 0; c < width; ++c, ++i) {
          // In the 33x65x2 case, band 1, row 2, column 3 is read from 2145 + 3*33 + 2 = 2246 and
          // expected at 2145 + 2*65 + 3 = 2278.
          const Element e = data[b * height * width + c * height + r];
          const double expected = logical ? (e != 0 ? 1.0 : 0.0) : double(e);
          // Bytes are compared because NaN never equals itself and 0.0 == -0.0 would hide a lost
          // sign.
          ASSERT_EQ(std::memcmp(&got[i], &expected, 8), 0) << b << " " << r << " " << c;
        }
  }
}

TEST(ElementConversion, TiledReorderEqualsThePlainReorderForEveryType) {
  check_type<double>(MAT_C_DOUBLE, MAT_T_DOUBLE, false);
  check_type<float>(MAT_C_SINGLE, MAT_T_SINGLE, false);
  check_type<int8_t>(MAT_C_INT8, MAT_T_INT8, false);
  check_type<uint8_t>(MAT_C_UINT8, MAT_T_UINT8, false);
  check_type<uint8_t>(MAT_C_UINT8, MAT_T_UINT8, true);
  check_type<int16_t>(MAT_C_INT16, MAT_T_INT16, false);
  check_type<uint16_t>(MAT_C_UINT16, MAT_T_UINT16, false);
  check_type<int32_t>(MAT_C_INT32, MAT_T_INT32, false);
  check_type<uint32_t>(MAT_C_UINT32, MAT_T_UINT32, false);
  check_type<int64_t>(MAT_C_INT64, MAT_T_INT64, false);
  check_type<uint64_t>(MAT_C_UINT64, MAT_T_UINT64, false);
}

}  // namespace
