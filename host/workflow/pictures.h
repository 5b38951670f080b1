/*
 * pictures.h - the PNG pictures of a run: class maps in one fixed palette
 * (0, unlabelled, a neutral grey; then colours chosen to stay apart from
 * each other) with a legend beside them, a false-colour composite of three
 * bands of a cube, and greyscale images such as the watershed gradient.
 * Each is enlarged by a whole factor, nearest neighbour.
 */
#ifndef QUINDOR_WORKFLOW_PICTURES_H
#define QUINDOR_WORKFLOW_PICTURES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/workflow/class_names.h"
#include "cubedata.h"

namespace quindor {

// The colour of label k (k = 0 is a neutral grey); the same for every run.
std::array<uint8_t, 3> class_colour(uint32_t label);

// Pictures are made at least this many pixels on their long side.
constexpr size_t kPictureSide = 512;
// The smallest whole factor that does it (1 for a picture that is large enough).
size_t picture_scale_for(size_t width, size_t height);
// Every pixel (of `channels` bytes) repeated scale x scale times.
std::vector<uint8_t> enlarge(const uint8_t *pixels, size_t width, size_t height, size_t channels,
                             size_t scale);
// Stretches the values between the 2nd and the 98th percentile over 0..255
// (clipping the rest); a picture of one value is left alone.
void stretch_contrast(uint8_t *bytes, size_t count);

// Each throws std::runtime_error when the file cannot be written; files
// appear whole or not at all.  The class map is an RGB picture: the map
// enlarged by `scale`, then on the right a legend with a swatch, the label,
// its name where `names` has one (in ASCII: ascii_name) and the pixel count
// of every label present ("0 unlabelled" for 0).
void write_class_map_png(const std::string &path, const uint32_t *labels, size_t width,
                         size_t height, size_t scale = 1, const ClassNames &names = {});
void write_grey_png(const std::string &path, const uint8_t *bytes, size_t width, size_t height,
                    size_t scale = 1);
void write_rgb_png(const std::string &path, const uint8_t *rgb, size_t width, size_t height,
                   size_t scale = 1);

// The bands shown as red, green and blue: where the wavelengths are known
// (one a band, in units that name nanometres or micrometres) the bands
// nearest 640, 550 and 470 nm, unless the spectrum lies beyond them all (one
// band nearest to all three); otherwise those at 60 %, 35 % and 15 % of the
// spectrum (false_colour_bands).
struct FalseColourChoice {
  std::array<size_t, 3> bands{};
  bool by_wavelength = false;
  std::array<double, 3> nanometres{};  // the chosen bands' wavelengths, by_wavelength only
};
FalseColourChoice choose_false_colour(size_t bands, const double *wavelengths, size_t count,
                                      const std::string &units);
// Nanometres in one unit: 1 (nm, nanometers, ...), 1000 (µm, um, micrometers,
// microns, ...), 0 for any other unit or none.
double nanometres_per_unit(const std::string &units);
// The picture's caption: "false colour of the cube (bands 3, 2, 1)", with the
// wavelengths when they chose the bands ("... at 640, 550, 470 nm").
std::string false_colour_title(const FalseColourChoice &choice);

// The chosen bands as red, green and blue, each stretched between its 1st
// and 99th percentile.
std::vector<uint8_t> false_colour(image_struct *cube, std::array<size_t, 3> *bands_used = nullptr);
// Copies of those three bands, to be stretched later (no planes for a cube
// without samples; its bands are then 0, 0, 0).
struct FalseColourPlanes {
  std::array<std::vector<double>, 3> planes;
  FalseColourChoice choice;  // the bands the planes are of, and why
};
FalseColourPlanes false_colour_planes(image_struct *cube);
// The same from the three bands' planes alone (`pixels` values each), for a
// cube that is never held whole; false_colour_bands names the bands.
std::array<size_t, 3> false_colour_bands(size_t bands);
std::vector<uint8_t> false_colour(const std::array<const double *, 3> &planes, size_t pixels);

// An 8-bit binary PGM (P5, maxval up to 255) as width, height and bytes.
bool read_pgm(const std::string &path, size_t *width, size_t *height, std::vector<uint8_t> *bytes);

}  // namespace quindor

#endif
