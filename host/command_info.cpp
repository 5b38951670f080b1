/*
 * command_info.cpp - `quindor info FILE`: what an image file holds.  The
 * format, the size (rows, columns, bands), the layout and the range of the
 * samples; for a single-band image of whole non-negative numbers with at
 * most 256 distinct values (a ground truth or a label map) the classes
 * present, the largest label and the pixels of every class, for any other image the mean and the count of NaN and
 * infinite samples; for a MAT file
 * every variable with its class and size, since scenes often come as one
 * file holding the cube and its ground truth; for a raster read through GDAL
 * its georeferencing and band metadata.  FILE may be "FILE:VARIABLE".
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>

#include "host/commands.h"
#include "host/image_files.h"
#include "host/mat_variables.h"
#include "host/options.h"

namespace quindor {

namespace {

// The shortest text that reads back as the same double.
std::string exact(double value) {
  char text[64];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value || std::isnan(value)) break;
  }
  return text;
}

// Every number info prints, as people write them (8000, 450.5, 0.0025): the
// fewest decimals that still read back as the same double.
std::string decimal(double value) {
  if (!(std::fabs(value) < 1e15)) return exact(value);
  char text[64];
  for (int decimals = 0; decimals <= 17; ++decimals) {
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    if (std::strtod(text, nullptr) == value) return text;
  }
  return exact(value);
}

// A computed figure (a mean) to ten significant digits, in the same form.
std::string rounded(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return decimal(std::strtod(text, nullptr));
}

// Labels with their pixel counts, or false when some sample is no label or
// there are more than kMostListed distinct values (a band of measurements,
// not a map).
constexpr size_t kMostListed = 256;
bool count_labels(image_struct *image, std::map<guint32, size_t> *counts) {
  if (get_image_bands(image) != 1) return false;
  const size_t pixels = size_t(get_image_width(image)) * get_image_height(image);
  const gdouble *samples = get_image_data(image);
  for (size_t i = 0; i < pixels; ++i) {
    const double v = samples[i];
    if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v)) return false;
    ++(*counts)[guint32(v)];
    if (counts->size() > kMostListed) return false;
  }
  return true;
}

// "2, 5-7, 9": the labels of 1..classes that no pixel has.
std::string absent_labels(const std::map<guint32, size_t> &counts, guint32 classes) {
  std::string text;
  guint32 next = 1;  // first label not yet accounted for
  auto add_gap = [&](guint32 first, guint32 last) {
    if (first > last) return;
    text += (text.empty() ? "" : ", ") + std::to_string(first);
    if (last > first) text += "-" + std::to_string(last);
  };
  for (const auto &[label, count] : counts) {
    if (label == 0 || count == 0) continue;
    add_gap(next, label - 1);
    next = label + 1;
  }
  if (classes >= next) add_gap(next, classes);
  return text;
}

void describe_image(image_struct *image) {
  // Rows first, as MAT files and numpy arrays give a shape.
  std::printf("rows: %u\ncolumns: %u\nbands: %u\n", get_image_height(image),
              get_image_width(image), get_image_bands(image));
  const data_type_enum layout = get_image_data_type(image);
  std::printf("layout: %s\n", layout == BV ? "BV" : layout == PV ? "PV" : "unknown");
  // The range of the finite samples; NaN and infinities are counted apart.
  const size_t count =
      size_t(get_image_width(image)) * get_image_height(image) * get_image_bands(image);
  const gdouble *samples = get_image_data(image);
  double low = INFINITY, high = -INFINITY, sum = 0;
  size_t non_finite = 0;
  for (size_t i = 0; samples && i < count; ++i) {
    const double v = samples[i];
    if (!std::isfinite(v)) {
      ++non_finite;
      continue;
    }
    low = std::min(low, v);
    high = std::max(high, v);
    sum += v;
  }
  const bool any = count > non_finite;
  std::printf("minimum: %s\nmaximum: %s\n", any ? decimal(low).c_str() : "none",
              any ? decimal(high).c_str() : "none");
  std::map<guint32, size_t> counts;
  if (!count_labels(image, &counts)) {
    std::printf("mean: %s\nnon-finite samples: %zu\n",
                any ? rounded(sum / double(count - non_finite)).c_str() : "none", non_finite);
    return;
  }
  // The labels that occur, and the largest: a ground truth numbered 1..9
  // with one class unused holds 8 classes, not 9.
  const guint32 classes = image_classes_number(image);
  size_t present = 0;
  for (const auto &[label, pixels] : counts) present += label != 0 && pixels != 0;
  std::printf("classes present: %zu (largest label %u)\n", present, classes);
  for (const auto &[label, pixels] : counts) {
    if (label == 0)
      std::printf("unlabelled: %zu pixel%s\n", pixels, pixels == 1 ? "" : "s");
    else
      std::printf("class %u: %zu pixel%s\n", label, pixels, pixels == 1 ? "" : "s");
  }
  const std::string absent = absent_labels(counts, classes);
  if (!absent.empty()) std::printf("absent classes: %s\n", absent.c_str());
}

// "a, b, c" of a per-band list.
std::string list_text(const gdouble *values, guint32 count) {
  std::string text;
  for (guint32 i = 0; i < count; ++i) text += (i ? ", " : "") + decimal(values[i]);
  return text;
}

// The name a WKT coordinate system gives itself: its first quoted text.
std::string crs_name(const std::string &wkt) {
  const size_t open = wkt.find('"');
  const size_t close = open == std::string::npos ? open : wkt.find('"', open + 1);
  return close == std::string::npos ? wkt : wkt.substr(open + 1, close - open - 1);
}

// Georeferencing and band metadata, for the formats that carry them.
void describe_metadata(image_struct *image) {
  double t[6];
  if (get_image_geotransform(image, t)) {
    std::printf("origin: %s, %s\npixel size: %s, %s\n", decimal(t[0]).c_str(), decimal(t[3]).c_str(),
                decimal(t[1]).c_str(), decimal(t[5]).c_str());
    if (t[2] != 0 || t[4] != 0)
      std::printf("rotation: %s, %s\n", decimal(t[2]).c_str(), decimal(t[4]).c_str());
  }
  if (*get_image_projection(image))
    std::printf("coordinate system: %s\n", crs_name(get_image_projection(image)).c_str());
  guint32 count = 0;
  const std::string units = get_image_wavelength_units(image);
  const std::string unit_text = units.empty() ? "" : " (" + units + ")";
  if (const gdouble *w = get_image_wavelengths(image, &count))
    std::printf("wavelengths%s: %s\n", unit_text.c_str(), list_text(w, count).c_str());
  else if (!units.empty())
    std::printf("wavelength units: %s\n", units.c_str());
  if (const gdouble *f = get_image_fwhm(image, &count))
    std::printf("fwhm%s: %s\n", unit_text.c_str(), list_text(f, count).c_str());
  if (const guint8 *bbl = get_image_bbl(image, &count)) {
    std::string bad;
    for (guint32 b = 0; b < count; ++b)
      if (bbl[b] == 0) bad += (bad.empty() ? "" : ", ") + std::to_string(b + 1);
    std::printf("bad bands: %s\n", bad.empty() ? "none" : bad.c_str());
  }
  double ignore = 0;
  if (get_image_ignore_value(image, &ignore))
    std::printf("data ignore value: %s\n", decimal(ignore).c_str());
  const guint32 names = get_image_class_names_number(image);
  for (guint32 i = 0; i < names; ++i)
    std::printf("class name %u: %s\n", i, get_image_class_name(image, i));
  if (get_image_colour_table(image, &count)) std::printf("colour table: %u entries\n", count);
}

}  // namespace

int command_info(const PluginRegistry &registry, const Arguments &args) {
  const CommandHelp help = {
      "info", "FILE[:VARIABLE]", "what an image file holds",
      "The format, size (rows, columns, bands), layout and range of an image file; for a\n"
      "label map the classes present, the largest label and the pixels of each; for a MAT\n"
      "file also its variables; for a raster its georeferencing and band metadata."};
  const std::vector<std::string> files = parse_arguments(args, {}, help, 1, 1);
  const std::string &path = files[0];
  std::string file = path, variable;
  split_variable_reference(path, &file, &variable);

  Image image;
  std::string failure, format;
  try {
    image = load_image(registry, path, &format);
  } catch (const std::exception &e) {
    failure = e.what();
  }
  const bool mat = image ? get_image_file_type(image.get()) == MAT : is_mat_file(file);
  if (!image && !mat) throw std::runtime_error(failure);

  std::printf("file: %s\nformat: %s\n", file.c_str(), image ? format.c_str() : "mat");
  if (!variable.empty()) std::printf("variable: %s\n", variable.c_str());
  if (image) describe_image(image.get());
  if (image) describe_metadata(image.get());
  if (mat) {
    std::printf("variables:\n");
    for (const MatVariableInfo &v : mat_variables(file))
      std::printf("  %s: %s %s\n", v.name.c_str(), v.class_text.c_str(), v.size_text.c_str());
  }
  std::fflush(stdout);
  if (!image) throw std::runtime_error(failure);
  return 0;
}

}  // namespace quindor
