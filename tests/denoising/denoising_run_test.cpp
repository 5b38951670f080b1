/*
 * denoising_run_test.cpp - the Denoising plug-in as the host sees it: its
 * descriptive values and texts, the console, the stage limit and padding
 * rules against the plain transform, the layout and the classification map
 * after a run, the failures that leave everything as it was, and a run
 * through the quindor program on a QDR file.
 */
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/image_files.h"
#include "host/plugin_registry.h"
#include "reference_dwt.h"
#include "tests/support/test_support.h"

namespace {

using namespace quindor::test;
using quindor::Image;

const char kBanner[] =
    "####################################### \n"
    "###           DENOISING             ### \n"
    "####################################### \n";

// The middle dot is written as its two UTF-8 bytes, and both count towards the 595 that
// DescribesItself expects from strlen.
const char kHelp[] =
    "The propouse is removing the noise introduced by \n"
    "sensor or by atmospheric phenomena avoiding \n"
    "removing entire bands of data.\n"
    "\n"
    "Parameters:\n"
    "  \n"
    "    \xc2\xb7 Number of stages: Number of times the wavelet is \n"
    "                   applied. This value is limited to\n"
    "                   log10(minDimension)/log10(2), \n"
    "                   where 'minDimension' is the\n"
    "                   minimum value between the\n"
    "                   height and the width of the image.\n"
    "                   The default value is 2.\n"
    "    \xc2\xb7 Threshold: Value used in the soft-threshold\n"
    "                   function. The default value is 1.\n";

// Runs `body` in a forked child whose address space is what it holds plus
// `room` bytes; the child's exit status is body's result (-1 when it died).
int with_address_space_room(size_t room, const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    size_t pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + room;
    const rlimit as = {limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &as) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The seed fixes the content, so a failing case can be repeated. The values carry no layout of
// their own; the caller decides whether they are read as BV or PV.
std::vector<double> random_cube(size_t count, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> value(0.0, 80.0);
  std::vector<double> cube(count);
  for (double &v : cube) v = value(engine);
  return cube;
}

// The chunk size is an integer division: 5 bands give 2 with 2 threads and 0 with 8. The result
// matches a run only while the OpenMP thread maximum is the one the run saw.
std::string config_lines(int bands) {
  const int threads = omp_get_max_threads();
  return "(CONFIG) OMP_NUM_THREADS : " + std::to_string(threads) +
         "\n(CONFIG) OMP_CHUNK_SIZE  : " + std::to_string(bands / threads) + "\n";
}

// Holds the loaded plug-in and the in-out arguments of its entry point. The map is owned here but
// may be replaced by a run, so it must come from malloc and any older pointer to it may be stale
// afterwards.
class DenoisingRun : public ::testing::Test {
 protected:
  // Must stay ahead of run_entry: members are initialised in declaration order, and run_entry is
  // looked up in this library.
  PluginLibrary plugin{"denoising"};
  run_fn run_entry = plugin.fn<run_fn>("run");
  guint32 *map = nullptr;
  // Starts at neither 0 nor 1, so the tests that expect one of those also prove that the run wrote
  // the flag.
  int fail = -1;

  ~DenoisingRun() override { std::free(map); }

  // Runs with the two fields (each copied without a NUL when it fills its
  // four bytes) and returns what was printed.
  std::string run(image_struct *image, const std::string &stages = "2",
                  const std::string &threshold = "1") {
    // The zeroed block ends shorter texts with a NUL. A four-character one such as "1000" is
    // followed directly by the threshold's first byte, so a reader has to stop at the field width.
    guchar block[8] = {};
    std::memcpy(block, stages.data(), std::min<size_t>(stages.size(), 4));
    std::memcpy(block + 4, threshold.data(), std::min<size_t>(threshold.size(), 4));
    StdoutCapture capture;
    // The entry point returns 0 even for the runs that fail; success or failure is told by the
    // fail flag, which each test checks itself.
    EXPECT_EQ(run_entry(image, nullptr, nullptr, &map, nullptr, block, &fail), 0u);
    return capture.finish();
  }

  // Frees the previous map, so pointers from an earlier call are dead. The label is chosen by the
  // test to tell an untouched map from one the run has reset to 0.
  guint32 *filled_map(size_t pixels, guint32 label) {
    std::free(map);  // the map the previous run handed back
    map = static_cast<guint32 *>(std::malloc(pixels * sizeof(guint32)));
    for (size_t i = 0; i < pixels; ++i) map[i] = label;
    return map;
  }
};

TEST_F(DenoisingRun, DescribesItself) {
  EXPECT_EQ(plugin.fn<ambito_fn>("ambito")(), 2u);
  EXPECT_EQ(plugin.fn<num_param_fn>("num_param")(), 2u);
  EXPECT_EQ(plugin.fn<tamano_total_param_fn>("tamano_total_param")(), 8u);
  const auto widths = plugin.fn<parametros_fn>("parametros");
  EXPECT_EQ(widths(0), 4u);
  EXPECT_EQ(widths(1), 4u);
  EXPECT_EQ(widths(2), 0u);
  EXPECT_EQ(widths(255), 0u);
  const auto defaults = plugin.fn<parametro_data_fn>("parametro_data");
  // Non-zero filler shows that the default is written over the full field, padding NULs included.
  // The explicit length 4 in the comparisons keeps those NULs, which a plain C string would drop.
  guchar field[4] = {9, 9, 9, 9};
  EXPECT_EQ(defaults(0, field), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 4), std::string("2\0\0\0", 4));
  EXPECT_EQ(defaults(1, field), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 4), std::string("1\0\0\0", 4));
  // Filled again so that an index past the last parameter can be seen to return 1 and leave the
  // buffer alone.
  std::memset(field, 9, 4);
  EXPECT_EQ(defaults(2, field), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 4), std::string(4, '\x09'));

  EXPECT_EQ(plugin.text("plugin_name"), "Denoising");
  EXPECT_EQ(plugin.text("plugin_version"), "1.0");
  EXPECT_FALSE(plugin.text("plugin_author").empty());
  EXPECT_EQ(plugin.text("plugin_description"), kHelp);
  EXPECT_EQ(std::strlen(kHelp), 595u);
}

// Compares the entire output, so one extra line printed by a successful run fails the test.
TEST_F(DenoisingRun, PrintsTheBannerAndTheConfigurationOnly) {
  Image image = image_with(8, 8, 5, BV, random_cube(8 * 8 * 5, 1));
  EXPECT_EQ(run(image.get()), std::string(kBanner) + config_lines(5));
  EXPECT_EQ(fail, 0);
}

// One run and the stage count it should end up with after limiting; that count, not the text, is
// handed to the reference transform.
struct StageCase {
  guint32 cols, rows, bands;
  std::string stages, threshold;
  int expected_stages;
};

// The limit is the whole part of log2 of the smaller side, but at least one stage runs: 40 x 24
// allows 4, so "1000" becomes 4. Sides are padded to a multiple of 2^stages: with 6 stages 70 rows
// grow to 128, while 64 columns stay. Text without a number gives one stage, not the default 2.
TEST_F(DenoisingRun, LimitsTheStagesPadsAndCropsAsThePlainRunDoes) {
  const StageCase cases[] = {
      {100, 60, 2, "2", "1", 2},     // already multiples of 4
      {101, 61, 2, "2", "1", 2},     // padded to 104 x 64 and cropped back
      {64, 70, 1, "9", "1", 6},      // limited by the 64-pixel side, padded to 64 x 128
      {20, 12, 1, "0", "1", 1},      {20, 12, 1, "-3", "1", 1},
      {20, 12, 1, "abc", "1", 1},    {8, 1, 2, "2", "1", 1},  // one row: limit 0, one stage
      {1, 9, 1, "3", "1", 1},        {1, 1, 2, "2", "1", 1},        {40, 24, 1, "1000", "1", 4},  // no NUL, limit 4
      {33, 17, 3, "3", "2.5", 3},    {16, 16, 1, "4", "7.9", 4},
      {30, 18, 1, "2", "abc", 2},    {30, 18, 1, "2", "-1", 2},  // no shrinkage
      {30, 18, 1, "2", "0.3", 2},
  };
  uint64_t seed = 10;
  for (const StageCase &c : cases) {
    const size_t pixels = size_t(c.cols) * c.rows;
    const auto in = random_cube(pixels * c.bands, seed++);
    Image image = image_with(c.cols, c.rows, c.bands, BV, in);
    filled_map(pixels, 7);
    run(image.get(), c.stages, c.threshold);
    EXPECT_EQ(fail, 0);
    // Narrowed to float before the reference sees it: 0.3 as a float differs from 0.3 as a double,
    // and the results are compared bit for bit. "abc" becomes 0 here.
    const float threshold = float(std::atof(c.threshold.c_str()));
    const auto expected = reference::denoise(in, c.cols, c.rows, c.bands, c.expected_stages, threshold);
    const auto got = samples_of(image.get());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
        << c.cols << "x" << c.rows << " stages \"" << c.stages << "\" threshold \"" << c.threshold
        << "\"";
    // The recorded size must be the original one: the 101 x 61 case works on 104 x 64 but may not
    // leave that size behind.
    EXPECT_EQ(get_image_width(image.get()), c.cols);
    EXPECT_EQ(get_image_height(image.get()), c.rows);
    EXPECT_EQ(get_image_bands(image.get()), c.bands);
    // Stops the test before the loop would read through a null map. The map held 7 before the run,
    // so zeros can only come from the run.
    ASSERT_NE(map, nullptr);
    for (size_t i = 0; i < pixels; ++i) ASSERT_EQ(map[i], 0u) << i;
  }
}

// A desktop host calls setlocale(LC_ALL, ""); under a comma-decimal locale
// the threshold "2.5" must still be 2.5, not 2.
TEST_F(DenoisingRun, ReadsTheThresholdWithAPointInEveryLocale) {
  // Has to stay in scope while the runs parse their fields.
  const LocaleScope german(kCommaLocale);
  if (!german.active()) GTEST_SKIP() << "no " << kCommaLocale << " locale here";
  const struct {
    // The expected values are literals because atof would follow the comma locale too. " .3x"
    // covers a leading blank, a missing leading digit and trailing text in a full field; "2,5"
    // stops at the comma and gives 2.
    const char *text;
    float value;
  } cases[] = {{"2.5", 2.5f}, {"7.9", 7.9f}, {" .3x", 0.3f}, {"1e1", 10.0f}, {"2,5", 2.0f}};
  uint64_t seed = 40;
  for (const auto &c : cases) {
    const auto in = random_cube(33 * 17 * 2, seed++);
    Image image = image_with(33, 17, 2, BV, in);
    run(image.get(), "2", c.text);
    EXPECT_EQ(fail, 0);
    const auto expected = reference::denoise(in, 33, 17, 2, 2, c.value);
    const auto got = samples_of(image.get());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
        << "threshold \"" << c.text << "\"";
  }
}

// Feeds the same samples in both layouts: the two results must be equal, and both must come back
// as BV.
TEST_F(DenoisingRun, ComesBackBandSequentialWhateverTheLayout) {
  const guint32 cols = 21, rows = 14, bands = 4;
  const auto bv = random_cube(size_t(cols) * rows * bands, 3);
  Image by_band = image_with(cols, rows, bands, BV, bv);
  Image by_pixel = image_with(cols, rows, bands, PV, to_pixel_view(bv, size_t(cols) * rows, bands));
  run(by_band.get());
  EXPECT_EQ(get_image_data_type(by_band.get()), BV);
  run(by_pixel.get());  // replaces the map the first run handed back
  EXPECT_EQ(fail, 0);
  EXPECT_EQ(get_image_data_type(by_pixel.get()), BV);
  EXPECT_EQ(samples_of(by_pixel.get()), samples_of(by_band.get()));
  EXPECT_EQ(samples_of(by_band.get()), reference::denoise(bv, cols, rows, bands, 2, 1.0f));
}

// With 0 columns there is nothing to transform, yet the run succeeds, switches the layout from PV
// to BV and hands back a non-null map, although the fixture's map starts as null.
TEST_F(DenoisingRun, AcceptsAnImageWithoutSamples) {
  Image image = image_with(0, 5, 3, PV, {});
  run(image.get());
  EXPECT_EQ(fail, 0);
  EXPECT_NE(map, nullptr);
  EXPECT_EQ(get_image_data_type(image.get()), BV);
  EXPECT_EQ(get_image_width(image.get()), 0u);
}

// The banner comes before the image check and the configuration lines do not appear. The map must
// keep both its address and its labels.
TEST_F(DenoisingRun, ReportsAMissingImage) {
  guint32 *before = filled_map(4, 3);
  const std::string text = run(nullptr);
  EXPECT_EQ(text, std::string(kBanner) + "Denoising: there is no image to denoise.\n");
  EXPECT_EQ(fail, 1);
  EXPECT_EQ(map, before);
  EXPECT_EQ(map[3], 3u);
}

// Everything the run needs is had before anything changes, so a run that
// cannot get its memory leaves the samples, the layout and the map alone.
TEST_F(DenoisingRun, LeavesEverythingAsItWasWhenMemoryRunsOut) {
  {
    // A recorded size whose padded copy does not fit in memory at all.
    Image image = image_with(1, 1, 1, BV, {5.0});
    const double *samples = get_image_data(image.get());
    set_image_width(image.get(), 1u << 31);
    set_image_height(image.get(), 1u << 31);
    guint32 *before = filled_map(4, 3);
    EXPECT_EQ(run(image.get()),
              std::string(kBanner) + "Denoising: not enough memory for the padded image.\n");
    EXPECT_EQ(fail, 1);
    EXPECT_EQ(get_image_data(image.get()), samples);
    EXPECT_EQ(samples[0], 5.0);
    EXPECT_EQ(map, before);
    EXPECT_EQ(map[0], 3u);
    set_image_width(image.get(), 1);
    set_image_height(image.get(), 1);
  }
#if !defined(__SANITIZE_ADDRESS__)  // an address-space limit cannot coexist with its shadow
  {
    // Room for the band-sequential copy and the new map only, so the
    // transform's scratch, had last, is not: the transform has set up and
    // printed its configuration by then, and the copy and the map it had
    // are released.  (A thread count too large for the scratch cannot be
    // asked for: the team is capped at the threads that can be started.)
    const guint32 cols = 1024, rows = 1024, bands = 2;
    const size_t pixels = size_t(cols) * rows;
    const auto bv = random_cube(pixels * bands, 4);
    const auto pv = to_pixel_view(bv, pixels, bands);
    Image image = image_with(cols, rows, bands, PV, pv);
    guint32 *before = filled_map(pixels, 3);
    const size_t room = pixels * bands * sizeof(double) + pixels * sizeof(guint32) + (1u << 20);
    const int status = with_address_space_room(room, [&] {
      const std::string text = run(image.get());
      const std::string start = std::string(kBanner) + "(CONFIG) OMP_NUM_THREADS : ";
      const std::string end = "Denoising: not enough memory for the wavelet transform.\n";
      if (text.compare(0, start.size(), start) != 0 || text.size() < start.size() + end.size() ||
          text.compare(text.size() - end.size(), end.size(), end) != 0)
        return 1;
      if (fail != 1 || get_image_data_type(image.get()) != PV) return 2;
      if (std::memcmp(get_image_data(image.get()), pv.data(), pv.size() * sizeof(double)) != 0)
        return 3;
      return map == before && map[pixels - 1] == 3u ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "1: the text, 2: the flag or the layout, 3: the samples, 4: the map";
  }
#endif
}

TEST(DenoisingCommand, DenoisesAQdrFileThroughTheHost) {
  TempDir dir;
  quindor::PluginRegistry registry(plugin_dir());
  const guint32 cols = 26, rows = 19, bands = 3;
  const auto bv = random_cube(size_t(cols) * rows * bands, 5);
  Image image = image_with(cols, rows, bands, BV, bv);
  quindor::save_image(registry, dir.file("in.qdr"), image.get());

  const ProcessResult result = run_quindor(
      {"--verbose", "run", "denoising", "--image", dir.file("in.qdr"), "--save", dir.file("out.qdr"), "-p", "2",
       "-p", "1"},
      dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("###           DENOISING             ### \n"), std::string::npos);
  EXPECT_NE(result.out.find("(CONFIG) OMP_CHUNK_SIZE  : "), std::string::npos);

  Image denoised = quindor::load_image(registry, dir.file("out.qdr"));
  EXPECT_EQ(get_image_width(denoised.get()), cols);
  EXPECT_EQ(get_image_height(denoised.get()), rows);
  EXPECT_EQ(get_image_bands(denoised.get()), bands);
  EXPECT_EQ(get_image_data_type(denoised.get()), BV);
  EXPECT_EQ(samples_of(denoised.get()), reference::denoise(bv, cols, rows, bands, 2, 1.0f));
}

}  // namespace
