/*
 * noise_estimate.cpp - robust per-band noise level of a cube, the bands on
 * the OpenMP threads (each band's level is found the same way on any thread).
 */
#include "noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace quindor {

double estimate_noise(image_struct *cube) {
  const size_t width = get_image_width(cube), height = get_image_height(cube);
  const size_t bands = get_image_bands(cube), n = width * height;
  const double *data = get_image_data(cube);
  if (data == nullptr || width < 2 || height == 0 || bands == 0) return 0;
  const bool bv = get_image_data_type(cube) == BV || bands == 1;
  // Bands are independent: each thread sorts its own bands' differences.
  std::vector<double> levels(bands);
  const int64_t band_count = int64_t(bands);
#pragma omp parallel
  {
    std::vector<double> differences;
    differences.reserve((width - 1) * height);
#pragma omp for schedule(dynamic)
    for (int64_t band = 0; band < band_count; ++band) {
      const size_t b = size_t(band);
      differences.clear();
      for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x + 1 < width; ++x) {
          const size_t p = y * width + x;
          const double here = bv ? data[b * n + p] : data[p * bands + b];
          const double next = bv ? data[b * n + p + 1] : data[(p + 1) * bands + b];
          differences.push_back(std::fabs(next - here));
        }
      auto middle = differences.begin() + std::ptrdiff_t(differences.size() / 2);
      std::nth_element(differences.begin(), middle, differences.end());
      levels[b] = *middle / (0.6745 * std::sqrt(2.0));
    }
  }
  auto middle = levels.begin() + std::ptrdiff_t(bands / 2);
  std::nth_element(levels.begin(), middle, levels.end());
  return *middle;
}

}  // namespace quindor
