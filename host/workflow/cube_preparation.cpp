/*
 * cube_preparation.cpp - bad bands dropped and no-data pixels given the
 * spectrum of their nearest valid pixel, before any stage of a
 * classification run.
 *
 * The nearest valid spectrum continues the scene into the no-data area, so
 * the wavelets and the watershed's gradient see no edge at its border: with
 * the fill value kept, the gradient's range goes to that edge and the rest
 * of the relief flattens; with one mean spectrum filled in, the area becomes
 * one flat basin that draws the pixels along its border into a single
 * region, whose vote then crosses fields.  The classifier's standardisation
 * uses training pixels only, which are never no-data.  The class maps are
 * masked afterwards (clear_nodata).
 */
#include "cube_preparation.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "run_report.h"

namespace quindor {

// Finds unusable bands and no-data pixels, then removes the bands and overwrites the pixels with
// spectra from valid ones. prepare_cube does this on the loaded cube and records the decisions in
// a CubePreparation; apply_preparation repeats them on another copy without searching again. Bands
// go first, so the mask depends on the kept bands only, and both steps leave pixel positions
// unchanged. The record then feeds the console and JSON text and clear_nodata, which zeroes the
// masked labels. An empty mask means there is nothing to fill or clear.
std::vector<size_t> bad_band_indices(const guint8 *flags, size_t count, size_t bands) {
  std::vector<size_t> bad;
  if (flags == nullptr || count != bands) return bad;
  for (size_t b = 0; b < bands; ++b)
    if (flags[b] == 0) bad.push_back(b);
  return bad;
}

// The caller provides `pixels` bytes in mask; earlier contents are overwritten. Sample b of pixel
// p sits at b * pixels + p in band view, otherwise at p * bands + b: with 3 pixels and 4 bands,
// band 2 of pixel 1 is index 7 or 6.
size_t mark_nodata(const double *samples, size_t pixels, size_t bands, bool band_view, double value,
                   uint8_t *mask) {
  // NaN compares unequal even to itself, so a NaN no-data value needs its own test; any other
  // value must match exactly.
  const bool nan = std::isnan(value);
  auto matches = [&](double v) { return nan ? std::isnan(v) : v == value; };
  for (size_t p = 0; p < pixels; ++p) mask[p] = 0;
  for (size_t b = 0; b < bands; ++b)
    for (size_t p = 0; p < pixels; ++p)
      if (matches(band_view ? samples[b * pixels + p] : samples[p * bands + b])) mask[p] = 1;
  size_t count = 0;
  for (size_t p = 0; p < pixels; ++p) count += mask[p];
  return count;
}

// In a row masked 0 1 1 0 the queue starts as 0, 3; pixel 0 claims pixel 1 and pixel 3 claims
// pixel 2, giving sources 0 0 3 3. For 0 1 0 the middle pixel takes 0, because valid pixels are
// queued in index order.
std::vector<size_t> nearest_sources(const uint8_t *mask, size_t width, size_t height) {
  const size_t pixels = width * height;
  std::vector<size_t> source(pixels, SIZE_MAX);
  std::vector<size_t> queue;
  queue.reserve(pixels);
  for (size_t p = 0; p < pixels; ++p)
    if (mask[p] == 0) {
      source[p] = p;
      queue.push_back(p);
    }
  // Breadth first from every valid pixel at once, in a fixed order: each
  // no-data pixel takes the source of the first neighbour that reaches it.
  for (size_t at = 0; at < queue.size(); ++at) {
    const size_t p = queue[at], x = p % width, y = p / width;
    // The x tests keep a step from wrapping onto the neighbouring row, where p - 1 or p + 1 would
    // still be a valid index. SIZE_MAX marks a neighbour outside the image.
    const size_t next[4] = {y > 0 ? p - width : SIZE_MAX, x > 0 ? p - 1 : SIZE_MAX,
                            x + 1 < width ? p + 1 : SIZE_MAX,
                            y + 1 < height ? p + width : SIZE_MAX};
    for (size_t q : next)
      if (q != SIZE_MAX && source[q] == SIZE_MAX) {
        // Setting the source when a pixel is queued, not when it is taken out, lets each pixel
        // enter the queue once. Passing on source[p] rather than p keeps every source a valid
        // pixel.
        source[q] = source[p];
        queue.push_back(q);
      }
  }
  // Without a valid pixel the queue stays empty and nothing is reached; such pixels become their
  // own source, so no SIZE_MAX is left to be used as an index.
  for (size_t p = 0; p < pixels; ++p)
    if (mask[p] == 0 || source[p] == SIZE_MAX) source[p] = p;
  return source;
}

void copy_pixels(double *samples, size_t pixels, size_t bands, bool band_view,
                 const std::vector<size_t> &source) {
  for (size_t p = 0; p < pixels; ++p) {
    // Source pixels are their own source and are skipped here, so they are never overwritten and
    // the copy can run in place in any pixel order.
    if (source[p] == p) continue;
    for (size_t b = 0; b < bands; ++b)
      if (band_view)
        samples[b * pixels + p] = samples[b * pixels + source[p]];
      else
        samples[p * bands + b] = samples[source[p] * bands + b];
  }
}

namespace {

// A per-band list whose length differs from the band count cannot be matched to bands, so it
// yields an empty list instead of a shifted one.
template <typename T>
std::vector<T> kept_entries(const T *values, guint32 count, size_t bands,
                            const std::vector<uint8_t> &drop) {
  std::vector<T> kept;
  if (values == nullptr || count != bands) return kept;
  for (size_t b = 0; b < bands; ++b)
    if (!drop[b]) kept.push_back(values[b]);
  return kept;
}

// The shortest text that reads back as the same double ("NaN" for NaN).
std::string exact_number(double v) {
  if (std::isnan(v)) return "NaN";
  char text[64];
  // The shortest form of a double needs at most 24 characters, so 64 always suffice and the
  // result's error code needs no test.
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

// A non-zero status is a failure; the text the call left in `error` becomes the exception's
// message.
void check(guint8 status, const char *error) {
  if (status) throw std::runtime_error(error);
}

}  // namespace

Image without_bands(image_struct *cube, const std::vector<size_t> &dropped) {
  const size_t width = get_image_width(cube), height = get_image_height(cube);
  const size_t bands = get_image_bands(cube), pixels = width * height;
  std::vector<uint8_t> drop(bands, 0);
  // at() throws for an index beyond the cube. The indices must also be distinct, since `kept`
  // subtracts the list's length while `drop` marks a repeated band once.
  for (size_t b : dropped) drop.at(b) = 1;
  const size_t kept = bands - dropped.size();
  const bool band_view = get_image_data_type(cube) == BV;
  Image out = make_image(guint32(width), guint32(height), guint32(kept), get_image_data_type(cube));
  const double *from = get_image_data(cube);
  double *to = get_image_data(out.get());
  if (band_view) {
    size_t k = 0;
    for (size_t b = 0; b < bands; ++b)
      if (!drop[b]) std::memcpy(to + (k++) * pixels, from + b * pixels, pixels * sizeof(double));
  } else {
    // With 4 bands and band 1 dropped, kept is 3 and band 2 becomes band 1: for pixel 2 the sample
    // moves from index 10 to index 7.
    for (size_t p = 0; p < pixels; ++p) {
      size_t k = 0;
      for (size_t b = 0; b < bands; ++b)
        if (!drop[b]) to[p * kept + k++] = from[p * bands + b];
    }
  }
  char error[CUBEDATA_ERROR_SIZE] = "";
  check(copy_image_metadata(out.get(), cube, error), error);
  // Each getter before its count is read.
  guint32 count = 0;
  const double *all_wavelengths = get_image_wavelengths(cube, &count);
  const std::vector<double> wavelengths = kept_entries(all_wavelengths, count, bands, drop);
  check(set_image_wavelengths(out.get(), wavelengths.data(), guint32(wavelengths.size()), error),
        error);
  const double *all_fwhm = get_image_fwhm(cube, &count);
  const std::vector<double> fwhm = kept_entries(all_fwhm, count, bands, drop);
  check(set_image_fwhm(out.get(), fwhm.data(), guint32(fwhm.size()), error), error);
  const guint8 *all_flags = get_image_bbl(cube, &count);
  const std::vector<guint8> flags = kept_entries(all_flags, count, bands, drop);
  check(set_image_bbl(out.get(), flags.data(), guint32(flags.size()), error), error);
  set_image_file_type(out.get(), get_image_file_type(cube));
  set_image_name(out.get(), get_image_name(cube));
  set_image_path(out.get(), get_image_path(cube));
  // The current band is set only when band 0 could be selected; unlike the metadata steps above, a
  // failure here does not throw.
  if (kept > 0 && set_image_data_band(out.get(), 0, error) == 0)
    set_image_actual_band(out.get(), 0);
  return out;
}

namespace {

void fill(image_struct *cube, const CubePreparation &prepared) {
  if (prepared.mask.empty()) return;
  const size_t pixels = size_t(get_image_width(cube)) * get_image_height(cube);
  copy_pixels(get_image_data(cube), pixels, get_image_bands(cube), get_image_data_type(cube) == BV,
              prepared.sources);
}

}  // namespace

// The flags and the file's no-data value are read from the cube as loaded, before without_bands
// replaces the record.
CubePreparation prepare_cube(Image &cube, const ClassifyOptions &o) {
  CubePreparation prepared;
  const size_t bands = get_image_bands(cube.get());
  const size_t pixels = size_t(get_image_width(cube.get())) * get_image_height(cube.get());
  prepared.bands_loaded = bands;
  if (!o.keep_bad_bands) {
    guint32 count = 0;
    const guint8 *flags = get_image_bbl(cube.get(), &count);
    prepared.dropped_bands = bad_band_indices(flags, count, bands);
    // The test for an empty list keeps a cube of zero bands from being reported as all bad.
    if (!prepared.dropped_bands.empty() && prepared.dropped_bands.size() == bands)
      throw std::runtime_error(o.cube +
                               ": its bad-band list marks every band bad; "
                               "--keep-bad-bands keeps them");
  }
  if (o.nodata == NoDataChoice::kGiven) {
    prepared.has_nodata = true;
    prepared.nodata = o.nodata_value;
    prepared.nodata_from = "--nodata";
  } else if (o.nodata == NoDataChoice::kFile &&
             get_image_ignore_value(cube.get(), &prepared.nodata)) {
    prepared.has_nodata = true;
    prepared.nodata_from = "the cube's metadata";
  }
  // The new record is complete before the assignment replaces the old one it was copied from.
  if (!prepared.dropped_bands.empty()) cube = without_bands(cube.get(), prepared.dropped_bands);
  if (prepared.has_nodata && pixels > 0) {
    image_struct *work = cube.get();
    const size_t kept_bands = get_image_bands(work);
    const bool band_view = get_image_data_type(work) == BV;
    std::vector<uint8_t> mask(pixels);
    prepared.nodata_pixels = mark_nodata(get_image_data(work), pixels, kept_bands, band_view,
                                         prepared.nodata, mask.data());
    // Stops here because nearest_sources would have no valid pixel to start from.
    if (prepared.nodata_pixels == pixels)
      throw std::runtime_error(o.cube + ": every pixel holds the no-data value " +
                               exact_number(prepared.nodata));
    if (prepared.nodata_pixels > 0) {
      prepared.sources =
          nearest_sources(mask.data(), get_image_width(work), get_image_height(work));
      // Moved only after nearest_sources has read it, and only when a pixel is marked, so mask and
      // sources are filled or empty together.
      prepared.mask = std::move(mask);
      fill(work, prepared);
    }
  }
  return prepared;
}

Image apply_preparation(Image cube, const CubePreparation &prepared) {
  // The dropped indices count bands of the cube as loaded, so a copy with another band count, even
  // one already reduced, is refused.
  if (get_image_bands(cube.get()) != prepared.bands_loaded)
    throw std::runtime_error("the cube read again has " +
                             std::to_string(get_image_bands(cube.get())) + " bands, not " +
                             std::to_string(prepared.bands_loaded));
  if (!prepared.dropped_bands.empty()) cube = without_bands(cube.get(), prepared.dropped_bands);
  fill(cube.get(), prepared);
  return cube;
}

namespace {

// Bands are numbered from 1 for the console, while preparation_json writes the same bands from 0:
// index 4 reads 5 here.
std::string band_numbers(const std::vector<size_t> &bands) {
  std::string text;
  for (size_t b : bands) text += (text.empty() ? "" : ", ") + std::to_string(b + 1);
  return text;
}

}  // namespace

std::string preparation_text(const CubePreparation &p) {
  std::string text;
  if (!p.dropped_bands.empty())
    text += "bad bands dropped: " + band_numbers(p.dropped_bands) + " (" +
            std::to_string(p.dropped_bands.size()) + " of " + std::to_string(p.bands_loaded) +
            "; --keep-bad-bands keeps them)\n";
  if (p.has_nodata)
    text += "no-data value " + exact_number(p.nodata) + " (" + p.nodata_from +
            "): " + std::to_string(p.nodata_pixels) + " pixel" + (p.nodata_pixels == 1 ? "" : "s") +
            " neither train nor test, 0 in every class map\n";
  return text;
}

// The text begins with the value of the bands entry, without its key, and then adds the nodata
// entry with its key. NaN is quoted because JSON has no such number.
std::string preparation_json(const CubePreparation &p, const ClassifyOptions &o) {
  std::string dropped;
  for (size_t b : p.dropped_bands) dropped += (dropped.empty() ? "" : ", ") + std::to_string(b);
  std::string j = "{\"loaded\": " + std::to_string(p.bands_loaded) + ", \"dropped\": [" + dropped +
                  "], \"keep_bad_bands\": " + (o.keep_bad_bands ? "true" : "false") + "}";
  j += ",\n    \"nodata\": ";
  if (!p.has_nodata)
    return j + "{\"value\": null, \"from\": " +
           json_string(o.nodata == NoDataChoice::kNone ? "--nodata none" : "none") +
           ", \"pixels\": 0}";
  return j +
         "{\"value\": " + (std::isnan(p.nodata) ? std::string("\"NaN\"") : exact_number(p.nodata)) +
         ", \"from\": " + json_string(p.nodata_from) +
         ", \"pixels\": " + std::to_string(p.nodata_pixels) + "}";
}

// `labels` needs one entry per pixel, in the mask's order.
void clear_nodata(guint32 *labels, const CubePreparation &prepared) {
  for (size_t p = 0; p < prepared.mask.size(); ++p)
    if (prepared.mask[p]) labels[p] = 0;
}

}  // namespace quindor
