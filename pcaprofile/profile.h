/*
 * profile.h - the extended morphological profile of a stack of planes:
 * for every plane, its closings by reconstruction (list reversed), the plane
 * itself and its openings by reconstruction (list order).
 *
 * Every output plane depends on its input plane and one element only, so the
 * planes are shared out among the OpenMP team, each written by one thread
 * with the same operations as one after another: the bytes do not depend on
 * the number of threads.
 */
#ifndef PCAPROFILE_PROFILE_H
#define PCAPROFILE_PROFILE_H

#include <cstddef>

#include "quindor_export.h"

extern "C" QUINDOR_EXPORT void computeDWT_EMP_CPU_4_2(float *h_idata, float *h_odata, int width,
                                                       int height, int bands, int mpSize,
                                                       int num_open_clos, int *selectedSE);

namespace pcaprofile {

// The scratch one thread needs for profile_plane: room for the erosions and
// dilations by the largest element of the list (rows, not planes).
size_t morphology_scratch_floats(int width, int height, int num_open_clos, const int *selected_se);
// The same plus the complement plane, for extended_profile.
size_t profile_scratch_floats(int width, int height, int num_open_clos, const int *selected_se);

// Plane t (0..2n) of the profile of plane f into `out`: the closings for
// t < n (element selected_se[n - 1 - t]), f itself for t = n, the openings
// after it (element selected_se[t - n - 1]).  `minus_f` is a plane of room
// for the complement, which the closings need.
void profile_plane(const float *f, int width, int height, int num_open_clos,
                   const int *selected_se, int t, float *out, float *minus_f,
                   float *morph_scratch);

// A profile plane moved so that its smallest sample is exactly 0 (in single
// precision) and widened in place: the plane's floats fill the first half of
// `band`, which then holds the doubles the plug-in appends as a band.
void shift_to_zero_in_place(double *band, size_t pixels);
// Its two steps: the smallest of the plane's floats (the first half of
// `band`), and the plane moved by a given amount and widened in place, so
// that a plane can be moved by the amount another cube's plane was moved.
float plane_minimum(const double *band, size_t pixels);
void shift_plane_in_place(double *band, size_t pixels, float lowest);

// computeDWT_EMP_CPU_4_2 with the caller's scratch: `threads` blocks of
// profile_scratch_floats, for a team of at most that many threads.
void extended_profile(const float *planes, float *profile, int width, int height, int bands,
                      int num_open_clos, const int *selected_se, float *scratch, int threads);
}  // namespace pcaprofile

#endif
