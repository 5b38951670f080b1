/*
 * noise_estimate.cpp - robust per-band noise level of a cube, the bands on
 * the OpenMP threads that can be started (each band's level is found the same
 * way on any thread).
 */
#include "host/workflow/noise_estimate.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "openmp_team.h"

namespace quindor {

double band_noise_level(const double *band, size_t step, size_t width, size_t height,
                        std::vector<double> &differences) {
  differences.clear();
  differences.reserve((width - 1) * height);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x + 1 < width; ++x) {
      const size_t p = y * width + x;
      differences.push_back(std::fabs(band[(p + 1) * step] - band[p * step]));
    }
  auto middle = differences.begin() + std::ptrdiff_t(differences.size() / 2);
  std::nth_element(differences.begin(), middle, differences.end());
  return *middle / (0.6745 * std::sqrt(2.0));
}

double median_noise_level(std::vector<double> levels) {
  if (levels.empty()) return 0;
  auto middle = levels.begin() + std::ptrdiff_t(levels.size() / 2);
  std::nth_element(levels.begin(), middle, levels.end());
  return *middle;
}

double estimate_noise(image_struct *cube) {
  const size_t width = get_image_width(cube), height = get_image_height(cube);
  const size_t bands = get_image_bands(cube), n = width * height;
  const double *data = get_image_data(cube);
  if (data == nullptr || width < 2 || height == 0 || bands == 0) return 0;
  const bool bv = get_image_data_type(cube) == BV || bands == 1;
  const OpenMpTeam team;
  // Bands are independent: each thread sorts its own bands' differences.
  // Their buffers (16 MB each for a 2000 x 1000 scene) are made here: made
  // on the worker threads, their pages would stay with those threads'
  // malloc pools after the call, 15 of them beside the cube all run long.
  std::vector<double> levels(bands);
  const int64_t band_count = int64_t(bands);
  const int threads = omp_get_max_threads();
  std::vector<std::vector<double>> scratch(static_cast<size_t>(threads));
  for (std::vector<double> &differences : scratch) differences.reserve((width - 1) * height);
#pragma omp parallel num_threads(threads)
  {
    std::vector<double> &differences = scratch[size_t(omp_get_thread_num())];
#pragma omp for schedule(dynamic)
    for (int64_t band = 0; band < band_count; ++band) {
      const size_t b = size_t(band);
      levels[b] = bv ? band_noise_level(data + b * n, 1, width, height, differences)
                     : band_noise_level(data + b, bands, width, height, differences);
    }
  }
  return median_noise_level(std::move(levels));
}

}  // namespace quindor
