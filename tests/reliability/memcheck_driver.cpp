/*
 * memcheck_driver.cpp - every path of one plug-in, successful and failing,
 * in one process, for running under valgrind memcheck.
 *
 *   memcheck_driver PLUGIN_DIR PLUGIN
 *
 * A processing plug-in is run through the host's own call path on a tiny
 * scene: with its defaults, with hostile parameter blocks, with two kinds of
 * segmentation, with missing maps and ground truth, with labels out of
 * range, and twice in a row.  A format plug-in saves in both layouts, loads
 * back, and fails on absent, empty, truncated and bit-flipped files and on
 * saves it cannot do.  The driver itself checks only the statuses it can
 * be sure of; memory errors and leaks are valgrind's to report.  Exit
 * status: 0 when every expectation held, 1 otherwise.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/image_files.h"
#include "host/plugin_call.h"
#include "host/plugin_registry.h"

using namespace quindor;

namespace {

int failures = 0;

void expect(bool ok, const std::string &what) {
  if (!ok) {
    std::fprintf(stderr, "memcheck_driver: expectation failed: %s\n", what.c_str());
    ++failures;
  }
}

constexpr guint32 kWidth = 6, kHeight = 5, kBands = 3, kClasses = 3;

Image scene_image(data_type_enum layout) {
  Image image = make_image(kWidth, kHeight, kBands, layout);
  gdouble *samples = get_image_data(image.get());
  for (size_t i = 0; i < size_t(kWidth) * kHeight * kBands; ++i) samples[i] = double((i * 37) % 11);
  char error[CUBEDATA_ERROR_SIZE];
  set_image_data_band(image.get(), 0, error);
  set_image_actual_band(image.get(), 0);
  return image;
}

enum class Segmentation { OneRegion, EveryPixelItsOwn, Hostile };

Workspace scene(bool with_maps, Segmentation kind, guint32 stray_label = 0) {
  Workspace work;
  work.image = scene_image(PV);
  work.ground_truth = make_image(kWidth, kHeight, 1, BV);
  const size_t pixels = size_t(kWidth) * kHeight;
  for (size_t i = 0; i < pixels; ++i)
    get_image_data(work.ground_truth.get())[i] = double(i % (kClasses + 1));
  if (!with_maps) return work;
  work.classification = LabelMap(kWidth, kHeight);
  work.segmentation = LabelMap(kWidth, kHeight);
  for (size_t i = 0; i < pixels; ++i) {
    work.classification.data[i] = guint32(1 + (i / 4) % kClasses);
    work.segmentation.data[i] = kind == Segmentation::OneRegion ? 0
                                : kind == Segmentation::EveryPixelItsOwn
                                    ? guint32(i)
                                    : guint32((i * 7 + 3) % pixels);
  }
  if (kind == Segmentation::Hostile) work.segmentation.data[pixels - 1] = 0xffffffffu;
  if (stray_label) work.classification.data[pixels / 2] = stray_label;
  return work;
}

// Runs the plug-in; a reported failure is an answer, not a fault, here.
bool run(const ProcessingPlugin &plugin, Workspace &work, const std::vector<guchar> *raw_block,
         const std::vector<std::string> &values = {}) {
  std::vector<guchar> block = raw_block ? *raw_block : plugin.parameter_block(values);
  ensure_output_folder();
  guint32 *classification = work.classification.data, *segmentation = work.segmentation.data;
  work.classification.data = work.segmentation.data = nullptr;
  int fail = -1;
  const guint32 result =
      plugin.run(work.image.get(), nullptr, work.ground_truth.get(), &classification, &segmentation,
                 block.empty() ? nullptr : block.data(), &fail);
  expect(result == 0, plugin.id + ": run returns 0");
  expect(fail == 0 || fail == 1, plugin.id + ": *fail is 0 or 1");
  const size_t w = get_image_width(work.image.get()), h = get_image_height(work.image.get());
  work.classification.data = classification;
  work.classification.width = classification ? w : 0;
  work.classification.height = classification ? h : 0;
  work.segmentation.data = segmentation;
  work.segmentation.width = segmentation ? w : 0;
  work.segmentation.height = segmentation ? h : 0;
  // Read every label the host now owns, so a short block shows as an error.
  volatile guint32 sink = 0;
  for (const LabelMap *map : {&work.classification, &work.segmentation})
    for (size_t i = 0; map->data && i < map->size(); ++i) sink = sink + map->data[i];
  return fail == 0;
}

void processing_cases(const ProcessingPlugin &plugin) {
  const size_t block_size = plugin.tamano_total_param();
  {
    Workspace work = scene(true, Segmentation::OneRegion);
    expect(run(plugin, work, nullptr), plugin.id + ": defaults on a complete scene succeed");
    run(plugin, work, nullptr);  // again on what the first run left
  }
  {
    Workspace work = scene(true, Segmentation::EveryPixelItsOwn);
    expect(run(plugin, work, nullptr), plugin.id + ": one region per pixel succeeds");
  }
  {
    Workspace work = scene(true, Segmentation::Hostile);
    run(plugin, work, nullptr);
  }
  // Fields with no NUL, signs, huge numbers and letters.
  for (const char *pattern : {"9999", "-1-1", "+0x7", "abcd", "    "}) {
    std::vector<guchar> block(block_size);
    for (size_t i = 0; i < block_size; ++i) block[i] = guchar(pattern[i % 4]);
    Workspace work = scene(true, Segmentation::OneRegion);
    run(plugin, work, &block);
  }
  {
    Workspace work = scene(false, Segmentation::OneRegion);  // null maps
    run(plugin, work, nullptr);
  }
  {
    Workspace work = scene(true, Segmentation::OneRegion, 0xffffffffu);  // label out of range
    run(plugin, work, nullptr);
  }
  {
    Workspace work = scene(true, Segmentation::OneRegion);
    work.ground_truth.reset();  // no ground truth
    run(plugin, work, nullptr);
  }
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_all(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

guint8 save(const FormatPlugin &format, const std::string &path, image_struct *image, char *error) {
  return format.save_int ? format.save_int(path.c_str(), image, error, FALSE)
                         : format.save(path.c_str(), image, error);
}

guint8 load(const FormatPlugin &format, const std::string &path) {
  Image image(new_image());
  set_image_path(image.get(), path.c_str());
  set_image_name(image.get(), "cube");
  char error[256] = "";
  format.is_valid(path.c_str());
  return format.load(image.get(), error);
}

void format_cases(const FormatPlugin &format) {
  // gdal writes by extension; GeoTIFF is its single-file format.
  const std::string ext = format.id == "gdal" ? "tif" : format.id;
  const std::string good = "good." + ext;
  char error[256] = "";
  for (data_type_enum layout : {PV, BV}) {
    Image image = scene_image(layout);
    expect(save(format, good, image.get(), error) == 0, format.id + ": save succeeds");
    expect(load(format, good) == 0, format.id + ": a saved file loads");
  }
  {
    Image one = make_image(1, 1, 1, BV);  // single band: the 2-D path of some formats
    expect(save(format, "one." + ext, one.get(), error) == 0, format.id + ": 1x1x1 saves");
    expect(load(format, "one." + ext) == 0, format.id + ": 1x1x1 loads");
  }
  const std::string bytes = read_all(good);
  write_all("empty", "");
  write_all("truncated", bytes.substr(0, bytes.size() / 2));
  write_all("header_only", bytes.substr(0, 20));
  std::string flipped = bytes;
  for (size_t i = 3; i < flipped.size(); i += 5) flipped[i] = char(flipped[i] ^ 0x5a);
  write_all("flipped", flipped);
  for (const char *bad : {"absent", "empty", "truncated", "header_only"})
    expect(load(format, bad) == 1, format.id + ": loading " + bad + " fails");
  load(format, "flipped");  // may or may not load; must not fault or leak

  Image no_samples(new_image());
  set_image_width(no_samples.get(), 2);
  set_image_height(no_samples.get(), 2);
  set_image_bands(no_samples.get(), 2);
  expect(save(format, "nosamples." + ext, no_samples.get(), error) == 1,
         format.id + ": saving a record without samples fails");
  Image image = scene_image(BV);
  expect(save(format, "no/such/folder/x." + ext, image.get(), error) == 1,
         format.id + ": saving into a missing folder fails");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: memcheck_driver PLUGIN_DIR PLUGIN\n");
    return 2;
  }
  int status = 0;
  char scratch[] = "/tmp/quindor-memcheck-XXXXXX";
  try {
    const PluginRegistry registry(argv[1]);  // before leaving the caller's folder
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) return 2;
    const std::string wanted = argv[2];
    bool found = false;
    if (const ProcessingPlugin *plugin = registry.find_processing(wanted)) {
      processing_cases(*plugin);
      found = true;
    }
    for (const FormatPlugin &format : registry.formats())
      if (format.path.size() >= wanted.size() + 3 &&
          format.path.compare(format.path.size() - wanted.size() - 3, wanted.size() + 3,
                              wanted + ".so") == 0) {
        format_cases(format);
        found = true;
      }
    expect(found, "plug-in " + wanted + " is in " + argv[1]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "memcheck_driver: %s\n", e.what());
    status = 1;
  }
  std::fflush(stdout);
  const std::string cleanup = std::string("rm -rf '") + scratch + "'";
  if (std::system(cleanup.c_str()) != 0) status = 1;
  return failures || status ? 1 : 0;
}
