/*
 * denoise_units.h - the denoising threshold in the cube's own units.  The
 * plug-in reads its threshold from a 4-character text and shrinks each
 * wavelet coefficient by its magnitude truncated to a whole number, so on a
 * reflectance cube (0..1) a noise level of 0.0026 becomes "0.00" and every
 * coefficient's magnitude 0.  The workflow therefore multiplies the cube by
 * a power of ten that makes the threshold a whole number of four digits,
 * where the text keeps four significant digits and truncation moves
 * magnitudes near the threshold by less than 0.1 %, and divides the result
 * by it afterwards.  The transform and the shrinkage are linear in the
 * samples, so nothing else changes.
 */
#ifndef QUINDOR_WORKFLOW_DENOISE_UNITS_H
#define QUINDOR_WORKFLOW_DENOISE_UNITS_H

#include <string>

#include "cubedata.h"

namespace quindor {

struct DenoiseScaling {
  double threshold = 0;  // as used, in the cube's units (the field's value / scale)
  double scale = 1;      // the cube is multiplied by this for the plug-in
  std::string field;     // the threshold text handed to the plug-in
};

// For a threshold >= 0 in the cube's units.  A threshold of 0 (no
// shrinkage) is handed over as "0" at scale 1.
DenoiseScaling choose_denoise_scaling(double threshold);
// A threshold given as a field's text, read as the plug-in reads it
// (field_text.h): "2.5" whatever the locale, "0x10" is 16, no number is 0.
double denoise_threshold_value(const std::string &text);

// Multiplies (or, with divide, divides) every sample of the image by factor.
void scale_samples(image_struct *image, double factor, bool divide = false);
// The same on `count` samples (a part of a cube, held elsewhere).
void scale_values(double *samples, size_t count, double factor, bool divide = false);

}  // namespace quindor

#endif
