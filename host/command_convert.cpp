/*
 * command_convert.cpp - `quindor convert IN OUT [--int [--round]]`: an
 * image from one file format into another, the output's format chosen by
 * its extension (.qdr, .mat, and through gdal .tif, .img, .hdr); the
 * georeferencing and band metadata travel in the record to the formats that
 * hold them; --int asks the MAT writer for the integer class (GeoTIFF and
 * ENVI store whole samples as the smallest integer type anyway).  Integers
 * cannot hold fractions, and the writer would store zeros for them, so
 * --int is refused on samples that are not whole 32-bit numbers unless
 * --round rounds them (half away from zero) first.  IN may be
 * "FILE:VARIABLE".  The output never names the input, and it is written
 * atomically by the format plug-in, so a failure leaves any file as it was.
 */
#include <cmath>
#include <cstdio>

#include "host/commands.h"
#include "host/image_files.h"
#include "host/mat_variables.h"
#include "mat_writer.h"
#include "host/options.h"

namespace quindor {

namespace {

// A MAT output's variable: the input's own, when it was one, else what it
// holds.
std::string variable_name(const std::string &in, const std::string &format, image_struct *image) {
  std::string file, variable;
  if (split_variable_reference(in, &file, &variable)) return variable;
  if (format == "mat") {
    const std::vector<MatVariableInfo> variables = mat_variables(in);
    if (!variables.empty() && mat::is_variable_name(variables[0].name)) return variables[0].name;
  }
  return get_image_bands(image) == 1 ? "map" : "cube";
}

}  // namespace

int command_convert(const PluginRegistry &registry, const Arguments &args) {
  const CommandHelp help = {
      "convert", "IN OUT", "an image into another format, by OUT's extension",
      "Writes the image IN in the format of OUT's extension (.qdr, .mat, .tif for\n"
      "GeoTIFF, .img or .hdr for ENVI), keeping georeferencing and band metadata where\n"
      "the format holds them.  A MAT file's variable keeps the name it had in a MAT\n"
      "input, else is \"cube\" (\"map\" for one band); OUT.mat:NAME names it."};
  bool data_int = false, round = false;
  const std::vector<std::string> files = parse_arguments(
      args,
      {{"--int", "", [&](const std::string &) { data_int = true; },
        "store integers: the int32 class in MAT, the smallest integer type that holds the "
        "samples in GeoTIFF and ENVI (QDR holds doubles); samples with fractions are refused"},
       {"--round", "", [&](const std::string &) { round = true; },
        "with --int: round fractions first (half away from zero)"}},
      help, 2, 2);
  if (round && !data_int) throw UsageError("--round goes with --int");
  const std::string &in = files[0], &out = files[1];
  if (same_file(in, out)) throw UsageError("refusing to write " + out + " over the input");
  std::string format;
  Image image = load_image(registry, in, &format);
  if (data_int) {
    gdouble *samples = get_image_data(image.get());
    const size_t count = size_t(get_image_width(image.get())) * get_image_height(image.get()) *
                         get_image_bands(image.get());
    size_t fractions = 0, beyond = 0;
    for (size_t i = 0; samples && i < count; ++i) {
      const double v = round ? std::round(samples[i]) : samples[i];
      if (!(v >= -2147483648.0 && v <= 2147483647.0)) ++beyond;  // NaN included
      else if (v != std::floor(v)) ++fractions;
      else samples[i] = v + 0.0;  // -0.0 (a rounded -0.3) is 0 in an integer type
    }
    if (beyond)
      throw std::runtime_error("--int: " + std::to_string(beyond) + " of " +
                               std::to_string(count) +
                               " samples are NaN, infinite or beyond the 32-bit integers");
    if (fractions)
      throw std::runtime_error("--int: " + std::to_string(fractions) + " of " +
                               std::to_string(count) +
                               " samples are not whole numbers; --round rounds them");
  }
  save_image(registry, out, image.get(), data_int, variable_name(in, format, image.get()));
  std::printf("%s -> %s: %s\n", in.c_str(), out.c_str(),
              size_text(get_image_height(image.get()), get_image_width(image.get()),
                        get_image_bands(image.get()))
                  .c_str());
  return 0;
}

}  // namespace quindor
