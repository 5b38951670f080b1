/*
 * fitted_profile.cpp - the PCA-EMP steps with their cube-dependent values
 * taken out (fit_profile) or put in (apply_profile), built from the run's
 * own kernels in the run's order, so that both give the run's bits.
 */
#include "pcaprofile/fitted_profile.h"

#include <omp.h>

#include <cstring>
#include <memory>
#include <new>

#include "pcaprofile/cube_blocks.h"
#include "pcaprofile/profile.h"

namespace pcaprofile {

namespace {

// Each profile plane of the score planes in turn, made as the run makes it
// (the floats in the first half of a band of doubles, the complement in
// the second), in band `task` from `first_band` on, or in a band of the
// thread's own without one; handed to `done` with its task number.  On the team.
template <class Done>
bool each_plane(const float *scores, int width, int height, const ProfileFit &fit,
                double *first_band, Done done) {
  const size_t pixels = size_t(width) * size_t(height);
  const int count = int(fit.elements.size());
  const size_t per_component = 2 * size_t(count) + 1;
  const size_t scratch_floats =
      morphology_scratch_floats(width, height, count, fit.elements.data());
  bool complete = true;
#pragma omp parallel reduction(&& : complete)
  {
    std::unique_ptr<float[]> scratch(new (std::nothrow) float[scratch_floats ? scratch_floats : 1]);
    std::unique_ptr<double[]> own;
    complete = scratch != nullptr;
#pragma omp for schedule(dynamic)
    for (size_t task = 0; task < fit.planes(); ++task) {
      if (!scratch) continue;
      double *band = first_band ? first_band + task * pixels : nullptr;
      if (band == nullptr) {
        if (!own) own.reset(new (std::nothrow) double[pixels]);
        if (!own) {
          complete = false;
          continue;
        }
        band = own.get();
      }
      float *plane = reinterpret_cast<float *>(band);
      profile_plane(scores + (task / per_component) * pixels, width, height, count,
                    fit.elements.data(), int(task % per_component), plane, plane + pixels,
                    scratch.get());
      done(task, band);
    }
  }
  return complete;
}

}  // namespace

FitStatus fit_profile(const CubeView &cube, int width, int height, ProfileFit *fit) {
  const size_t n = cube.bands, pixels = cube.pixels;
  fit->shift = cube.shift;
  fit->means.assign(n, 0.0f);
  std::vector<float> scatter(n * n), s(n, 0.0f), u(n * n, 0.0f), vt(n * n, 0.0f);
  if (!band_means(cube, fit->means.data()) ||
      !scatter_matrix(cube, fit->means.data(), scatter.data()))
    return FitStatus::kNoMemory;
  const int lwork = decomposition_work_size(int(n));
  std::vector<float> work(size_t(lwork > 0 ? lwork : 1));
  std::vector<int> iwork(8 * n);
  if (decompose(scatter.data(), int(n), s.data(), u.data(), vt.data(), work.data(), lwork,
                iwork.data()) != 0)
    return FitStatus::kDecompositionFailed;
  fit->axes.assign(vt.begin(), vt.begin() + long(fit->pcas * n));
  std::vector<float> scores(fit->pcas * pixels);
  if (!project_scores(cube, fit->means.data(), fit->axes.data(), fit->pcas, scores.data()))
    return FitStatus::kNoMemory;
  fit->plane_minimums.assign(fit->planes(), 0.0f);
  float *minimums = fit->plane_minimums.data();
  const bool complete =
      each_plane(scores.data(), width, height, *fit, nullptr,
                 [&](size_t task, double *band) { minimums[task] = plane_minimum(band, pixels); });
  return complete ? FitStatus::kDone : FitStatus::kNoMemory;
}

bool apply_profile(const CubeView &cube, int width, int height, const ProfileFit &fit,
                   double *out) {
  const size_t n = cube.bands, pixels = cube.pixels;
  if (fit.means.size() != n || fit.axes.size() != fit.pcas * n ||
      fit.plane_minimums.size() != fit.planes() || pixels != size_t(width) * size_t(height))
    return false;
  std::vector<float> scores(fit.pcas * pixels);
  if (!project_scores(cube, fit.means.data(), fit.axes.data(), fit.pcas, scores.data()))
    return false;
  shifted_bands(cube, out);
  const float *minimums = fit.plane_minimums.data();
  return each_plane(scores.data(), width, height, fit, out + n * pixels,
                    [&](size_t task, double *band) {
                      shift_plane_in_place(band, pixels, minimums[task]);
                    });
}

}  // namespace pcaprofile
