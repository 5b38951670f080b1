/*
 * synthetic_scene.h - a deterministic hyperspectral scene for the demo and
 * the benchmarks: fields of irregular shape, each of one material with a
 * smooth spectrum, per-pixel spectral variability, sensor noise and mixed
 * pixels along the field borders, and the ground truth of the fields.
 */
#ifndef QUINDOR_HOST_SYNTHETIC_SCENE_H
#define QUINDOR_HOST_SYNTHETIC_SCENE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quindor {

struct SceneSettings {
  size_t width = 200, height = 150, bands = 80;
  int materials = 8;
  int fields = 40;           // irregular fields, each of one material
  double noise = 0.03;       // sensor noise, relative to the mean level
  double variability = 0.10; // per-pixel brightness and shape variation
  double contrast = 300;     // depth of the spectral features that tell materials apart
  uint64_t seed = 1;
  // The fields, their drift and the noise come from this seed instead (0:
  // from `seed`), the materials' spectra always from `seed`: another scene
  // of the same materials seen by the same sensor.
  uint64_t layout_seed = 0;
};

struct Scene {
  size_t width = 0, height = 0, bands = 0;
  std::vector<double> cube;       // band-sequential: b*width*height + y*width + x
  std::vector<uint32_t> labels;   // row-major, 1..materials (every pixel labelled)
};

Scene make_scene(const SceneSettings &settings);

// The size of the Pavia University scene, used by the benchmarks.
inline SceneSettings pavia_sized_settings() {
  SceneSettings settings;
  settings.width = 340;
  settings.height = 610;
  settings.bands = 103;
  settings.materials = 9;
  settings.fields = 120;
  return settings;
}

}  // namespace quindor

#endif
