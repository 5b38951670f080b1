/*
 * denoise_units.cpp - choosing the power of ten for the denoising threshold
 * and applying it to the samples.
 */
#include "host/workflow/denoise_units.h"

#include <cmath>

#include "field_text.h"
#include "host/workflow/number_text.h"

namespace quindor {

// Scales a threshold to a four-digit whole number and applies that scale to samples. The caller
// multiplies by `scale` before the plug-in and divides afterwards; `threshold` reports the rounded
// value really used. For 0.0026 the power is 6, the field "2600".
DenoiseScaling choose_denoise_scaling(double threshold) {
  DenoiseScaling s;
  // Written as a negation so that NaN also ends here.
  if (!(threshold > 0) || !std::isfinite(threshold)) {
    s.field = "0";
    return s;
  }
  // threshold * 10^power in [1000, 10000): four whole digits.
  int power = 3 - int(std::floor(std::log10(threshold)));
  double digits = std::round(threshold * std::pow(10.0, power));
  // Rounding can reach five digits: 9.9996 gives 10000 at power 3, so power 2 is used and gives
  // 1000.
  if (digits >= 10000) digits = std::round(threshold * std::pow(10.0, --power));
  if (digits < 1000) digits = std::round(threshold * std::pow(10.0, ++power));
  s.scale = std::pow(10.0, power);
  s.field = number_text(digits, 0);
  s.threshold = digits / s.scale;
  return s;
}

double denoise_threshold_value(const std::string &text) {
  return field_text::parse_decimal(text.c_str());
}

void scale_samples(image_struct *image, double factor, bool divide) {
  double *samples = get_image_data(image);
  const size_t count =
      size_t(get_image_width(image)) * get_image_height(image) * get_image_bands(image);
  if (samples == nullptr) return;
  scale_values(samples, count, factor, divide);
}

void scale_values(double *samples, size_t count, double factor, bool divide) {
  if (divide)
    for (size_t i = 0; i < count; ++i) samples[i] /= factor;
  else
    for (size_t i = 0; i < count; ++i) samples[i] *= factor;
}

}  // namespace quindor
