/*
 * pictures.h - the PNG pictures of a run: class maps in one fixed palette
 * (0, unlabelled, black; then colours chosen to stay apart from each
 * other), a false-colour composite of three bands of a cube, and greyscale
 * images such as the watershed gradient.
 */
#ifndef QUINDOR_WORKFLOW_PICTURES_H
#define QUINDOR_WORKFLOW_PICTURES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cubedata.h"

namespace quindor {

// The colour of label k (k = 0 is black); the same for every run.
std::array<uint8_t, 3> class_colour(uint32_t label);

// Each throws std::runtime_error when the file cannot be written; files
// appear whole or not at all.
void write_class_map_png(const std::string &path, const uint32_t *labels, size_t width,
                         size_t height);
void write_grey_png(const std::string &path, const uint8_t *bytes, size_t width, size_t height);
void write_rgb_png(const std::string &path, const uint8_t *rgb, size_t width, size_t height);

// Bands at 60 %, 35 % and 15 % of the spectrum as red, green and blue, each
// stretched between its 1st and 99th percentile.
std::vector<uint8_t> false_colour(image_struct *cube, std::array<size_t, 3> *bands_used = nullptr);

// An 8-bit binary PGM (P5, maxval up to 255) as width, height and bytes.
bool read_pgm(const std::string &path, size_t *width, size_t *height, std::vector<uint8_t> *bytes);

}  // namespace quindor

#endif
