/*
 * plugin_fields.cpp - the fields of smoothing, denoising and pcaprofile as
 * the host states them.  The ranges and what a plug-in makes of any value
 * are the plug-ins' own declarations (*_fields.h beside their kernels), and
 * every number is read by the plug-ins' own reader (field_text.h): a value
 * is in range when that reading takes the whole text and the plug-in would
 * use it as it is, and what a plug-in will use is computed from that same
 * reading, so the warning's value is the plug-in's value for every text.
 */
#include "host/plugin_fields.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "denoising/denoising_fields.h"
#include "field_text.h"
#include "pcaprofile/pcaprofile_fields.h"
#include "smoothing/smoothing_fields.h"
#include "host/options.h"

namespace quindor {

namespace {

// The plug-in's reading when it takes the whole (non-empty) text; nothing
// when characters are left over, which the plug-in would silently drop.
std::optional<int64_t> whole_integer(const std::string &text) {
  const char *end = nullptr;
  const int value = field_text::parse_int(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The same for a decimal, which must also be finite.
std::optional<double> whole_decimal(const std::string &text) {
  const char *end = nullptr;
  const double value = field_text::parse_decimal(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Bit for bit, but any NaN of one sign for another: the reader gives its
// own NaN for every "nan".
bool same_float(float a, float b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The shortest text that the plug-in reads back as `value` (-0 stays -0),
// without an exponent where one is no shorter: 10, 0.5, 1e-9, 1e38.
std::string float_text(float value) {
  std::string best;
  for (int digits = 1; digits <= 9; ++digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, double(value));
    std::string candidate = text;
    // "1e+01" is "1e1" to the reader too.
    const size_t e = candidate.find('e');
    if (e != std::string::npos) {
      size_t digit = e + 1;
      const bool negative = candidate[digit] == '-';
      if (candidate[digit] == '+' || negative) ++digit;
      while (digit + 1 < candidate.size() && candidate[digit] == '0') ++digit;
      candidate = candidate.substr(0, e + 1) + (negative ? "-" : "") + candidate.substr(digit);
    }
    if (!same_float(float(field_text::parse_decimal(candidate.c_str())), value)) continue;
    const bool plain = candidate.find('e') == std::string::npos;
    if (best.empty() || candidate.size() < best.size() ||
        (candidate.size() == best.size() && plain && best.find('e') != std::string::npos))
      best = candidate;
  }
  return best;
}

// A whole-number field as its plug-in declares it, for the scene at hand.
FieldReading whole_field(const field_text::WholeField &field, const std::string &text,
                         const SceneSize &scene) {
  const int limit = field.limit(scene.width, scene.height, scene.bands);
  FieldReading r;
  r.name = field.name;
  if (field.choices)
    r.allowed = field.choices;
  else
    r.allowed = "a whole number from " + std::to_string(field.low) +
                (limit == field_text::kNoLimit ? " up" : " to " + std::to_string(limit));
  const std::optional<int64_t> value = whole_integer(text);
  r.in_range = value && field.takes(int(*value), limit);
  r.uses = std::to_string(field.use(field_text::parse_int(text.c_str()), limit));
  return r;
}

FieldReading decimal_field(const field_text::DecimalField &field, const std::string &text) {
  FieldReading r;
  r.name = field.name;
  r.allowed = "a number from " + float_text(float(field.low)) + " up";
  const std::optional<double> value = whole_decimal(text);
  r.in_range = value && *value >= field.low;
  r.uses = float_text(field.use(field_text::parse_decimal(text.c_str())));
  return r;
}

FieldReading radius_field(const std::string &text) {
  FieldReading r;
  r.name = pcaprofile::kRadiusField.name;
  r.allowed = "empty or START;END;STEP with START and END from 1 to " +
              std::to_string(pcaprofile::kLargestElement) + " and STEP from 1 up";
  if (text.empty()) return r;
  // Taken as written: three pieces, each read whole, that the plug-in
  // makes its list from without bringing anything into range.
  const std::vector<std::string> pieces = split_list(text, ';');
  bool whole = pieces.size() == 3;
  for (const std::string &piece : pieces) whole = whole && whole_integer(piece).has_value();
  const pcaprofile::RadiusRange range = pcaprofile::read_radius_range(text.c_str());
  r.in_range = whole && pcaprofile::radius_range_taken(range);
  if (pcaprofile::radius_range_falls_back(range))
    r.uses = "its default radii 1, 2, ... up to the openings/closings count";
  else
    r.uses = "start and end brought into 1.." + std::to_string(pcaprofile::kLargestElement) +
             ", which may leave no radius at all";
  return r;
}

const field_text::WholeField *whole_fields(const std::string &plugin, size_t field) {
  static const field_text::WholeField *const smoothing_list[] = {&smoothing::kNeighboursField,
                                                                 &smoothing::kMajorityField};
  static const field_text::WholeField *const pcaprofile_list[] = {&pcaprofile::kComponentsField,
                                                                  &pcaprofile::kOpeningsField};
  if (plugin == "smoothing" && field < 2) return smoothing_list[field];
  if (plugin == "denoising" && field == 0) return &denoising::kStagesField;
  if (plugin == "pcaprofile" && field < 2) return pcaprofile_list[field];
  return nullptr;
}

}  // namespace

FieldReading read_plugin_field(const std::string &plugin, size_t field, const std::string &given,
                               const SceneSize &scene) {
  // Blanks around a number change nothing for the plug-ins' reading.
  const size_t first = given.find_first_not_of(" \t"), last = given.find_last_not_of(" \t");
  const std::string text = first == std::string::npos ? "" : given.substr(first, last - first + 1);
  if (const field_text::WholeField *whole = whole_fields(plugin, field))
    return whole_field(*whole, text, scene);
  if (plugin == "denoising" && field == 1) return decimal_field(denoising::kThresholdField, text);
  if (plugin == "pcaprofile" && field == 2) return radius_field(text);
  return {};
}

}  // namespace quindor
