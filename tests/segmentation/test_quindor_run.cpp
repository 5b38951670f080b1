/*
 * test_quindor_run.cpp - the segmentation workflow through the quindor
 * program on files: watershed on a small cube, then the watershed vote and
 * the RQS vote on the resulting maps, each output read back and compared
 * with the reference pipeline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "reference_kernels.h"
#include "tests/support/test_support.h"

namespace {

using namespace quindor::test;

TEST(QuindorRun, WatershedThenMajorityVotesOnFiles) {
  const guint32 w = 10, h = 7, bands = 3, classes = 3;
  const size_t n = size_t(w) * h;
  TempDir dir;
  quindor::PluginRegistry registry(plugin_dir());

  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> level(0, 5), label(1, int(classes));
  std::vector<double> cube(n * bands);
  for (double &v : cube) v = level(rng) * 10.0;
  quindor::save_image(registry, dir.file("cube.qdr"), image_with(w, h, bands, BV, cube).get());
  quindor::LabelMap cls(w, h), gt(w, h);
  for (size_t p = 0; p < n; ++p) cls.data[p] = guint32(label(rng));
  gt.data[0] = classes;
  quindor::save_map(registry, dir.file("cls.qdr"), cls);
  quindor::save_map(registry, dir.file("gt.qdr"), gt);

  // Reference segmentation of the cube.
  const auto [low, high] = std::minmax_element(cube.begin(), cube.end());
  std::vector<double> scaled;
  for (const double v : cube) scaled.push_back((v - *low) / (*high - *low));
  const std::vector<double> padded = quindor::reference::pad_bands(scaled, w, h, bands);
  std::vector<uint8_t> gradient(n);
  quindor::reference::rcmg(padded.data(), gradient.data(), w, h, bands);
  std::vector<int32_t> labels(n);
  quindor::reference::ca_watershed(gradient.data(), labels.data(), int(w), int(h));

  ProcessResult r = run_quindor(
      {"run", "watershed", "--image", "cube.qdr", "--out-segmentation", "seg.qdr"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const quindor::LabelMap seg = quindor::load_map(registry, dir.file("seg.qdr"), "segmentation");
  ASSERT_EQ(seg.size(), n);
  EXPECT_EQ(std::vector<int32_t>(seg.data, seg.data + n), labels);

  // Majority class of every watershed region, lowest label on ties.
  std::map<int32_t, std::vector<int>> counts;
  for (size_t p = 0; p < n; ++p) {
    counts[labels[p]].resize(classes + 1);
    ++counts[labels[p]][cls.data[p]];
  }
  std::vector<guint32> fused(n);
  for (size_t p = 0; p < n; ++p) {
    const std::vector<int> &c = counts[labels[p]];
    guint32 best = 1;
    for (guint32 k = 2; k <= classes; ++k)
      if (c[k] > c[best]) best = k;
    fused[p] = best;
  }
  r = run_quindor({"run", "shedvote", "--image", "cube.qdr", "--gt", "gt.qdr", "--classification",
                   "cls.qdr", "--segmentation", "seg.qdr", "--out-classification", "fused.qdr",
                   "--keep-inspection", "inspection"},
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const quindor::LabelMap out = quindor::load_map(registry, dir.file("fused.qdr"), "fused");
  EXPECT_EQ(std::vector<guint32>(out.data, out.data + n), fused);
  EXPECT_FALSE(read_file(dir.file("inspection/plugins/output/majorityVote.pgm")).empty());

  // The RQS vote with one region per column: every pixel holds the
  // column-major position of its column's top pixel.
  quindor::LabelMap columns(w, h);
  for (size_t x = 0; x < w; ++x)
    for (size_t y = 0; y < h; ++y) columns.data[y * w + x] = guint32(x * h);
  quindor::save_map(registry, dir.file("rqs.qdr"), columns);
  r = run_quindor({"run", "rqsvote", "--image", "cube.qdr", "--gt", "gt.qdr", "--classification",
                   "cls.qdr", "--segmentation", "rqs.qdr", "--out-segmentation", "regions.qdr"},
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const quindor::LabelMap regions = quindor::load_map(registry, dir.file("regions.qdr"), "regions");
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) EXPECT_EQ(regions.data[y * w + x], x + 1);
}

// Either form of segmentation for either vote: region labels (any integers,
// 0 a label too), and root maps in the vote's own order and in the other
// one.  The regions are 2 x 2 blocks; the fused map is the same every time.
TEST(QuindorRun, BothVotesTakeRootMapsAndRegionLabels) {
  const guint32 w = 6, h = 4, classes = 3;
  const size_t n = size_t(w) * h;
  TempDir dir;
  quindor::PluginRegistry registry(plugin_dir());
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> label(1, int(classes));
  quindor::LabelMap cls(w, h), gt(w, h), labels(w, h), rows(w, h), columns(w, h);
  for (size_t p = 0; p < n; ++p) cls.data[p] = guint32(label(rng));
  gt.data[0] = classes;
  const guint32 names[6] = {0, 7, 70000, 3, 12, 5};  // one per block, in no order
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const size_t root_x = x - x % 2, root_y = y - y % 2;  // each block's top-left pixel
      labels.data[y * w + x] = names[(y / 2) * 3 + x / 2];
      rows.data[y * w + x] = guint32(root_y * w + root_x);
      columns.data[y * w + x] = guint32(root_x * h + root_y);
    }
  std::vector<guint32> fused(n);
  for (size_t p = 0; p < n; ++p) {
    const size_t bx = (p % w) / 2, by = (p / w) / 2;
    int votes[classes + 1] = {};
    for (size_t q = 0; q < n; ++q)
      if ((q % w) / 2 == bx && (q / w) / 2 == by) ++votes[cls.data[q]];
    guint32 best = 1;
    for (guint32 k = 2; k <= classes; ++k)
      if (votes[k] > votes[best]) best = k;
    fused[p] = best;
  }
  quindor::save_image(registry, dir.file("cube.qdr"),
                      image_with(w, h, 1, BV, std::vector<double>(n, 1.0)).get());
  quindor::save_map(registry, dir.file("cls.qdr"), cls);
  quindor::save_map(registry, dir.file("gt.qdr"), gt);
  quindor::save_map(registry, dir.file("labels.qdr"), labels);
  quindor::save_map(registry, dir.file("rows.qdr"), rows);
  quindor::save_map(registry, dir.file("columns.qdr"), columns);

  const struct {
    const char *vote, *segmentation, *line;
  } cases[] = {
      {"shedvote", "labels.qdr", "segmentation: region labels, 6 regions, converted to a row-major root map\n"},
      {"shedvote", "rows.qdr", "segmentation: a row-major root map, 6 regions, used as it is\n"},
      {"shedvote", "columns.qdr", "segmentation: region labels, 6 regions, converted to a row-major root map\n"},
      {"rqsvote", "labels.qdr", "segmentation: region labels, 6 regions, converted to a column-major root map\n"},
      {"rqsvote", "columns.qdr", "segmentation: a column-major root map, 6 regions, used as it is\n"},
      {"rqsvote", "rows.qdr", "segmentation: region labels, 6 regions, converted to a column-major root map\n"},
  };
  for (const auto &c : cases) {
    const ProcessResult r = run_quindor(
        {"--plugins", plugin_dir(), "--verbose", "run", c.vote, "--image", "cube.qdr", "--gt", "gt.qdr",
         "--classification", "cls.qdr", "--segmentation", c.segmentation, "--out-classification",
         "fused.qdr"},
        dir.path());
    ASSERT_EQ(r.status, 0) << c.vote << " " << c.segmentation << ": " << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.vote << " " << c.segmentation << ":\n" << r.out;
    EXPECT_NE(r.out.find("Number of Wshed regions: 6 \n"), std::string::npos) << r.out;
    const quindor::LabelMap out = quindor::load_map(registry, dir.file("fused.qdr"), "fused");
    EXPECT_EQ(std::vector<guint32>(out.data, out.data + n), fused) << c.vote << " " << c.segmentation;
  }

  // What each vote expects is in its description.
  for (const char *vote : {"shedvote", "rqsvote"}) {
    const ProcessResult r = run_quindor({"--plugins", plugin_dir(), "plugins", vote});
    EXPECT_NE(r.out.find(std::string(vote) == "shedvote" ? "row-major: y * width + x"
                                                         : "column-major: x * height + y"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("region labels (one integer per region"), std::string::npos) << r.out;
  }
}

// Labels in the millions cost what four classes cost: the vote table has a
// row per region (every pixel here) and, left to the largest label, a column
// per value up to it; the fused map keeps the values.
TEST(QuindorRun, LargeLabelValuesKeepTheirValuesAndCostNothing) {
  const guint32 w = 64, h = 64;
  const size_t n = size_t(w) * h;
  TempDir dir;
  quindor::PluginRegistry registry(plugin_dir());
  const guint32 names[4] = {1000, 250000, 3000000, 4000000};
  quindor::LabelMap cls(w, h), gt(w, h), segmentation(w, h);
  for (size_t p = 0; p < n; ++p) {
    cls.data[p] = names[(p * 7) % 4];
    gt.data[p] = p % 3 ? names[p % 4] : 0;
    segmentation.data[p] = guint32(p - p % 2);  // regions of two pixels, rooted at the first
  }
  quindor::save_image(registry, dir.file("cube.qdr"),
                      image_with(w, h, 1, BV, std::vector<double>(n, 1.0)).get());
  quindor::save_map(registry, dir.file("cls.qdr"), cls);
  quindor::save_map(registry, dir.file("gt.qdr"), gt);
  quindor::save_map(registry, dir.file("seg.qdr"), segmentation);
  for (const char *plugin : {"shedvote", "smoothing"}) {
    std::vector<std::string> args = {"--plugins", plugin_dir(), "run", plugin, "--image", "cube.qdr",
                                     "--gt", "gt.qdr", "--classification", "cls.qdr",
                                     "--out-classification", "fused.qdr"};
    if (std::string(plugin) == "shedvote") args.insert(args.end(), {"--segmentation", "seg.qdr"});
    const ProcessResult r = run_quindor(args, dir.path());
    ASSERT_EQ(r.status, 0) << plugin << ": " << r.err;
    const quindor::LabelMap out = quindor::load_map(registry, dir.file("fused.qdr"), "fused");
    std::map<guint32, size_t> values;
    for (size_t p = 0; p < n; ++p) ++values[out.data[p]];
    for (const auto &[value, count] : values)
      EXPECT_TRUE(value == 1000 || value == 250000 || value == 3000000 || value == 4000000)
          << plugin << ": " << value;
    if (std::string(plugin) == "shedvote") {
      // Each pair takes the lower of its two classes (a tie, or one class twice).
      for (size_t p = 0; p < n; p += 2)
        ASSERT_EQ(out.data[p], std::min(cls.data[p], cls.data[p + 1])) << p;
    }
  }
}

}  // namespace
