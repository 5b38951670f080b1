// Every processing plug-in run at 1, 2, 3, all and more threads than can be
// started (INT_MAX) gives the same bytes: the image (samples, bands,
// layout), both maps and the inspection images; and the host's OpenMP
// settings hold after each run.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/workflow/noise_estimate.h"
#include "host/workflow/svm_classifier.h"
#include "tests/support/test_support.h"

namespace {

using quindor::test::PluginLibrary;

// Neither side is a multiple of 2, 3 or 4, so rows or columns shared among 2 or 3 threads come out
// uneven. The 4 x 4 blocks are cut too: 73 = 18 * 4 + 1 and 61 = 15 * 4 + 1, so the last block
// column is one pixel wide and the last block row one pixel high.
constexpr guint32 kWidth = 73, kHeight = 61, kBands = 15, kClasses = 5;
constexpr size_t kPixels = size_t(kWidth) * kHeight;

struct Outcome {
  std::vector<double> samples;
  guint32 bands = 0;
  data_type_enum layout = PV;
  std::vector<guint32> classification, segmentation;
  std::string gradient_picture, vote_picture;
  // Starts outside the 0 or 1 a run reports, so a run that never writes it cannot pass for a
  // success.
  int fail = -1;
};

// The samples are compared as bytes, not as doubles: 0.0 and -0.0 count as different, and a NaN
// equals the same NaN. The size test stands before memcmp because it bounds the bytes read from b.
bool operator==(const Outcome &a, const Outcome &b) {
  return a.bands == b.bands && a.layout == b.layout && a.fail == b.fail &&
         a.samples.size() == b.samples.size() &&
         std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(double)) == 0 &&
         a.classification == b.classification && a.segmentation == b.segmentation &&
         a.gradient_picture == b.gradient_picture && a.vote_picture == b.vote_picture;
}

// A pixel-interleaved cube of smooth fields plus noise, a classification
// map, blocks of 4 x 4 pixels as segmentation roots (row- or column-major)
// and a ground truth with every class.
struct Scene {
  std::vector<double> cube;
  std::vector<guint32> classes, rows_roots, column_roots;
  std::vector<double> truth;
  // The fixed seed makes each Scene identical, which lets run_at build its own for every run.
  // Adding, dropping or reordering a draw from rng shifts all the values after it.
  Scene() : cube(kPixels * kBands), classes(kPixels), rows_roots(kPixels), column_roots(kPixels),
            truth(kPixels) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 0.4);
    for (guint32 y = 0; y < kHeight; ++y)
      for (guint32 x = 0; x < kWidth; ++x) {
        const size_t p = size_t(y) * kWidth + x;
        // Tiles of 9 x 7 pixels take the fields 0..4 in turn. Pixel x = 20, y = 15 lies in tile
        // column 2 and tile row 2, so its field is (2 + 3 * 2) % 5 = 3.
        const int field = int(x / 9 + 3 * (y / 7)) % int(kClasses);
        for (guint32 b = 0; b < kBands; ++b)
          cube[p * kBands + b] = 10.0 + 4.0 * std::sin(0.4 * b * (field + 1)) + noise(rng);
        // About one pixel in seven is moved on to the next class, so the votes have stray labels
        // to work on. The modulo wraps before 1 is added, which keeps labels in 1..5: field 4
        // gives 5 % 5 + 1 = 1, or 2 when moved.
        classes[p] = guint32(field + 1 + (rng() % 7 == 0 ? 1 : 0)) % kClasses + 1;
        truth[p] = double(p % 3 == 0 ? 0 : field + 1);
        // Integer division drops to the block's top left pixel. Pixel x = 10, y = 6 gets rx = 8,
        // ry = 4 and the root index 4 * 73 + 8 = 300.
        const guint32 rx = x / 4 * 4, ry = y / 4 * 4;
        rows_roots[p] = ry * kWidth + rx;
      }
    // Column-major: position x * height + y holds the root's column-major index.
    for (guint32 x = 0; x < kWidth; ++x)
      for (guint32 y = 0; y < kHeight; ++y)
        column_roots[size_t(x) * kHeight + y] = (x / 4 * 4) * kHeight + y / 4 * 4;
  }
};

// A missing picture reads as an empty string, so plug-ins that write none still compare equal.
// That equality alone would not notice a picture that is never written, hence the separate checks
// at the end of the first test.
std::string read_or_empty(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? quindor::test::read_file(path) : std::string();
}

// The block comes from malloc because run receives the address of the pointer and may put another
// heap block there; run_at releases whatever it finds with free.
guint32 *copy_map(const std::vector<guint32> &map) {
  guint32 *block = static_cast<guint32 *>(std::malloc(map.size() * sizeof(guint32)));
  std::memcpy(block, map.data(), map.size() * sizeof(guint32));
  return block;
}

Outcome run_at(const char *plugin, int threads, const std::vector<std::string> &values) {
  const Scene scene;
  quindor::test::TempDir dir(true);
  mkdir("plugins", 0777);
  mkdir("plugins/output", 0777);
  PluginLibrary lib(plugin);
  // The fields lie one after another without gaps, so the widths that parametros returns must add
  // up to no more than this size.
  std::vector<guchar> block(lib.fn<tamano_total_param_fn>("tamano_total_param")(), 0);
  size_t offset = 0;
  const guint32 count = lib.fn<num_param_fn>("num_param")();
  for (guint32 i = 0; i < count; ++i) {
    const guint32 width = lib.fn<parametros_fn>("parametros")(guint8(i));
    lib.fn<parametro_data_fn>("parametro_data")(guint8(i), block.data() + offset);
    // Parameters beyond the end of values keep the default that parametro_data wrote. A given
    // value first clears its field, so no tail of a longer default survives, and is cut to the
    // field's width.
    if (i < values.size()) {
      std::memset(block.data() + offset, 0, width);
      std::memcpy(block.data() + offset, values[i].data(), std::min<size_t>(width, values[i].size()));
    }
    offset += width;
  }
  quindor::Image image = quindor::test::image_with(kWidth, kHeight, kBands, PV, scene.cube);
  quindor::Image truth = quindor::test::image_with(kWidth, kHeight, 1, BV, scene.truth);
  guint32 *classification = copy_map(scene.classes);
  // rqsvote is handed its segmentation in column-major order, the other plug-ins in row-major
  // order.
  const bool column_major = std::strcmp(plugin, "rqsvote") == 0;
  guint32 *segmentation = copy_map(column_major ? scene.column_roots : scene.rows_roots);

  omp_set_num_threads(threads);
  // Read after the caller and the line above have made their settings and before the run, so the
  // checks below compare against what the plug-in actually found.
  const int dynamic = omp_get_dynamic(), levels = omp_get_max_active_levels();
  Outcome outcome;
  {
    // The inner scope ends the capture before the checks, because gtest reports failures on
    // standard output.
    quindor::test::StdoutCapture quiet;
    lib.fn<run_fn>("run")(image.get(), nullptr, truth.get(), &classification, &segmentation,
                          block.data(), &outcome.fail);
  }
  EXPECT_EQ(omp_get_max_threads(), threads) << plugin;
  EXPECT_EQ(omp_get_dynamic(), dynamic) << plugin;
  EXPECT_EQ(omp_get_max_active_levels(), levels) << plugin;

  outcome.samples = quindor::test::samples_of(image.get());
  outcome.bands = get_image_bands(image.get());
  outcome.layout = get_image_data_type(image.get());
  // Read through the pointers as they stand after the run, which may no longer be the blocks made
  // above. Either way they must hold kPixels labels.
  outcome.classification.assign(classification, classification + kPixels);
  outcome.segmentation.assign(segmentation, segmentation + kPixels);
  outcome.gradient_picture = read_or_empty("plugins/output/watershed.pgm");
  outcome.vote_picture = read_or_empty("plugins/output/majorityVote.pgm");
  std::free(classification);
  std::free(segmentation);
  return outcome;
}

TEST(ThreadCounts, EveryProcessingPluginGivesTheSameBytes) {
  struct Case {
    const char *plugin;
    std::vector<std::string> values;
  } cases[] = {
      {"pcaprofile", {"4", "3", ""}},
      {"pcaprofile", {"15", "7", "2;30;7"}},
      {"denoising", {"2", "1"}},
      {"watershed", {}},
      {"rqsvote", {}},
      {"shedvote", {}},
      {"smoothing", {}},
  };
  const int all = omp_get_max_threads();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plugin);
    const Outcome single = run_at(c.plugin, 1, c.values);
    EXPECT_EQ(single.fail, 0);
    // INT_MAX: more threads than can be started, so the team is what can be.
    for (int threads : {2, 3, all, INT_MAX}) {
      // Dynamic teams as well: a team smaller than asked for changes nothing.
      omp_set_dynamic(threads == 3);
      EXPECT_TRUE(run_at(c.plugin, threads, c.values) == single) << threads << " threads";
      omp_set_dynamic(0);
    }
    omp_set_num_threads(all);
  }
  // The watershed really wrote its picture, and the votes theirs.
  EXPECT_FALSE(run_at("watershed", 2, {}).gradient_picture.empty());
  EXPECT_FALSE(run_at("shedvote", 2, {}).vote_picture.empty());
  omp_set_num_threads(all);
}

// The host's own threaded passes: the noise estimate (bands on threads) and
// the classifier (features standardised and pixels predicted on threads).
TEST(ThreadCounts, HostNoiseEstimateAndClassifierGiveTheSameResults) {
  const Scene scene;
  quindor::Image cube = quindor::test::image_with(kWidth, kHeight, kBands, PV, scene.cube);
  std::vector<uint32_t> truth(kPixels);
  std::vector<size_t> train;
  for (size_t p = 0; p < kPixels; ++p) {
    truth[p] = uint32_t(scene.truth[p]);
    if (truth[p] != 0 && p % 11 == 0) train.push_back(p);
  }
  const int all = omp_get_max_threads();
  double first_noise = 0;
  std::vector<uint32_t> first_map;
  for (int threads : {1, 2, 3, all, INT_MAX}) {
    omp_set_num_threads(threads);
    const double noise = quindor::estimate_noise(cube.get());
    std::vector<uint32_t> map(kPixels, 0);
    quindor::classify_pixels(cube.get(), truth.data(), train, quindor::SvmSettings(), map.data());
    if (threads == 1) {
      first_noise = noise;
      first_map = map;
      EXPECT_GT(noise, 0.0);
      continue;
    }
    EXPECT_EQ(std::memcmp(&noise, &first_noise, sizeof noise), 0) << threads;
    EXPECT_EQ(map, first_map) << threads;
  }
  omp_set_num_threads(all);
}

// MAT files: the reorder to and from column-major pages runs on threads;
// the file and the image read back are the same at any thread count, and the
// same whether the image was saved pixel-interleaved or band-sequential.
TEST(ThreadCounts, MatSaveAndLoadGiveTheSameBytes) {
  const Scene scene;
  std::vector<double> by_band(scene.cube.size());
  for (size_t p = 0; p < kPixels; ++p)
    for (size_t b = 0; b < kBands; ++b) by_band[b * kPixels + p] = scene.cube[p * kBands + b];
  quindor::test::TempDir dir;
  quindor::PluginRegistry registry(quindor::test::plugin_dir());
  const int all = omp_get_max_threads();
  std::string first_file;
  std::vector<double> first_samples;
  for (int threads : {1, 2, 3, all, INT_MAX}) {
    omp_set_num_threads(threads);
    for (data_type_enum layout : {PV, BV}) {
      quindor::Image cube = quindor::test::image_with(kWidth, kHeight, kBands, layout,
                                                      layout == PV ? scene.cube : by_band);
      const std::string path = dir.file("cube.mat");
      quindor::save_image(registry, path, cube.get());
      // The 128-byte header carries the time of writing; the data follow it.
      const std::string file = quindor::test::read_file(path).substr(128);
      quindor::Image back = quindor::load_image(registry, path);
      const std::vector<double> samples = quindor::test::samples_of(back.get());
      if (first_file.empty()) {
        first_file = file;
        first_samples = samples;
        ASSERT_EQ(get_image_data_type(back.get()), BV);
        EXPECT_EQ(samples, by_band);
        continue;
      }
      EXPECT_EQ(file, first_file) << threads;
      EXPECT_EQ(samples, first_samples) << threads;
    }
  }
  omp_set_num_threads(all);
}

}  // namespace
