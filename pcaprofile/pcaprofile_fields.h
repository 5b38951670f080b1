/*
 * pcaprofile_fields.h - the three fields of the PCA-EMP plug-in, declared
 * once: the run, parseaParametro, the host's checks and warnings and the
 * Python block functions read them here.
 *
 * The component count is brought into 1..bands.  The openings/closings
 * count, used only when the radius text gives no complete range, into
 * 1..30.  The radius text is start;end;step, split at ';' the way strtok
 * splits (runs of ';' are one separator, no empty piece); without three
 * pieces, or with a step of 0 across a range that would never end, the
 * list falls back to 1..openings/closings.
 */
#ifndef PCAPROFILE_FIELDS_H
#define PCAPROFILE_FIELDS_H

#include <climits>
#include <cstddef>

#include "field_text/field_rules.h"
#include "field_text/field_text.h"

namespace pcaprofile {

// The structuring elements are numbered 1..30, and a list holds at most 30.
constexpr int kLargestElement = 30;

inline int components_in_range(int pcas, int bands) {
  if (pcas <= 0) pcas = 1;
  return pcas > bands ? bands : pcas;
}
inline int components_scene_limit(size_t, size_t, size_t bands) {
  if (bands == 0) return quindor::field_text::kNoLimit;
  return bands > size_t(INT_MAX) ? INT_MAX : int(bands);
}
inline int openings_in_range(int count, int = 0) {
  if (count > kLargestElement) return kLargestElement;
  return count <= 0 ? 1 : count;
}

inline constexpr quindor::field_text::WholeField kComponentsField = {
    "components", 4, "7", 1, quindor::field_text::kNoLimit, nullptr, components_in_range,
    components_scene_limit};
inline constexpr quindor::field_text::WholeField kOpeningsField = {
    "openings/closings", 4, "7", 1, kLargestElement, nullptr, openings_in_range, nullptr};
inline constexpr quindor::field_text::TextField kRadiusField = {"radius range", 256, ""};

// The radius text as the plug-in reads it: up to three pieces, each read as
// a whole number.
struct RadiusRange {
  int pieces = 0;
  int start = 0, end = 0, step = 0;
};

inline RadiusRange read_radius_range(const char *text) {
  int values[3] = {0, 0, 0};
  int pieces = 0;
  for (const char *p = text; p != nullptr && *p != '\0' && pieces < 3;) {
    while (*p == ';') ++p;
    if (*p == '\0') break;
    // The number ends at the ';' at the latest, as it would in a piece cut there.
    values[pieces++] = quindor::field_text::parse_int(p);
    while (*p != '\0' && *p != ';') ++p;
  }
  RadiusRange r;
  r.pieces = pieces;
  r.start = values[0];
  r.end = values[1];
  r.step = values[2];
  return r;
}

// The list is 1..openings/closings instead of the range.
inline bool radius_range_falls_back(const RadiusRange &r) {
  return r.pieces < 3 || (r.step == 0 && r.start != r.end);
}

// A range whose list the plug-in makes as written: both ends are elements
// and the step runs from one to the other.
inline bool radius_range_taken(const RadiusRange &r) {
  return r.pieces == 3 && r.start >= 1 && r.start <= kLargestElement && r.end >= 1 &&
         r.end <= kLargestElement && r.step >= 1;
}

}  // namespace pcaprofile

#endif
