/*
 * profile.cpp - the extended morphological profile.  A closing by
 * reconstruction is built as -R(-dilation(f) under -f), so that one
 * reconstruction by dilation serves both series.
 */
#include "profile.h"

#include <cstdlib>
#include <cstring>

#include "morphtools.h"

namespace pcaprofile {

size_t profile_scratch_floats(int width, int height, int num_open_clos, const int *selected_se) {
  int largest = 0;
  for (int i = 0; i < num_open_clos; ++i)
    if (rSE[selected_se[i] - 1] > largest) largest = rSE[selected_se[i] - 1];
  return size_t(width) * size_t(height) + morphtools::scratch_floats(width, height, largest);
}

void extended_profile(const float *planes, float *profile, int width, int height, int bands,
                      int num_open_clos, const int *selected_se, float *scratch) {
  if (width <= 0 || height <= 0 || bands <= 0 || num_open_clos < 0) return;
  const size_t m = size_t(width) * size_t(height);
  float *minus_f = scratch, *morph_scratch = scratch + m;
  float *cursor = profile;
  for (int b = 0; b < bands; ++b) {
    const float *f = planes + size_t(b) * m;
    MM_imcomplement(f, minus_f, width, height);
    for (int i = num_open_clos - 1; i >= 0; --i) {
      const MM_SE se = MM_SE_number(selected_se[i]);
      morphtools::dilate(f, se, cursor, width, height, morph_scratch);
      MM_imcomplement(cursor, cursor, width, height);
      MM_imreconstruct4_2(cursor, minus_f, width, height);
      MM_imcomplement(cursor, cursor, width, height);
      cursor += m;
    }
    std::memcpy(cursor, f, m * sizeof(float));
    cursor += m;
    for (int i = 0; i < num_open_clos; ++i) {
      const MM_SE se = MM_SE_number(selected_se[i]);
      morphtools::erode(f, se, cursor, width, height, morph_scratch);
      MM_imreconstruct4_2(cursor, f, width, height);
      cursor += m;
    }
  }
}

}  // namespace pcaprofile

// Without scratch memory nothing is written: the output stays as the caller
// left it.
extern "C" void computeDWT_EMP_CPU_4_2(float *h_idata, float *h_odata, int width, int height,
                                       int bands, int /*mpSize*/, int num_open_clos,
                                       int *selectedSE) {
  if (h_idata == nullptr || h_odata == nullptr || width <= 0 || height <= 0) return;
  float *scratch = static_cast<float *>(std::malloc(
      pcaprofile::profile_scratch_floats(width, height, num_open_clos, selectedSE) * sizeof(float)));
  if (scratch == nullptr) return;
  pcaprofile::extended_profile(h_idata, h_odata, width, height, bands, num_open_clos, selectedSE,
                               scratch);
  std::free(scratch);
}
