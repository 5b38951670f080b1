/*
 * profile.h - the extended morphological profile of a stack of planes:
 * for every plane, its closings by reconstruction (list reversed), the plane
 * itself and its openings by reconstruction (list order).
 */
#ifndef PCAPROFILE_PROFILE_H
#define PCAPROFILE_PROFILE_H

#include <cstddef>

#include "quindor_export.h"

extern "C" QUINDOR_EXPORT void computeDWT_EMP_CPU_4_2(float *h_idata, float *h_odata, int width,
                                                       int height, int bands, int mpSize,
                                                       int num_open_clos, int *selectedSE);

namespace pcaprofile {
// The scratch that extended_profile needs: the complement plane and room
// for the erosions and dilations by the largest element of the list.
size_t profile_scratch_floats(int width, int height, int num_open_clos, const int *selected_se);

// computeDWT_EMP_CPU_4_2 with the caller's scratch, so a caller that must not
// fail halfway can allocate everything beforehand.
void extended_profile(const float *planes, float *profile, int width, int height, int bands,
                      int num_open_clos, const int *selected_se, float *scratch);
}  // namespace pcaprofile

#endif
