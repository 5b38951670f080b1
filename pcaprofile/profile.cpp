/*
 * profile.cpp - the extended morphological profile.  A closing by
 * reconstruction is built as -R(-dilation(f) under -f), so that one
 * reconstruction by dilation serves both series.
 */
#include "pcaprofile/profile.h"

#include <omp.h>

#include <cstdlib>
#include <cstring>

#include "pcaprofile/morphology.h"
#include "plugin_frame/openmp_run.h"

namespace pcaprofile {

// A profile plane moved so that its smallest sample is exactly 0 (in single
// precision) and widened in place: the floats fill the first half of the
// band they become, and each double is written, from the last down, only
// over floats already read.  The bytes are moved with memcpy, since the
// same memory is read as floats and written as doubles.
float plane_minimum(const double *band, size_t pixels) {
  const unsigned char *floats = reinterpret_cast<const unsigned char *>(band);
  auto sample = [&](size_t p) {
    float value;
    std::memcpy(&value, floats + p * sizeof(float), sizeof value);
    return value;
  };
  float lowest = sample(0);
  for (size_t p = 0; p < pixels; ++p)
    if (sample(p) < lowest) lowest = sample(p);
  return lowest;
}

void shift_plane_in_place(double *band, size_t pixels, float lowest) {
  const unsigned char *floats = reinterpret_cast<const unsigned char *>(band);
  for (size_t p = pixels; p-- > 0;) {
    float value;
    std::memcpy(&value, floats + p * sizeof(float), sizeof value);
    const double widened = double(value - lowest);
    std::memcpy(reinterpret_cast<unsigned char *>(band) + p * sizeof(double), &widened,
                sizeof widened);
  }
}

void shift_to_zero_in_place(double *band, size_t pixels) {
  shift_plane_in_place(band, pixels, plane_minimum(band, pixels));
}

size_t morphology_scratch_floats(int width, int height, int num_open_clos, const int *selected_se) {
  int largest = 0;
  // Entries of selected_se count from 1, hence the - 1: a list {1, 3} reads rSE[0] and rSE[2]. An
  // empty list leaves largest at 0.
  for (int i = 0; i < num_open_clos; ++i)
    if (rSE[selected_se[i] - 1] > largest) largest = rSE[selected_se[i] - 1];
  return morphtools::scratch_floats(width, height, largest);
}

// The layout is the complement plane first, then the morphology rows; extended_profile splits a
// block at mine + m accordingly.
size_t profile_scratch_floats(int width, int height, int num_open_clos, const int *selected_se) {
  return size_t(width) * size_t(height) +
         morphology_scratch_floats(width, height, num_open_clos, selected_se);
}

void profile_plane(const float *f, int width, int height, int num_open_clos,
                   const int *selected_se, int t, float *out, float *minus_f,
                   float *morph_scratch) {
  const size_t m = size_t(width) * size_t(height);
  if (t < num_open_clos) {
    // The closings run through the list backwards: with two elements, t = 0 takes selected_se[1]
    // and t = 1 takes selected_se[0], while t = 3 and t = 4 take them forwards.
    const MM_SE se = MM_SE_number(selected_se[num_open_clos - 1 - t]);
    MM_imcomplement(f, minus_f, width, height);
    morphtools::dilate(f, se, out, width, height, morph_scratch);
    MM_imcomplement(out, out, width, height);
    // The marker in out is overwritten by its reconstruction under the mask minus_f, so both must
    // be complemented before this call; the complement after it turns the result back into the
    // closing.
    MM_imreconstruct4_2(out, minus_f, width, height);
    MM_imcomplement(out, out, width, height);
  } else if (t == num_open_clos) {
    std::memcpy(out, f, m * sizeof(float));
  } else {
    const MM_SE se = MM_SE_number(selected_se[t - num_open_clos - 1]);
    morphtools::erode(f, se, out, width, height, morph_scratch);
    MM_imreconstruct4_2(out, f, width, height);
  }
}

void extended_profile(const float *planes, float *profile, int width, int height, int bands,
                      int num_open_clos, const int *selected_se, float *scratch, int threads) {
  // This comes before the casts to size_t, which would turn a negative size into a huge one.
  if (width <= 0 || height <= 0 || bands <= 0 || num_open_clos < 0 || threads < 1) return;
  const size_t m = size_t(width) * size_t(height);
  const size_t per_plane = 2 * size_t(num_open_clos) + 1, tasks = per_plane * size_t(bands);
  const size_t scratch_floats = profile_scratch_floats(width, height, num_open_clos, selected_se);
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  // A task is plane * per_plane + t: with two elements per_plane is 5, so task 7 is t = 2 of plane
  // 1, a plain copy. Copies cost far less than reconstructions, hence the dynamic schedule.
  for (size_t task = 0; task < tasks; ++task) {
    float *mine = scratch + size_t(omp_get_thread_num()) * scratch_floats;
    profile_plane(planes + (task / per_plane) * m, width, height, num_open_clos, selected_se,
                  int(task % per_plane), profile + task * m, mine, mine + m);
  }
}

}  // namespace pcaprofile

// Without scratch memory nothing is written: the output stays as the caller
// left it.
extern "C" void computeDWT_EMP_CPU_4_2(float *h_idata, float *h_odata, int width, int height,
                                       int bands, int /*mpSize*/, int num_open_clos,
                                       int *selectedSE) {
  if (h_idata == nullptr || h_odata == nullptr || width <= 0 || height <= 0) return;
  const quindor::frame::OpenMpRun openmp;
  // The same count sizes the scratch and bounds the team, so a thread number cannot point past the
  // last block.
  const int threads = omp_get_max_threads();
  const size_t per_thread =
      pcaprofile::profile_scratch_floats(width, height, num_open_clos, selectedSE);
  float *scratch =
      static_cast<float *>(std::malloc(per_thread * size_t(threads) * sizeof(float)));
  if (scratch == nullptr) return;
  pcaprofile::extended_profile(h_idata, h_odata, width, height, bands, num_open_clos, selectedSE,
                               scratch, threads);
  std::free(scratch);
}
