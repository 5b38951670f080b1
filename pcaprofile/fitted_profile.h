/*
 * fitted_profile.h - the PCA-EMP result as values fitted on one cube and
 * applied to another.  The run works out, from the cube it is given, the
 * shift of the entry bands (the smallest sample), the band means and
 * principal axes, and the shift of every profile plane (its smallest
 * sample); fit_profile takes those values from a cube exactly as the run
 * does, and apply_profile builds the run's result from given values, so a
 * classifier trained on one scene's features is handed another scene's
 * features in the same units.  On the cube the values were fitted on, the
 * result is the run's, bit for bit.
 */
#ifndef PCAPROFILE_FITTED_PROFILE_H
#define PCAPROFILE_FITTED_PROFILE_H

#include <cstddef>
#include <vector>

#include "pcaprofile/principal_components.h"

namespace pcaprofile {

struct ProfileFit {
  double shift = 0;               // subtracted from every sample (the cube's smallest)
  std::vector<float> means;       // one per band, of the shifted cube
  std::vector<float> axes;        // pcas rows of bands values: components 1..pcas
  size_t pcas = 0;
  std::vector<int> elements;      // the structuring elements, 1..30 each
  std::vector<float> plane_minimums;  // (2 elements + 1) x pcas, in band order
  size_t planes() const { return (2 * elements.size() + 1) * pcas; }
};

enum class FitStatus { kDone, kNoMemory, kDecompositionFailed };

// From `cube` (its shift the cube's smallest sample, as the run takes it) of
// width x height pixels: fit->pcas and fit->elements set by the caller, the
// rest filled in.
FitStatus fit_profile(const CubeView &cube, int width, int height, ProfileFit *fit);

// The run's bands from fitted values: `cube` (its shift fit.shift) gives
// cube.bands entry bands and fit.planes() profile planes, band after band
// into `out` (pixels doubles each).  False when working memory cannot be had.
bool apply_profile(const CubeView &cube, int width, int height, const ProfileFit &fit,
                   double *out);

}  // namespace pcaprofile

#endif
