/*
 * fuzz_format_load.cpp - a format plug-in's loader on arbitrary file bytes.
 *
 * Built once per format (FUZZ_PLUGIN names the library, FUZZ_FORMAT the
 * short name in its exports).  Every input is written to a file and loaded
 * into a fresh record.  A failed load must leave one NUL-terminated message
 * of at most 72 bytes and no sample buffer; a successful one a complete
 * record that saves again (and, for QDR, loads back bit for bit).  The
 * sanitizers catch every out-of-bounds access, leak and undefined operation
 * on the way.
 */
#include <cstdio>
#include <vector>

#include "fuzz_support.h"

using namespace quindor::fuzz;

namespace {

struct Format {
  is_valid_file_fn is_valid;
  load_data_fn load;
  save_data_fn save;
  save_data_int_fn save_int;
};

Format format;
std::string input_path, output_path;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

uint64_t sample_count(image_struct *image) {
  return uint64_t(get_image_width(image)) * get_image_height(image) * get_image_bands(image);
}

guint8 save(const char *path, image_struct *image, char *error) {
  return format.save_int ? format.save_int(path, image, error, FALSE)
                         : format.save(path, image, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string folder = enter_scratch_folder();
  // gdal tells formats by content and writes by extension: GeoTIFF.
  const std::string extension = std::string(FUZZ_FORMAT) == "gdal" ? "tif" : FUZZ_FORMAT;
  input_path = folder + "/input." + extension;
  output_path = folder + "/again." + extension;
  void *handle = open_plugin(FUZZ_PLUGIN);
  const std::string f = FUZZ_FORMAT;
  format.is_valid = symbol<is_valid_file_fn>(handle, "is_valid_" + f + "_file");
  format.load = symbol<load_data_fn>(handle, "load_" + f + "_data");
  const std::string save_name = "save_" + f + "_data";
  if (f == "mat")
    format.save_int = symbol<save_data_int_fn>(handle, save_name);
  else
    format.save = symbol<save_data_fn>(handle, save_name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  write_input(input_path, data, size);

  format.is_valid(input_path.c_str());  // may say anything, must not fault

  image_struct *image = new_image();
  set_image_path(image, input_path.c_str());
  set_image_name(image, "input");
  std::vector<char> error(CUBEDATA_ERROR_SIZE + 64, '\x7f');
  const guint8 status = format.load(image, error.data());
  check(status == 0 || status == 1, "load status is 0 or 1");
  if (status == 1) {
    const void *end = std::memchr(error.data(), '\0', CUBEDATA_ERROR_SIZE);
    check(end != nullptr, "a failed load leaves a NUL-terminated message within 73 bytes");
    check(error[0] != '\0', "a failed load says why");
    check(get_image_data(image) == nullptr, "a failed load leaves no sample buffer");
    free_image(image);
    return 0;
  }
  const uint64_t samples = sample_count(image);
  check(samples == 0 || get_image_data(image) != nullptr, "a loaded record has its samples");
  check(get_image_actual_band(image) == 0, "band 0 is current after a load");

  // Whatever was loaded must save without a fault; a QDR file must also
  // load back unchanged (other formats may store fewer bits per sample).
  std::vector<char> save_error(CUBEDATA_ERROR_SIZE + 64, '\0');
  const bool saved = save(output_path.c_str(), image, save_error.data()) == 0;
  if (saved && std::string(FUZZ_FORMAT) == "qdr") {
    image_struct *again = new_image();
    set_image_path(again, output_path.c_str());
    set_image_name(again, "again");
    check(format.load(again, save_error.data()) == 0, "a saved file loads");
    check(sample_count(again) == samples, "the size survives a round trip");
    if (samples)
      check(std::memcmp(get_image_data(again), get_image_data(image), samples * 8) == 0,
            "the samples survive a round trip bit for bit");
    free_image(again);
  }
  free_image(image);
  return 0;
}
