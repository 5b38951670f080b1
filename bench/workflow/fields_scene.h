/*
 * fields_scene.h - two more benchmark cubes of the Pavia-University size
 * (340 x 610 pixels, 103 bands), band-sequential doubles, for the
 * watershed's thread scaling:
 *
 * - fields_scene: what real scenes mostly are, fields and roofs of one
 *   material each.  Irregular piecewise-constant regions of a dozen
 *   materials (warped Voronoi cells, no mixing along the borders, no
 *   per-pixel variability), small objects of a few pixels on top, a smooth
 *   illumination field over everything and weak sensor noise.  Its 8-bit
 *   gradient has wide plateaus, across which the automaton drains one
 *   pixel per sweep, so it takes many sweeps.
 * - noise_scene: independent uniform samples, whose gradient has small
 *   basins everywhere and few sweeps.
 *
 * Both are drawn from one seeded 64-bit generator with the arithmetic
 * written out here (no library distribution), so a seed gives the same
 * cube everywhere.
 */
#ifndef QUINDOR_BENCH_FIELDS_SCENE_H
#define QUINDOR_BENCH_FIELDS_SCENE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct Cube {
  size_t width = 340, height = 610, bands = 103;
  std::vector<double> samples;  // b * width * height + y * width + x
  std::vector<uint32_t> labels; // row-major: the material + 1 (all 1 for noise)
};

// splitmix64: small, fast and the same on every platform.
class Draws {
 public:
  explicit Draws(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  // A standard normal draw (Box-Muller, one of the pair).
  double gauss() {
    const double u = 1.0 - unit(), v = unit();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  uint64_t state_;
};

inline Cube fields_scene(size_t width = 340, size_t height = 610, size_t bands = 103,
                         uint64_t seed = 7, double noise = 0.001) {
  Draws draw(seed);
  constexpr int kMaterials = 12, kFields = 70, kObjects = 260;
  // Smooth spectra: a level, a tilt and two broad features per material.
  std::vector<double> spectra(size_t(kMaterials) * bands);
  for (int k = 0; k < kMaterials; ++k) {
    const double level = 1500 + 3000 * draw.unit(), tilt = (draw.unit() - 0.5) * 2000;
    const double c1 = draw.unit() * double(bands), c2 = draw.unit() * double(bands);
    const double s1 = (0.05 + 0.15 * draw.unit()) * double(bands);
    const double s2 = (0.05 + 0.15 * draw.unit()) * double(bands);
    const double d1 = (draw.unit() - 0.5) * 1500, d2 = (draw.unit() - 0.5) * 1500;
    for (size_t b = 0; b < bands; ++b) {
      const double t = bands > 1 ? double(b) / double(bands - 1) : 0.0;
      const double e1 = (double(b) - c1) / s1, e2 = (double(b) - c2) / s2;
      const double v = level + tilt * t + d1 * std::exp(-0.5 * e1 * e1) +
                       d2 * std::exp(-0.5 * e2 * e2);
      spectra[size_t(k) * bands + b] = v > 100.0 ? v : 100.0;
    }
  }
  // Field seeds, and waves that warp the distance so the borders meander.
  std::vector<double> sx(kFields), sy(kFields);
  std::vector<int> field_material(kFields);
  for (int f = 0; f < kFields; ++f) {
    sx[f] = draw.unit() * double(width);
    sy[f] = draw.unit() * double(height);
    field_material[f] = int(draw.next() % kMaterials);
  }
  const double extent = double(width > height ? width : height);
  const double wave = 6.283185307179586 / (0.3 * extent), amplitude = 0.05 * extent;
  const double phase1 = draw.unit() * 6.28, phase2 = draw.unit() * 6.28;
  std::vector<int> material(width * height);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) {
      const double wx = double(x) + amplitude * std::sin(double(y) * wave + phase1);
      const double wy = double(y) + amplitude * std::sin(double(x) * wave * 1.3 + phase2);
      int best = 0;
      double nearest = 1e300;
      for (int f = 0; f < kFields; ++f) {
        const double dx = wx - sx[f], dy = wy - sy[f], d = dx * dx + dy * dy;
        if (d < nearest) {
          nearest = d;
          best = f;
        }
      }
      material[y * width + x] = field_material[best];
    }
  // Small objects: buildings, sheds, vehicles, 2 to 9 pixels on a side.
  for (int o = 0; o < kObjects; ++o) {
    const size_t w = 2 + draw.next() % 8, h = 2 + draw.next() % 8;
    const size_t x0 = draw.next() % width, y0 = draw.next() % height;
    const int m = int(draw.next() % kMaterials);
    for (size_t y = y0; y < y0 + h && y < height; ++y)
      for (size_t x = x0; x < x0 + w && x < width; ++x) material[y * width + x] = m;
  }
  // A smooth illumination field (relief, haze) of a few per cent, and weak
  // noise of 0.1 % of a sample.
  Cube cube;
  cube.width = width;
  cube.height = height;
  cube.bands = bands;
  cube.samples.resize(width * height * bands);
  cube.labels.resize(width * height);
  for (size_t p = 0; p < width * height; ++p) cube.labels[p] = uint32_t(material[p] + 1);
  std::vector<double> light(width * height);
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x)
      light[y * width + x] = 1.0 + 0.04 * std::sin(double(x) / 47.0 + 0.3) *
                                       std::cos(double(y) / 83.0 + 1.1) +
                             0.02 * double(y) / double(height);
  for (size_t b = 0; b < bands; ++b)
    for (size_t p = 0; p < width * height; ++p) {
      const double clean = spectra[size_t(material[p]) * bands + b] * light[p];
      cube.samples[b * width * height + p] = clean * (1.0 + noise * draw.gauss());
    }
  return cube;
}

inline Cube noise_scene(size_t width = 340, size_t height = 610, size_t bands = 103,
                        uint64_t seed = 11) {
  Draws draw(seed);
  Cube cube;
  cube.width = width;
  cube.height = height;
  cube.bands = bands;
  cube.samples.resize(width * height * bands);
  cube.labels.assign(width * height, 1);
  for (double &v : cube.samples) v = 1000.0 * draw.unit();
  return cube;
}

}  // namespace bench

#endif
