/*
 * plugin_fields.cpp - the ranges of smoothing, denoising and pcaprofile, and
 * how each of them brings a value into range.  Every number is read by the
 * plug-ins' own reader (field_text.h): a value is in range when that reading
 * takes the whole text and lands inside the range, and what a plug-in will
 * use is computed from that same reading, so the warning's value is the
 * plug-in's value for every text.
 */
#include "plugin_fields.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "field_text.h"
#include "options.h"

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

// A whole number from low to high (high < 0: no upper limit).
FieldReading whole_number(const char *name, const std::string &text, int64_t low, int64_t high,
                          int64_t used) {
  FieldReading r;
  r.name = name;
  r.allowed = "a whole number from " + std::to_string(low) +
              (high < 0 ? " up" : " to " + std::to_string(high));
  const std::optional<int64_t> value = whole_integer(text);
  r.in_range = value && *value >= low && (high < 0 || *value <= high);
  r.uses = std::to_string(used);
  return r;
}

FieldReading smoothing_field(size_t field, const std::string &text) {
  const int64_t v = field_text::parse_int(text.c_str());
  if (field == 0) {
    FieldReading r;
    r.name = "neighbours";
    r.allowed = "4 or 8";
    const std::optional<int64_t> value = whole_integer(text);
    r.in_range = value && (*value == 4 || *value == 8);
    r.uses = std::to_string(v == 4 || v == 8 ? v : 8);
    return r;
  }
  if (field == 1) return whole_number("majority", text, 50, 100, v < 50 || v > 100 ? 50 : v);
  return {};
}

FieldReading denoising_field(size_t field, const std::string &text, const SceneSize &scene) {
  if (field == 0) {
    const bool known = scene.width > 0 && scene.height > 0;
    const int64_t high = known ? denoising_max_stages(scene.width, scene.height) : -1;
    int64_t v = field_text::parse_int(text.c_str());
    if (known && v > high) v = high;
    if (v <= 0) v = 1;
    return whole_number("stages", text, 1, high, v);
  }
  if (field == 1) {
    FieldReading r;
    r.name = "threshold";
    r.allowed = "a number from 0 up";
    const std::optional<double> value = whole_decimal(text);
    r.in_range = value && *value >= 0;
    // The plug-in keeps the threshold in single precision.
    r.uses = float_text(float(field_text::parse_decimal(text.c_str())));
    return r;
  }
  return {};
}

FieldReading radius_field(const std::string &text) {
  FieldReading r;
  r.name = "radius range";
  r.allowed = "empty or START;END;STEP with START and END from 1 to 30 and STEP from 1 up";
  if (text.empty()) return r;
  const std::vector<std::string> pieces = split_list(text, ';');
  std::vector<int64_t> numbers;
  for (const std::string &piece : pieces)
    if (const std::optional<int64_t> v = whole_integer(piece)) numbers.push_back(*v);
  r.in_range = pieces.size() == 3 && numbers.size() == 3 && numbers[0] >= 1 && numbers[0] <= 30 &&
               numbers[1] >= 1 && numbers[1] <= 30 && numbers[2] >= 1;
  // The plug-in takes the first three pieces that are not empty.
  std::vector<int64_t> read;
  for (const std::string &piece : pieces)
    if (!piece.empty() && read.size() < 3) read.push_back(field_text::parse_int(piece.c_str()));
  if (read.size() < 3 || (read[2] == 0 && read[0] != read[1]))
    r.uses = "its default radii 1, 2, ... up to the openings/closings count";
  else
    r.uses = "start and end brought into 1..30, which may leave no radius at all";
  return r;
}

FieldReading pcaprofile_field(size_t field, const std::string &text, const SceneSize &scene) {
  int64_t v = field_text::parse_int(text.c_str());
  if (field == 0) {
    const int64_t high = scene.bands > 0 ? int64_t(scene.bands) : -1;
    if (v <= 0) v = 1;
    if (high > 0 && v > high) v = high;
    return whole_number("components", text, 1, high, v);
  }
  if (field == 1) return whole_number("openings/closings", text, 1, 30, std::clamp<int64_t>(v, 1, 30));
  if (field == 2) return radius_field(text);
  return {};
}

}  // namespace

int denoising_max_stages(size_t width, size_t height) {
  const size_t side = std::min(width, height);
  const int stages = side > 0 ? int(std::log10(double(side)) / 0.3010299956639812) : 0;
  return std::max(stages, 1);
}

FieldReading read_plugin_field(const std::string &plugin, size_t field, const std::string &given,
                               const SceneSize &scene) {
  // Blanks around a number change nothing for the plug-ins' reading.
  const size_t first = given.find_first_not_of(" \t"), last = given.find_last_not_of(" \t");
  const std::string text = first == std::string::npos ? "" : given.substr(first, last - first + 1);
  if (plugin == "smoothing") return smoothing_field(field, text);
  if (plugin == "denoising") return denoising_field(field, text, scene);
  if (plugin == "pcaprofile") return pcaprofile_field(field, text, scene);
  return {};
}

}  // namespace quindor
