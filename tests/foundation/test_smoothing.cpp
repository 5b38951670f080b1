// Smoothing: the kernel against a literal rendering of the written
// algorithm on random maps, the worked edge cases, the parameter rules seen
// through the printed settings, the exact texts, and the refusals of maps it
// cannot smooth.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "plugin_frame.h"
#include "smoothing/spacial_smoothing.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// Counts per label, every label 0..n-1 scanned: the algorithm as written.
void reference_smoothing(std::vector<int> &map, int width, int height, int n, int neighbors, int majority) {
  bool repetir = true;
  std::vector<int> counts(n);
  // Passes repeat until one changes nothing. Labels are changed in place, so pixels visited later
  // in a pass already see the new values; the scan order, column by column, is therefore part of
  // the result.
  while (repetir) {
    repetir = false;
    for (int i = 0; i < width; ++i)
      for (int j = 0; j < height; ++j) {
        std::fill(counts.begin(), counts.end(), 0);
        // Neighbours that exist, which is fewer at the border: a corner has 2 of 4 or 3 of 8.
        int T = 0;
        auto visit = [&](int x, int y) {
          ++T;
          // The map is row-major and the label is used directly as an index, so labels must lie in
          // 0..n-1.
          ++counts[map[y * width + x]];
        };
        if (i > 0) visit(i - 1, j);
        if (j > 0) visit(i, j - 1);
        if (j < height - 1) visit(i, j + 1);
        if (i < width - 1) visit(i + 1, j);
        if (neighbors == 8) {
          if (i > 0 && j > 0) visit(i - 1, j - 1);
          if (i > 0 && j < height - 1) visit(i - 1, j + 1);
          if (i < width - 1 && j > 0) visit(i + 1, j - 1);
          if (i < width - 1 && j < height - 1) visit(i + 1, j + 1);
        }
        // The count must be strictly above this. With 8 neighbours and majority 50 the threshold
        // is 4, so 5 equal labels are needed; with 3 neighbours it is 1.5 rounded up to 2, so all
        // 3 must agree. From 50 upwards at most one label can pass, and the order of the loop over
        // k does not matter.
        const double threshold = std::ceil(T / (100.0 / majority));
        for (int k = 0; k < n; ++k)
          if (counts[k] > threshold && map[j * width + i] != k) {
            map[j * width + i] = k;
            repetir = true;
          }
      }
  }
}

// `fail` starts at -1, so a run that never sets it is told apart from success (0) and refusal (1).
struct RunResult {
  std::string out;
  int fail = -1;
};

// Calls the plug-in's `run` as a host would and writes the resulting map back into `labels`, so
// callers see changes there and the printed text and failure flag in the result.
RunResult run_smoothing(PluginLibrary &lib, std::vector<guint32> &labels, guint32 width,
                        guint32 height, guint32 classes, const std::string &neighbours,
                        const std::string &majority) {
  Image image = image_with(width, height, 1, BV, std::vector<double>(size_t(width) * height, 0));
  std::vector<double> gt(size_t(width) * height, 0);
  // One pixel carrying the highest label is enough to set the class count, which is taken from the
  // ground truth's largest label.
  gt[0] = classes;
  Image ground_truth = image_with(width, height, 1, BV, gt);
  guint32 *map = static_cast<guint32 *>(std::malloc(labels.size() * sizeof(guint32)));
  std::copy(labels.begin(), labels.end(), map);
  // Two fields of 4 bytes, neighbours first and majority second. Zero filling pads short texts,
  // and longer ones are cut: "99999999" arrives as "9999", with no NUL inside the field.
  guchar block[8] = {};
  std::memcpy(block, neighbours.data(), std::min<size_t>(4, neighbours.size()));
  std::memcpy(block + 4, majority.data(), std::min<size_t>(4, majority.size()));
  RunResult result;
  guint32 *segmentation = nullptr;
  StdoutCapture capture;
  lib.fn<run_fn>("run")(image.get(), nullptr, ground_truth.get(), &map, &segmentation, block,
                        &result.fail);
  result.out = capture.finish();
  std::copy(map, map + labels.size(), labels.begin());
  std::free(map);
  return result;
}

const char kBanner[] =
    "####################################### \n"
    "###           SMOOTHING             ### \n"
    "####################################### \n";

}  // namespace

TEST(SmoothingKernel, MatchesTheWrittenAlgorithmOnRandomMaps) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    // Sizes run from 1 to 12, so maps one pixel wide or high occur too. The fixed seed makes a
    // failing trial repeatable, and the message prints its settings.
    const int width = 1 + rng() % 12, height = 1 + rng() % 12, n = 1 + rng() % 5;
    const int neighbors = (rng() % 2) ? 4 : 8;
    // Gives 50 to 100, the accepted range with both ends included.
    const int majority = 50 + rng() % 51;
    std::vector<int> map(size_t(width) * height);
    for (int &v : map) v = int(rng() % n);
    std::vector<int> expected = map;
    reference_smoothing(expected, width, height, n, neighbors, majority);
    spacialSmoothing(map.data(), width, height, n, neighbors, majority);
    ASSERT_EQ(map, expected) << width << "x" << height << " n=" << n << " nb=" << neighbors
                             << " maj=" << majority;
  }
}

// The exported kernel brings the settings into range as the run does: a
// majority below 50 would let two labels pass the threshold at one pixel
// and swap it back and forth for ever (it did on 25 of these 300 maps).  The
// kernel runs in a child under an alarm, so a relapse fails instead of hanging.
TEST(SmoothingKernel, OutOfRangeSettingsAreBroughtIntoRangeFirst) {
  auto smooth_all = [] {
    alarm(20);
    std::mt19937 rng(14);
    int differing = 0;
    for (int trial = 0; trial < 300; ++trial) {
      const int H = 1 + rng() % 12, V = 1 + rng() % 12, n = 1 + rng() % 5;
      // 6 is not an accepted neighbour count and must act as 8, which is what the reference is
      // given.
      const int neighbors = (rng() % 2) ? 4 : 6;
      // Each tenth trial gets 101 to 200 and the others -1 to 48. All of these lie outside 50..100
      // and must act as 50.
      const int majority = trial % 10 == 0 ? 101 + int(rng() % 100) : int(rng() % 50) - 1;
      std::vector<int> map(size_t(H) * V);
      for (int &v : map) v = int(rng() % n);
      std::vector<int> expected = map;
      reference_smoothing(expected, H, V, n, neighbors == 4 ? 4 : 8, 50);
      spacialSmoothing(map.data(), H, V, n, neighbors, majority);
      // Differences are counted and not asserted, because this runs in the child process: the
      // parent sees just its exit code and what it writes to stderr.
      differing += map != expected;
    }
    std::fprintf(stderr, "%d maps differ", differing);
    // Ends the child at once, without running exit handlers or static destructors set up by the
    // parent.
    std::_Exit(differing == 0 ? 0 : 1);
  };
  EXPECT_EXIT(smooth_all(), ::testing::ExitedWithCode(0), "^0 maps differ$");
}

TEST(SmoothingKernel, WorkedCases) {
  // A lone class-2 pixel in a field of class 1 joins the field.
  std::vector<int> island(25, 1);
  // Index 12 is row 2, column 2, the centre. Its 8 neighbours are all class 1, and 8 is above the
  // threshold of 4.
  island[12] = 2;
  spacialSmoothing(island.data(), 5, 5, 3, 8, 50);
  EXPECT_EQ(island, std::vector<int>(25, 1));

  // Nothing can reach the count that majority 100 asks for.
  std::vector<int> noisy = {1, 2, 1, 2, 2, 2, 1, 2, 1};
  std::vector<int> copy = noisy;
  spacialSmoothing(copy.data(), 3, 3, 3, 8, 100);
  EXPECT_EQ(copy, noisy);

  // A single pixel has no neighbours: total and threshold are both 0, no count exceeds 0, and the
  // label stays.
  std::vector<int> single = {1};
  spacialSmoothing(single.data(), 1, 1, 2, 8, 50);
  EXPECT_EQ(single, std::vector<int>{1});

  // With 4 neighbours a corner needs both of its two: (0,0) has right and
  // below of class 2 and becomes 2; label 0 counts like any class.
  std::vector<int> corner = {1, 2, 0, 2, 0, 0, 0, 0, 0};
  spacialSmoothing(corner.data(), 3, 3, 3, 4, 50);
  EXPECT_EQ(corner[0], 2);
  // The centre sees two neighbours of class 2 and two of class 0. Neither count is above the
  // threshold of 2, so a tie keeps the old label.
  EXPECT_EQ(corner[4], 0);
}

TEST(SmoothingRun, ParameterFieldsAreReadAndBroughtIntoRange) {
  PluginLibrary lib("smoothing");
  // Each row gives the texts as typed and the settings that must be printed. Neighbours other than
  // 4 become 8 and a majority outside 50..100 becomes 50. Reading skips leading blanks and a plus
  // sign and stops at the first other character, so "75x" is 75, while "abc" and an empty field
  // read as 0 and fall to the default.
  struct Case {
    std::string neighbours, majority;
    int want_neighbours, want_majority;
  } cases[] = {
      {"8", "50", 8, 50},  {"6", "50", 8, 50},   {"0", "50", 8, 50}, {"", "", 8, 50},
      {"4", "50", 4, 50},  {" +4", "49", 4, 50}, {"4", "101", 4, 50}, {"8", "abc", 8, 50},
      {"8", "100", 8, 100}, {"8", "75x", 8, 75}, {"4", "1000", 4, 50}, {"-4", "-75", 8, 50},
      {"99999999", "99999999", 8, 50},
  };
  for (const Case &c : cases) {
    // A uniform 2 x 2 map has nothing to smooth, so the case turns on the settings alone.
    std::vector<guint32> labels(4, 1);
    RunResult r = run_smoothing(lib, labels, 2, 2, 1, c.neighbours, c.majority);
    EXPECT_EQ(r.fail, 0);
    char line[128];
    std::snprintf(line, sizeof line, "Number of neighbors = %d\n%% for majority = %d%%\n",
                  c.want_neighbours, c.want_majority);
    // Compares the whole output, so any extra line printed by a successful run fails as well.
    EXPECT_EQ(r.out, std::string(kBanner) + line) << "'" << c.neighbours << "' '" << c.majority << "'";
  }
}

TEST(SmoothingRun, SmoothsTheHostMapInPlace) {
  PluginLibrary lib("smoothing");
  // Label 3 equals the class count and must be accepted: host labels run from 0 to the count
  // inclusive, one value more than the count itself.
  std::vector<guint32> labels(25, 3);
  labels[12] = 1;
  RunResult r = run_smoothing(lib, labels, 5, 5, 3, "8", "50");
  EXPECT_EQ(r.fail, 0);
  EXPECT_EQ(labels, std::vector<guint32>(25, 3));
}

TEST(SmoothingRun, RefusesMapsItCannotSmooth) {
  PluginLibrary lib("smoothing");
  std::vector<guint32> labels = {1, 1, 5, 1};  // 5 is beyond the 2 classes
  const std::vector<guint32> before = labels;
  RunResult r = run_smoothing(lib, labels, 2, 2, 2, "8", "50");
  EXPECT_EQ(r.fail, 1);
  // The map must come back untouched, so the bad label has to be found before any pixel is
  // changed.
  EXPECT_EQ(labels, before);
  EXPECT_NE(r.out.find("outside 0..2"), std::string::npos);

  // A ground truth whose largest label is 2^32-1 sets a class count no label can reach.
  std::vector<guint32> one_class = {1, 1, 1, 1};
  r = run_smoothing(lib, one_class, 2, 2, 4294967295u, "8", "50");
  EXPECT_EQ(r.fail, 1);
  EXPECT_NE(r.out.find("Smoothing: the ground truth has 4294967295 classes, more than labels can count.\n"),
            std::string::npos)
      << r.out;

  int fail = -1;
  // No classification map exists and no parameter block is passed. The run must report failure and
  // must not put a map of its own in place.
  guint32 *map = nullptr, *segmentation = nullptr;
  Image image = image_with(1, 1, 1, BV, {0});
  StdoutCapture capture;
  lib.fn<run_fn>("run")(image.get(), nullptr, image.get(), &map, &segmentation, nullptr, &fail);
  capture.finish();
  EXPECT_EQ(fail, 1);
  EXPECT_EQ(map, nullptr);
}

TEST(SmoothingRun, HelpText) {
  PluginLibrary lib("smoothing");
  const std::string help = lib.text("plugin_description");
  // A count of bytes, not characters: each middle dot below takes two bytes in UTF-8.
  EXPECT_EQ(help.size(), 531u);
  EXPECT_EQ(help,
            "This postprocessing technique introduces spatial information \n"
            "of the closest neighborhood of a pixel to classification map.\n"
            "\n"
            "Parameters:\n"
            "\t\xc2\xb7 Number of neighbors: Number of neighbors to take in account \n"
            "\t            to perform the regularization. Only two values\n"
            "\t            are possible (4 or 8). The default value is 8.\n"
            "\t\xc2\xb7 % to majority: The percentage of neighbors with the\n"
            "\t            same class should be higher than this to be \n"
            "\t            updated. The values are between 50 and 100.\n"
            "\t            The default value is 50.\n");
}

// Field texts read the same under a comma-decimal locale as in C.
TEST(FrameParse, TextsReadTheSameInEveryLocale) {
  using quindor::frame::parse_decimal;
  using quindor::frame::parse_int;
  // The locale stays set for as long as this object lives, which covers all the checks below.
  // Where the system lacks it the test is skipped, since it would prove nothing.
  const LocaleScope german(kCommaLocale);
  if (!german.active()) GTEST_SKIP() << "no " << kCommaLocale << " locale here";
  EXPECT_EQ(parse_decimal("2.5"), 2.5);
  // The leading blank is skipped, the exponent is applied (-0.25 x 100) and reading stops at the
  // x.
  EXPECT_EQ(parse_decimal(" -0.25e2x"), -25.0);
  // Hexadecimal floats are read too: 1.5 times 2 to the power 1 is 3.
  EXPECT_EQ(parse_decimal("0x1.8p1"), 3.0);
  // The comma ends the number even though this locale uses it as the decimal sign; a parser that
  // followed the locale would return 2.5.
  EXPECT_EQ(parse_decimal("2,5"), 2.0);
  EXPECT_EQ(parse_decimal("abc"), 0.0);
  EXPECT_TRUE(std::isinf(parse_decimal("inf")));
  EXPECT_EQ(parse_int(" \t+75x"), 75);
}

TEST(FrameParseInt, ReadsLikeADecimalField) {
  using quindor::frame::parse_int;
  EXPECT_EQ(parse_int("  42abc"), 42);
  EXPECT_EQ(parse_int("-7"), -7);
  // A sign without digits, like text that does not start with a number, reads as 0 and raises no
  // error.
  EXPECT_EQ(parse_int("+"), 0);
  EXPECT_EQ(parse_int("x1"), 0);
  // Values too large for an int stop at its limits and do not wrap, so a range check made
  // afterwards still sees them as out of range.
  EXPECT_EQ(parse_int("99999999999999999999"), INT_MAX);
  EXPECT_EQ(parse_int("-99999999999999999999"), INT_MIN);
}
