/*
 * field_rules.h - the shape in which a plug-in declares each of its
 * parameter fields: width and default text (its parameter table), the
 * values it takes as they are, and what it makes of any other value.
 *
 * Each plug-in declares its fields once, beside its kernels
 * (smoothing_fields.h, denoising_fields.h, pcaprofile_fields.h).  The
 * plug-in's run, the host's refusals and warnings and the Python block
 * functions all call those declarations, so none of them can drift from
 * the others.  Plain data and functions, no state.
 */
#ifndef QUINDOR_FIELD_RULES_H
#define QUINDOR_FIELD_RULES_H

#include <climits>
#include <cstddef>

namespace quindor {
namespace field_text {

// A field read as a whole number (parse_int).  A value v is taken as it is
// when into_range(v, limit) == v; every other value becomes into_range's
// result.  `limit` is the field's upper limit for the image at hand
// (scene_limit), or `high` for a field whose range the image does not set.
struct WholeField {
  const char *name;          // how the host's messages call the field
  unsigned width;            // bytes in the parameter block
  const char *default_text;
  int low, high;             // the range taken as given (high: when fixed)
  const char *choices;       // when only some values in low..high are taken: "4 or 8"
  int (*into_range)(int value, int limit);
  // The image's upper limit, or kNoLimit while the image is not known;
  // nullptr for a fixed range.
  int (*scene_limit)(size_t width, size_t height, size_t bands);

  int limit(size_t width, size_t height, size_t bands) const {
    return scene_limit ? scene_limit(width, height, bands) : high;
  }
  int use(int value, int limit_value) const { return into_range(value, limit_value); }
  bool takes(int value, int limit_value) const { return into_range(value, limit_value) == value; }
};

// The limit of a range whose top the image sets, before the image is known.
constexpr int kNoLimit = INT_MAX;

// A field read as a decimal (parse_decimal): taken as it is when finite and
// at least `low`; the plug-in uses whatever use() gives for any reading.
struct DecimalField {
  const char *name;
  unsigned width;
  const char *default_text;
  double low;
  float (*use)(double value);
};

// A field read as text by the plug-in's own reader.
struct TextField {
  const char *name;
  unsigned width;
  const char *default_text;
};

}  // namespace field_text
}  // namespace quindor

#endif
