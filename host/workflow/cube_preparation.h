/*
 * cube_preparation.h - what is done to a cube before any stage of a
 * classification run: the bands its bad-band list marks are dropped (their
 * wavelengths, fwhm and flags with them), and the pixels holding the no-data
 * value are found and given the spectrum of their nearest valid pixel, so
 * that the denoising, the principal components and the watershed see the
 * scene continued there instead of a fill value far outside its range.
 * Those pixels are then neither training nor test pixels and 0 in every
 * class map.  Kernels first (pure functions on arrays), then the adapter on
 * an image record.
 */
#ifndef QUINDOR_WORKFLOW_CUBE_PREPARATION_H
#define QUINDOR_WORKFLOW_CUBE_PREPARATION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "classify_options.h"
#include "cubedata.h"
#include "image_files.h"

namespace quindor {

// The band indices (from 0) whose flag is 0; none when the list does not
// have one flag per band (a list left behind by a step that changed the
// band count describes other bands).
std::vector<size_t> bad_band_indices(const guint8 *flags, size_t count, size_t bands);

// A pixel is no-data when any of its samples holds `value` (a NaN value
// matches NaN samples): a spectrum with a missing band is no spectrum of the
// ground.  Marks `mask` (one byte a pixel, 1 = no data) and returns the count.
size_t mark_nodata(const double *samples, size_t pixels, size_t bands, bool band_view, double value,
                   uint8_t *mask);
// For every pixel, the valid pixel whose samples it takes: itself when
// valid, otherwise the nearest valid pixel in 4-neighbour steps (breadth
// first from all valid pixels at once, neighbours up, left, right, down, so
// ties go the same way every time).
std::vector<size_t> nearest_sources(const uint8_t *mask, size_t width, size_t height);
// Every pixel's samples from its source pixel (the sources are valid pixels,
// which keep their own).
void copy_pixels(double *samples, size_t pixels, size_t bands, bool band_view,
                 const std::vector<size_t> &source);

// What a run does to its cube, found once on the cube as loaded and done
// again to every copy read later (the watershed's cube as loaded).
struct CubePreparation {
  size_t bands_loaded = 0;
  std::vector<size_t> dropped_bands;  // from 0, in the cube as loaded
  bool has_nodata = false;
  double nodata = 0;
  std::string nodata_from;      // "--nodata" or "the cube file"
  std::vector<uint8_t> mask;    // one a pixel, 1 = no data; empty without no-data pixels
  std::vector<size_t> sources;  // nearest_sources of the mask; empty with it
  size_t nodata_pixels = 0;
};

// Finds what to drop and which pixels hold no data, then does it to `cube`
// (a new record when bands are dropped).  Throws std::runtime_error for a
// cube that would keep no band or no pixel.
CubePreparation prepare_cube(Image &cube, const ClassifyOptions &o);
// The same dropping and filling on another copy of the cube as loaded.
Image apply_preparation(Image cube, const CubePreparation &prepared);
// The cube without the bands `dropped` (from 0): a new record in the same
// layout, the per-band metadata of the kept bands, the rest copied.
Image without_bands(image_struct *cube, const std::vector<size_t> &dropped);

// The console line of what was done ("" when nothing was), and its record
// in accuracy.json's parameters: "bands" and "nodata" entries.
std::string preparation_text(const CubePreparation &prepared);
std::string preparation_json(const CubePreparation &prepared, const ClassifyOptions &o);

// Sets the no-data pixels of `labels` to 0 (no class).
void clear_nodata(guint32 *labels, const CubePreparation &prepared);

}  // namespace quindor

#endif
