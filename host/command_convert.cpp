/*
 * command_convert.cpp - `quindor convert IN OUT [--int]`: an image from one
 * file format into another, the output's format chosen by its extension
 * (.qdr, .mat, and through gdal .tif, .img, .hdr); the georeferencing and
 * band metadata travel in the record to the formats that hold them; --int
 * asks the MAT writer for the integer class.  IN may be
 * "FILE:VARIABLE".  The output never names the input, and it is written
 * atomically by the format plug-in, so a failure leaves any file as it was.
 */
#include <cstdio>

#include "commands.h"
#include "image_files.h"
#include "options.h"

namespace quindor {

int command_convert(const PluginRegistry &registry, const Arguments &args) {
  constexpr const char kUsage[] =
      "usage: quindor convert IN OUT [--int]\n"
      "Writes the image IN in the format of OUT's extension (.qdr, .mat); --int asks the\n"
      "MAT writer for the integer class.\n";
  bool data_int = false;
  const std::vector<std::string> files = parse_arguments(
      args, {{"--int", "", [&](const std::string &) { data_int = true; }}}, kUsage, 2, 2);
  const std::string &in = files[0], &out = files[1];
  if (same_file(in, out)) throw UsageError("refusing to write " + out + " over the input");
  Image image = load_image(registry, in);
  save_image(registry, out, image.get(), data_int);
  std::printf("%s -> %s: %u x %u x %u\n", in.c_str(), out.c_str(), get_image_width(image.get()),
              get_image_height(image.get()), get_image_bands(image.get()));
  return 0;
}

}  // namespace quindor
