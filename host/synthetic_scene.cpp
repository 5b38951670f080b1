/*
 * synthetic_scene.cpp - fields are the cells of a Voronoi diagram of random
 * seeds, with the distance warped by a few low-frequency waves so that the
 * borders meander.  Material spectra are a smooth baseline plus three
 * Gaussian absorption/reflection features; neighbouring materials share
 * features so they overlap.  A pixel near a border mixes the spectra of the
 * two nearest fields in proportion to its distances.  All randomness comes
 * from one seeded generator, so the same settings always give the same scene.
 */
#include "synthetic_scene.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace quindor {

Scene make_scene(const SceneSettings &settings) {
  std::mt19937_64 rng(settings.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const size_t width = settings.width, height = settings.height, bands = settings.bands,
               pixels = width * height;
  const int materials = std::max(1, settings.materials);

  // Material spectra: one common shape, and per material a level, a slope
  // and three features of modest depth, so that the classes overlap.
  std::vector<double> spectra(size_t(materials) * bands);
  for (int k = 0; k < materials; ++k) {
    const double level = 3000 + 1200 * unit(rng), slope = (unit(rng) - 0.5) * 1200;
    double centre[3], spread[3], depth[3];
    for (int f = 0; f < 3; ++f) {
      centre[f] = unit(rng) * double(bands);
      spread[f] = (0.04 + 0.1 * unit(rng)) * double(bands);
      depth[f] = (unit(rng) - 0.4) * settings.contrast;
    }
    for (size_t b = 0; b < bands; ++b) {
      const double t = bands > 1 ? double(b) / double(bands - 1) : 0.0;
      double v = level + slope * t;
      for (int f = 0; f < 3; ++f) {
        const double d = (double(b) - centre[f]) / spread[f];
        v += depth[f] * std::exp(-0.5 * d * d);
      }
      spectra[size_t(k) * bands + b] = std::max(100.0, v);
    }
  }

  if (settings.layout_seed != 0) rng.seed(settings.layout_seed);
  // Field seeds and the waves that warp the distance to them.
  const int F = std::max(1, settings.fields);
  std::vector<double> sx(F), sy(F);
  std::vector<int> material(F);
  // Within a field the material's brightness and tilt drift smoothly, as
  // with moisture or canopy density: each field has a wave of its own.
  std::vector<double> drift_phase(size_t(F) * 2), drift_frequency(F);
  for (int f = 0; f < F; ++f) {
    drift_phase[size_t(f) * 2] = unit(rng) * 6.28;
    drift_phase[size_t(f) * 2 + 1] = unit(rng) * 6.28;
    drift_frequency[f] = 2 * M_PI / (12 + 30 * unit(rng));
    sx[f] = unit(rng) * double(width);
    sy[f] = unit(rng) * double(height);
    material[f] = f < materials ? f : int(unit(rng) * materials) % materials;
  }
  const double wave_x = 2 * M_PI / (0.35 * double(std::max(width, height)) + 1);
  const double phase1 = unit(rng) * 6.28, phase2 = unit(rng) * 6.28;
  const double amplitude = 0.06 * double(std::max(width, height));

  Scene scene;
  scene.width = width;
  scene.height = height;
  scene.bands = bands;
  scene.cube.assign(pixels * bands, 0.0);
  scene.labels.assign(pixels, 1);
  std::vector<double> mix(bands);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      const double wx = double(x) + amplitude * std::sin(double(y) * wave_x + phase1);
      const double wy = double(y) + amplitude * std::sin(double(x) * wave_x * 1.3 + phase2);
      int best = 0, second = 0;
      double d_best = 1e300, d_second = 1e300;
      for (int f = 0; f < F; ++f) {
        const double d = std::hypot(wx - sx[f], wy - sy[f]);
        if (d < d_best) {
          d_second = d_best, second = best;
          d_best = d, best = f;
        } else if (d < d_second) {
          d_second = d, second = f;
        }
      }
      const size_t p = y * width + x;
      scene.labels[p] = uint32_t(material[best] + 1);
      // Within two pixels of a border the pixel is a mixture of both fields.
      const double gap = d_second - d_best;
      const double share = gap < 2.0 ? 0.5 * (1.0 - gap / 2.0) : 0.0;
      const double k = drift_frequency[best];
      const double wave = std::sin(double(x) * k + drift_phase[size_t(best) * 2]) *
                          std::cos(double(y) * k + drift_phase[size_t(best) * 2 + 1]);
      const double brightness = 1.0 + settings.variability * (wave + 0.3 * gauss(rng));
      const double tilt = settings.variability * (0.5 * wave + 0.3 * gauss(rng));
      const double *a = &spectra[size_t(material[best]) * bands];
      const double *c = &spectra[size_t(material[second]) * bands];
      double mean = 0;
      for (size_t b = 0; b < bands; ++b) {
        const double t = bands > 1 ? double(b) / double(bands - 1) - 0.5 : 0.0;
        mix[b] = ((1 - share) * a[b] + share * c[b]) * (brightness + tilt * t);
        mean += mix[b];
      }
      mean /= double(bands ? bands : 1);
      for (size_t b = 0; b < bands; ++b)
        scene.cube[b * pixels + p] = std::round(mix[b] + settings.noise * mean * gauss(rng));
    }
  }
  return scene;
}

}  // namespace quindor
