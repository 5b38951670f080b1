/*
 * parameters.cpp - the structuring-element list from the radius range.  The
 * text is read, and the fallback to 1..n chosen, as pcaprofile_fields.h
 * declares.  Clamping follows the choice of direction, so it may leave a
 * range empty.
 */
#include "pcaprofile/parameters.h"
#include "pcaprofile/pcaprofile_fields.h"

#include "plugin_frame/plugin_frame.h"

#include <climits>
#include <cstdio>

// The number in param2 matters only when the radius range falls back; otherwise the length of the
// generated list replaces it. selectedSE needs room for kLargestElement entries, and those past
// the returned count are left unwritten.
extern "C" void parseaParametro(char *param3, char *param2, int *num_open_clos, int *selectedSE) {
  *num_open_clos = param2 != nullptr ? quindor::frame::parse_int(param2) : 0;
  const pcaprofile::RadiusRange range = pcaprofile::read_radius_range(param3);
  int start = range.start, end = range.end, step = range.step;
  if (step == INT_MIN) step = INT_MIN + 1;  // so that -step exists
  if (pcaprofile::radius_range_falls_back(range)) {
    *num_open_clos = pcaprofile::kOpeningsField.use(*num_open_clos, pcaprofile::kOpeningsField.high);
    start = 1;
    end = *num_open_clos;
    step = 1;
  }
  using pcaprofile::kLargestElement;
  int count = 0;
  // The order of start and end sets the direction and the sign of step is made to match, so 10;3;3
  // gives 10, 7, 4. With 40;35;1 start is clamped to 30, already below 35, and the list stays
  // empty.
  if (start > end) {
    if (step > 0) step = -step;
    if (start > kLargestElement) start = kLargestElement;
    if (end <= 0) end = 1;
    std::printf("Inicio %d, fin %d, step %d\n", start, end, step);
    // A 64-bit v cannot overflow when a huge step is added, and the count test bounds the writes
    // even if step is 0.
    for (long long v = start; v >= end && count < kLargestElement; v += step) selectedSE[count++] = int(v);
  } else if (start < end) {
    if (step < 0) step = -step;
    if (start <= 0) start = 1;
    if (end > kLargestElement) end = kLargestElement;
    std::printf("Inicio %d, fin %d, step %d\n", start, end, step);
    for (long long v = start; v <= end && count < kLargestElement; v += step) selectedSE[count++] = int(v);
  } else {
    // Equal ends give one element whatever the step: 45;45;1 selects 30.
    if (start > kLargestElement) start = end = kLargestElement;
    if (end <= 0) start = end = 1;
    selectedSE[count++] = start;
  }
  *num_open_clos = count;
}

namespace pcaprofile {

ProfileSettings read_profile_fields(const char *components, char *openings, char *radius,
                                    size_t bands) {
  ProfileSettings settings;
  settings.pcas = kComponentsField.use(quindor::frame::parse_int(components),
                                       kComponentsField.limit(0, 0, bands));
  // The radius text is split in place, so a null field needs a writable empty string, not a
  // literal.
  char empty[1] = {0};
  // Radius goes first here, the reverse of this function's own parameter order.
  parseaParametro(radius ? radius : empty, openings ? openings : empty, &settings.num_open_clos,
                  settings.selected_se);
  return settings;
}

}  // namespace pcaprofile
