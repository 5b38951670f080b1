/*
 * test_majority_vote.cpp - the MV-RQS and MV-Watershed plug-ins: the
 * relabelling and vote exports, `run` on small maps (ties, chains, pixels
 * without class, the column-major RQS order), the printed lines, the label
 * map file, and the checks that leave both maps alone on bad input.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "pgm_reader.h"
#include "tests/support/test_support.h"

namespace {

using namespace quindor::test;
using quindor::Image;
using RootsFn = int (*)(const int *, int *, guint32);
using PixelsFn = void (*)(const int *, int *, guint32);
using VotingFn = int (*)(const int *, guint32);

// Drives the two vote plug-ins through their exported symbols and compares the maps, the printed
// text and the PGM file with worked results. Whole runs go through vote(), which copies the
// caller's maps, builds a ground truth that carries the class count, calls run with its output
// captured and returns everything in an Outcome. Tests that expect a run to succeed call
// make_output_folder first, because the label map goes to a relative path below it. Checks that
// hold for both plug-ins loop over them, while each fusion case names its own.
constexpr const char kBody[] =
    "\n\n Algorithm to combine spectral-spatial information.\nIt combines information from a "
    "pixel level classifier\nwith a segmentation map. It creates a classification\nmap where "
    "each region of the segmentation map is\nclassified to the mojority of the clasification "
    "map\nin a pixel level for the pixels of the region.\n";
constexpr const char kBanner[] =
    "####################################### \n"
    "###               MV                ### \n"
    "####################################### \n";

struct Outcome {
  // run has to report 0 or 1 here; a -1 left behind means it never did.
  int fail = -1;
  std::string out, err;
  std::vector<guint32> classification, segmentation;
};

class MajorityVote : public ::testing::Test {
 protected:
  TempDir dir{true};
  PluginLibrary rqs{"rqsvote"}, shed{"shedvote"};

  void make_output_folder() {
    mkdir("plugins", 0777);
    mkdir("plugins/output", 0777);
  }

  // Runs `which` on maps of width x height with a ground truth of `classes`.
  Outcome vote(const PluginLibrary &which, guint32 width, guint32 height, guint32 classes,
               const std::vector<guint32> &classification,
               const std::vector<guint32> &segmentation, bool with_ground_truth = true) {
    std::vector<double> truth(size_t(width) * height, 0.0);
    // The plug-in takes the class count from the ground truth's largest value, so one pixel is
    // enough to set it: for 3 classes the truth is 3, 0, 0 and so on.
    if (!truth.empty()) truth[0] = classes;
    Image gt = image_with(width, height, 1, BV, truth);
    std::vector<guint32> cls = classification, seg = segmentation;
    guint32 *cls_ptr = cls.data(), *seg_ptr = seg.data();
    Outcome o;
    {
      StdoutCapture out;
      StderrCapture err;
      // The return value is 0 even for rejected input; failure shows only in fail.
      EXPECT_EQ(which.fn<run_fn>("run")(nullptr, nullptr, with_ground_truth ? gt.get() : nullptr,
                                        &cls_ptr, &seg_ptr, nullptr, &o.fail),
                0u);
      o.err = err.finish();
      o.out = out.finish();
    }
    // run takes the address of each map pointer and could swap in another buffer; these checks
    // demand that it leaves the caller's in place.
    EXPECT_EQ(cls_ptr, cls.data());
    EXPECT_EQ(seg_ptr, seg.data());
    o.classification = cls;
    o.segmentation = seg;
    return o;
  }
};

TEST_F(MajorityVote, DescribeThemselves) {
  EXPECT_EQ(rqs.text("plugin_name"), "MV-RQS");
  EXPECT_EQ(shed.text("plugin_name"), "MV-Watershed");
  EXPECT_EQ(rqs.text("plugin_description"), std::string("Majority Voting for RQS") + kBody);
  EXPECT_EQ(shed.text("plugin_description"), std::string("Majority Voting for Watershed") + kBody);
  for (const PluginLibrary *p : {&rqs, &shed}) {
    EXPECT_EQ(p->text("plugin_version"), "1.0");
    EXPECT_EQ(p->fn<ambito_fn>("ambito")(), 7u);
    EXPECT_EQ(p->fn<num_param_fn>("num_param")(), 0u);
    EXPECT_EQ(p->fn<tamano_total_param_fn>("tamano_total_param")(), 0u);
    EXPECT_EQ(p->fn<parametros_fn>("parametros")(255), 0u);
    guchar buffer[1] = {'x'};
    EXPECT_EQ(p->fn<parametro_data_fn>("parametro_data")(0, buffer), 1);
    EXPECT_EQ(buffer[0], 'x');
  }
}

TEST_F(MajorityVote, RelabellingAndVotingExports) {
  for (const PluginLibrary *p : {&rqs, &shed}) {
    auto roots = p->fn<RootsFn>("relabelRegionRoots");
    auto pixels = p->fn<PixelsFn>("relabelRegionPixels");
    auto voting = p->fn<VotingFn>("voting");
    const struct {
      std::vector<int> labels, numbers;
    } maps[] = {{{0, 1, 2, 3}, {1, 2, 3, 4}}, {{0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
                {{0, 0, 3, 3}, {1, 1, 2, 2}}, {{2, 2, 2, 5, 2, 5}, {1, 1, 1, 2, 1, 2}}};
    for (const auto &m : maps) {
      std::vector<int> relabels(m.labels.size(), -1);
      // The order matters: roots get their numbers first, then the other pixels take the number of
      // their root. For 2 2 2 5 2 5 the roots 2 and 5 become 1 and 2, giving 1 1 1 2 1 2.
      const int regions = roots(m.labels.data(), relabels.data(), guint32(m.labels.size()));
      pixels(m.labels.data(), relabels.data(), guint32(m.labels.size()));
      EXPECT_EQ(relabels, m.numbers);
      EXPECT_EQ(regions, m.numbers.empty() ? 0 : *std::max_element(m.numbers.begin(), m.numbers.end()));
    }
    // An empty map has no regions: the null input must not be read, and the 42 shows that nothing
    // was written.
    int untouched = 42;
    EXPECT_EQ(roots(nullptr, &untouched, 0), 0);
    EXPECT_EQ(untouched, 42);
    // voting answers with the 1-based class of the highest count, the first on a tie: 3 5 5 gives
    // 2. All-zero counts and a length of 0 both give 1.
    const std::vector<int> a{3, 5, 5}, b{0, 0, 0}, c{4, 1};
    EXPECT_EQ(voting(a.data(), 3), 2);
    EXPECT_EQ(voting(b.data(), 3), 1);
    EXPECT_EQ(voting(c.data(), 2), 1);
    EXPECT_EQ(voting(c.data(), 0), 1);
  }
}

TEST_F(MajorityVote, FusesEveryRegionToItsMajorityClass) {
  make_output_folder();
  const struct Case {
    const char *name;
    // true reads the segmentation column-major: with height 2, entry i belongs to pixel (i / 2, i
    // % 2). So 0 0 2 2 4 4 is one region per column, and the middle column, with classes 2 and 3,
    // ties and takes 2. Read row-major, the same entries pair consecutive pixels along the rows.
    bool rqs;
    guint32 w, h, classes;
    // The RQS vote replaces the segmentation with region numbers from 1, stored row-major; the
    // watershed vote leaves it as it was, chains included.
    std::vector<guint32> cls, seg, fused, seg_after;
    int regions;
  } cases[] = {
      {"tie goes to the lowest label", false, 4, 1, 3, {2, 2, 3, 3}, {0, 0, 0, 0}, {2, 2, 2, 2},
       {0, 0, 0, 0}, 1},
      {"plain majority", false, 3, 1, 3, {3, 3, 1}, {0, 0, 0}, {3, 3, 3}, {0, 0, 0}, 1},
      {"every pixel its own root", false, 3, 2, 3, {1, 2, 3, 1, 2, 3}, {0, 1, 2, 3, 4, 5},
       {1, 2, 3, 1, 2, 3}, {0, 1, 2, 3, 4, 5}, 6},
      {"one root", false, 3, 2, 3, {1, 2, 2, 3, 2, 1}, {4, 4, 4, 4, 4, 4}, {2, 2, 2, 2, 2, 2},
       {4, 4, 4, 4, 4, 4}, 1},
      {"rqs columns", true, 3, 2, 3, {1, 2, 3, 1, 3, 3}, {0, 0, 2, 2, 4, 4}, {1, 2, 3, 1, 2, 3},
       {1, 2, 3, 1, 2, 3}, 3},
      {"same entries read row-major", false, 3, 2, 3, {1, 2, 3, 1, 3, 3}, {0, 0, 2, 2, 4, 4},
       {1, 1, 1, 1, 3, 3}, {0, 0, 2, 2, 4, 4}, 3},
      {"chains followed to their roots", false, 3, 2, 3, {2, 2, 1, 3, 1, 1}, {0, 0, 1, 3, 3, 4},
       {2, 2, 2, 1, 1, 1}, {0, 0, 1, 3, 3, 4}, 2},
      {"rqs chains", true, 2, 2, 2, {1, 2, 1, 2}, {0, 0, 1, 3}, {1, 1, 1, 2}, {1, 1, 1, 2}, 2},
      {"pixels without class do not vote", false, 3, 2, 2, {0, 0, 2, 0, 0, 0},
       {0, 0, 0, 3, 3, 3}, {2, 2, 2, 0, 0, 0}, {0, 0, 0, 3, 3, 3}, 2},
  };
  // In the watershed chain case pixel 2 points to 1 and 1 to 0, so pixels 0 to 2 vote together: 2
  // 2 1 gives 2. A region with no classed pixel stays 0, although voting alone answers 1 for
  // all-zero counts; one classed pixel is enough to fill its region.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = vote(c.rqs ? rqs : shed, c.w, c.h, c.classes, c.cls, c.seg);
    EXPECT_EQ(o.fail, 0);
    EXPECT_EQ(o.classification, c.fused);
    EXPECT_EQ(o.segmentation, c.seg_after);
    EXPECT_NE(o.out.find("Number of Wshed regions: " + std::to_string(c.regions) + " \n"),
              std::string::npos);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(MajorityVote, PrintsItsLinesAndWritesTheLabelMap) {
  make_output_folder();
  for (const PluginLibrary *p : {&rqs, &shed}) {
    const Outcome o = vote(*p, 4, 2, 3, {1, 1, 2, 3, 3, 3, 2, 2}, {0, 0, 0, 0, 4, 4, 4, 4});
    ASSERT_EQ(o.fail, 0);
    const std::regex lines(
        "Maximum OpenMP Threads ======> [0-9]+\n"
        "Preprocessing time: ([0-9]+\\.[0-9]{6}) seconds\n"
        "Number of Wshed regions: [0-9]+ \n"
        "MajorityVote ELM\\+WSHED time: ([0-9]+\\.[0-9]{6}) seconds\n"
        "Total majorityVote ELM\\+WSHED time: ([0-9]+\\.[0-9]{6}) seconds\n"
        "([0-9]+\\.[0-9]{6})\n"
        "Save file plugins/output/majorityVote\\.pgm,\n size 4x2\n");
    ASSERT_EQ(o.out.substr(0, sizeof kBanner - 1), kBanner);
    std::smatch m;
    const std::string rest = o.out.substr(sizeof kBanner - 1);
    ASSERT_TRUE(std::regex_match(rest, m, lines)) << rest;
    EXPECT_EQ(m[3].str(), m[4].str());
    // Each time is printed to six decimals, off by at most 0.5e-6; three of them add up to 1.5e-6,
    // within the tolerance.
    EXPECT_NEAR(std::stod(m[1].str()) + std::stod(m[2].str()), std::stod(m[3].str()), 2e-6);

    std::string expected = "P5\n#CREADOR yo\n4 2\n3\n";
    // Built from the fused map because the plug-ins differ here: the row-major vote gives 1 1 1 1
    // 2 2 2 2, the column-major one 1 1 2 2 1 1 2 2. With 3 classes each label takes one byte.
    for (const guint32 label : o.classification) expected += char(label);
    EXPECT_EQ(read_file("plugins/output/majorityVote.pgm"), expected);
  }
}

TEST_F(MajorityVote, MoreThan255ClassesGiveA16BitLabelMap) {
  make_output_folder();
  // Each pixel is its own region, so the labels come through unchanged. 300 is stored as the bytes
  // 1 and 44, high byte first as decode_pgm reads them; swapped bytes would turn 7 into 1792.
  const Outcome o = vote(shed, 3, 1, 300, {300, 7, 256}, {0, 1, 2});
  ASSERT_EQ(o.fail, 0);
  const Pgm pgm = decode_pgm(read_file("plugins/output/majorityVote.pgm"));
  ASSERT_TRUE(pgm.ok);
  EXPECT_EQ(pgm.maxval, 300u);
  EXPECT_EQ(pgm.samples, (std::vector<uint32_t>{300, 7, 256}));
}

// With no classes at all (every pixel without class, a ground truth of
// zeros) the fused map is all 0 and the maximum grey value is 1, the least a
// valid PGM may carry.
TEST_F(MajorityVote, NoClassesGiveMaximumGreyValueOne) {
  make_output_folder();
  for (const PluginLibrary *p : {&rqs, &shed}) {
    const Outcome o = vote(*p, 5, 4, 0, std::vector<guint32>(20, 0), std::vector<guint32>(20, 0));
    ASSERT_EQ(o.fail, 0);
    EXPECT_EQ(o.classification, std::vector<guint32>(20, 0));
    EXPECT_EQ(read_file("plugins/output/majorityVote.pgm"),
              "P5\n#CREADOR yo\n5 4\n1\n" + std::string(20, '\0'));
  }
}

TEST_F(MajorityVote, BadInputFailsAndLeavesBothMapsAlone) {
  make_output_folder();
  const struct Case {
    const char *name;
    std::vector<guint32> cls, seg;
    bool ground_truth;
    const char *message;
  } cases[] = {
      {"entry out of range", {1, 1, 1, 1}, {0, 0, 9, 3}, true, "is outside 0..3"},
      {"cycle", {1, 1, 1, 1}, {0, 2, 1, 3}, true, "form a cycle"},
      {"label above the classes", {1, 3, 1, 1}, {0, 0, 0, 0}, true, "above the 2 classes"},
      {"no ground truth", {1, 1, 1, 1}, {0, 0, 0, 0}, false, "is missing"},
  };
  // On a 2 x 2 map entry 9 lies past the last index, 3, and entries 1 and 2 pointing at each other
  // never reach a root. Label 3 exceeds the class count of 2 that vote() puts in the ground truth.
  for (const Case &c : cases) {
    for (const PluginLibrary *p : {&rqs, &shed}) {
      SCOPED_TRACE(c.name);
      const Outcome o = vote(*p, 2, 2, 2, c.cls, c.seg, c.ground_truth);
      EXPECT_EQ(o.fail, 1);
      // Bad input has to be found before the first write: a run that stopped halfway would leave
      // fused labels or region numbers behind.
      EXPECT_EQ(o.classification, c.cls);
      EXPECT_EQ(o.segmentation, c.seg);
      EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
    }
  }
  // Null maps.
  int fail = -1;
  // The addresses handed to run are valid but the map pointers they hold are null; vote() passes
  // real vectors, so run is called directly.
  guint32 *none = nullptr;
  Image gt = image_with(1, 1, 1, BV, {1});
  StdoutCapture quiet;
  shed.fn<run_fn>("run")(nullptr, nullptr, gt.get(), &none, &none, nullptr, &fail);
  EXPECT_EQ(fail, 1);
}

}  // namespace
