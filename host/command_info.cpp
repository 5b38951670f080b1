/*
 * command_info.cpp - `quindor info FILE`: what an image file holds.  The
 * format, the size, the layout and the range of the samples; for a
 * single-band image of whole non-negative numbers (a ground truth or a
 * label map) the class count and the pixels of every class; for a MAT file
 * every variable with its class and size, since scenes often come as one
 * file holding the cube and its ground truth.  FILE may be "FILE:VARIABLE".
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>

#include "commands.h"
#include "image_files.h"
#include "mat_variables.h"
#include "options.h"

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

// Labels 0..C with their pixel counts, or false when some sample is no label.
bool count_labels(image_struct *image, std::map<guint32, size_t> *counts) {
  if (get_image_bands(image) != 1) return false;
  const size_t pixels = size_t(get_image_width(image)) * get_image_height(image);
  const gdouble *samples = get_image_data(image);
  for (size_t i = 0; i < pixels; ++i) {
    const double v = samples[i];
    if (!(v >= 0 && v <= 4294967295.0) || v != std::floor(v)) return false;
    ++(*counts)[guint32(v)];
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
  double high = 0, low = 0;
  image_max_min(image, &high, &low);
  std::printf("minimum: %s\nmaximum: %s\n", exact(low).c_str(), exact(high).c_str());
  std::map<guint32, size_t> counts;
  if (!count_labels(image, &counts)) return;
  const guint32 classes = image_classes_number(image);
  std::printf("classes: %u\n", classes);
  for (const auto &[label, count] : counts) {
    if (label == 0)
      std::printf("unlabelled: %zu pixel%s\n", count, count == 1 ? "" : "s");
    else
      std::printf("class %u: %zu pixel%s\n", label, count, count == 1 ? "" : "s");
  }
  const std::string absent = absent_labels(counts, classes);
  if (!absent.empty()) std::printf("absent classes: %s\n", absent.c_str());
}

}  // namespace

int command_info(const PluginRegistry &registry, const Arguments &args) {
  constexpr const char kUsage[] =
      "usage: quindor info FILE[:VARIABLE]\n"
      "The format, size, layout and range of an image file; for a label map its classes;\n"
      "for a MAT file also its variables.\n";
  const std::vector<std::string> files = parse_arguments(args, {}, kUsage, 1, 1);
  const std::string &path = files[0];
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
