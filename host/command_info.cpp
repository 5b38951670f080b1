/*
 * command_info.cpp - `quindor info FILE`: what an image file holds.  The
 * format, the size, the layout and the range of the samples; for a
 * single-band image of whole non-negative numbers with at most 256 distinct
 * values (a ground truth or a label map) the class count and the pixels of
 * every class, for any other image the mean and the count of NaN and
 * infinite samples; for a MAT file
 * every variable with its class and size, since scenes often come as one
 * file holding the cube and its ground truth.  FILE may be "FILE:VARIABLE".
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>

#include "commands.h"
#include "image_files.h"
#include "mat_variables.h"

namespace quindor {

namespace {

// Every real number info prints: whole numbers up to 2^32 in full, others to
// ten significant digits.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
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
  std::printf("width: %u\nheight: %u\nbands: %u\n", get_image_width(image),
              get_image_height(image), get_image_bands(image));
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
  std::printf("minimum: %s\nmaximum: %s\n", any ? number(low).c_str() : "none",
              any ? number(high).c_str() : "none");
  std::map<guint32, size_t> counts;
  if (!count_labels(image, &counts)) {
    std::printf("mean: %s\nnon-finite samples: %zu\n",
                any ? number(sum / double(count - non_finite)).c_str() : "none", non_finite);
    return;
  }
  const guint32 classes = image_classes_number(image);
  std::printf("classes: %u\n", classes);
  for (const auto &[label, pixels] : counts) {
    if (label == 0)
      std::printf("unlabelled: %zu pixel%s\n", pixels, pixels == 1 ? "" : "s");
    else
      std::printf("class %u: %zu pixel%s\n", label, pixels, pixels == 1 ? "" : "s");
  }
  const std::string absent = absent_labels(counts, classes);
  if (!absent.empty()) std::printf("absent classes: %s\n", absent.c_str());
}

}  // namespace

int command_info(const PluginRegistry &registry, const Arguments &args) {
  if (args.size() != 1) throw UsageError("usage: quindor info FILE[:VARIABLE]");
  const std::string &path = args[0];
  std::string file = path, variable;
  split_variable_reference(path, &file, &variable);

  Image image;
  std::string failure;
  try {
    image = load_image(registry, path);
  } catch (const std::exception &e) {
    failure = e.what();
  }
  const bool mat = image ? get_image_file_type(image.get()) == MAT : is_mat_file(file);
  if (!image && !mat) throw std::runtime_error(failure);

  std::printf("file: %s\nformat: %s\n", file.c_str(), mat ? "mat" : "qdr");
  if (!variable.empty()) std::printf("variable: %s\n", variable.c_str());
  if (image) describe_image(image.get());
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
