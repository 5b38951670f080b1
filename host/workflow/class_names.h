/*
 * class_names.h - the names of a run's classes, by original label: from
 * --class-names FILE (one "label,name" a line), which replaces the ground
 * truth's own, or from the class names an ENVI header or a GeoTIFF
 * category table gives the ground truth (the name at index k is label k's).
 * A run without names shows labels as numbers, as before.
 */
#ifndef QUINDOR_WORKFLOW_CLASS_NAMES_H
#define QUINDOR_WORKFLOW_CLASS_NAMES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cubedata.h"

namespace quindor {

using ClassNames = std::map<uint32_t, std::string>;

// The text of a names file: "label,name" a line (the name is everything
// after the first comma, blanks around either trimmed; it may hold commas
// and UTF-8).  Empty lines and lines starting with '#' are skipped, and so
// is a byte-order mark before the first line.  Throws
// UsageError naming `source` and the line for a line without a comma, a
// label that is not a whole number from 1 to 4294967295, a label given
// twice, an empty name or a control character.
ClassNames parse_class_names(const std::string &text, const std::string &source);
// The same from a file; an unreadable file throws std::runtime_error.
ClassNames read_class_names_file(const std::string &path);

// The names an image record carries (index = label; index 0, the
// unlabelled pixels, and empty names are left out).
ClassNames class_names_of_image(image_struct *image);

// The labels of `names` that are not among `present` (increasing).
std::vector<uint32_t> unknown_labels(const ClassNames &names, const std::vector<uint32_t> &present);

// The name of `label`, or "" without one.
std::string class_name(const ClassNames &names, uint32_t label);
// "3" or "3 Corn-notill".
std::string labelled_name(const ClassNames &names, uint32_t label);

// A name as the legends' ASCII font can draw it: printable ASCII as it
// is, every other character (a whole UTF-8 sequence, or a stray byte) one
// '?'; longer than `most` characters, cut to most - 3 and "...".
std::string ascii_name(const std::string &name, size_t most = 32);

}  // namespace quindor

#endif
