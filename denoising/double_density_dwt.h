/*
 * double_density_dwt.h - the multi-stage two-dimensional double-density
 * wavelet transform with soft shrinkage of the detail coefficients, applied
 * to every band of a band-sequential cube.
 *
 * computeDWT_2D_OMP is the exported kernel.  compute_dwt_2d does the same
 * work but tells its caller when its scratch could not be had, so the run
 * can report that instead of leaving the output unwritten.
 */
#ifndef QUINDOR_DENOISING_DOUBLE_DENSITY_DWT_H
#define QUINDOR_DENOISING_DOUBLE_DENSITY_DWT_H

#include <cstddef>
#include <cstdint>

#include "quindor_export.h"

extern "C" {
// a / b truncated toward zero, plus 1 when there is a remainder.
QUINDOR_EXPORT int iDivUp(int a, int b);

// Denoises BANDS planes of NROWS x NCOLS doubles (band-sequential, row-major)
// from i_ptr into o_ptr.  STAGES >= 1 and both sides multiples of 2^STAGES;
// otherwise, or when the scratch cannot be allocated, o_ptr is not written.
QUINDOR_EXPORT void computeDWT_2D_OMP(double *i_ptr, double *o_ptr, int NCOLS, int NROWS,
                                      int BANDS, int STAGES, float THRESHOLD);
}

namespace quindor {
namespace denoising {

// The low-pass and the two high-pass analysis filters.
extern const double kLowPass[6];
extern const double kHighPass1[6];
extern const double kHighPass2[6];

enum class DwtStatus { done, bad_geometry, no_memory };

// computeDWT_2D_OMP with 64-bit sizes and a status, the bands shared out
// among the OpenMP team (each band is transformed alone, so the bytes do not
// depend on the thread count).  The configuration lines are printed (and the
// threading runtime set up) before the scratch is allocated; on any status
// but `done` the output is untouched.  A threshold
// that is not positive leaves every coefficient as it is.
DwtStatus compute_dwt_2d(const double *input, double *output, int64_t columns, int64_t rows,
                         int64_t bands, int stages, float threshold);

// The same work split for a caller that streams the bands itself: begin_dwt
// sets up the threading runtime, prints the configuration and allocates the
// scratch once, one slice per thread of omp_get_max_threads(); transform_band
// does one band in the given slice, so the bands can run on as many threads
// at once as there are slices; end_dwt releases.  The band handed to
// transform_band is `columns` x `rows` with row stride `columns`, at most
// the workspace's sizes: it is transformed as if padded with zeros on the
// right and at the bottom to those sizes, and the output is cropped back.
// Input and output may be the same band.
struct DwtWorkspace {
  int64_t columns = 0, rows = 0;  // padded sizes
  int stages = 0;
  double threshold = 0;
  double *scratch = nullptr;      // all slices
  size_t slices = 0, slice = 0;   // doubles per slice
};
DwtStatus begin_dwt(int64_t columns, int64_t rows, int64_t bands, int stages, float threshold,
                    DwtWorkspace *workspace);
// begin_dwt's allocation alone, for `threads` slices, with nothing printed
// and the runtime's settings left as they are: for a caller that runs the
// bands on a team of its own (the Dask path's band chunks).
DwtStatus prepare_dwt(int64_t columns, int64_t rows, int64_t bands, int stages, float threshold,
                      int threads, DwtWorkspace *workspace);
void transform_band(const DwtWorkspace &workspace, size_t slice, const double *input,
                    double *output, int64_t columns, int64_t rows);
void end_dwt(DwtWorkspace *workspace);

// One coefficient after soft shrinkage with the truncated magnitude.
double shrink_coefficient(double value, double threshold);

}  // namespace denoising
}  // namespace quindor

#endif
