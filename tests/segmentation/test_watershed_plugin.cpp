/*
 * test_watershed_plugin.cpp - the Watershed plug-in as the host sees it:
 * its descriptive exports, and `run` on small images compared with the
 * reference pipeline (rescale into 0..1, zero-bordered planes, gradient,
 * watershed), the gradient file, the layout change and the maps.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "pgm_reader.h"
#include "reference_kernels.h"
#include "tests/support/test_support.h"

namespace {

using namespace quindor::test;
using quindor::Image;

// Compared with == after a successful run, so the plug-in must print exactly this and nothing
// more, trailing spaces included.
constexpr const char kBanner[] =
    "####################################### \n"
    "###           WATERSHED             ### \n"
    "####################################### \n";

struct Expected {
  std::vector<uint8_t> gradient;
  std::vector<int32_t> labels;
  std::vector<double> scaled;
};

// Takes band-sequential samples and needs at least one. The range spans all bands together, not
// each band: with a low of -64 and a high of 896, a sample of 416 becomes 480 / 960 = 0.5.
Expected reference_pipeline(const std::vector<double> &bv, guint32 w, guint32 h, guint32 bands) {
  Expected e;
  const auto [low, high] = std::minmax_element(bv.begin(), bv.end());
  const double lo = *low, range = *high - *low;
  // A constant image has range 0, and the test here avoids dividing by it. The tests compare these
  // doubles exactly, so the order of the operations matters.
  for (const double v : bv) e.scaled.push_back(range == 0 ? 0.0 : (v - lo) / range);
  // The border goes into a separate copy, so e.scaled keeps w * h * bands samples and can be
  // compared directly with the image's.
  const std::vector<double> padded = quindor::reference::pad_bands(e.scaled, w, h, bands);
  e.gradient.resize(size_t(w) * h);
  quindor::reference::rcmg(padded.data(), e.gradient.data(), w, h, bands);
  e.labels.resize(size_t(w) * h);
  quindor::reference::ca_watershed(e.gradient.data(), e.labels.data(), int(w), int(h));
  return e;
}

// Member order matters: the scratch folder is entered before the library is opened, so a relative
// plug-in path would be looked up from there. The library is closed before the folder goes, and
// `run` points into it. SetUp comes after both, which puts plugins/output inside the scratch
// folder.
class WatershedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("plugins", 0777);
    mkdir("plugins/output", 0777);
  }
  TempDir dir{true};
  PluginLibrary library{"watershed"};
  run_fn run = library.fn<run_fn>("run");

  // The -1 tells a run that never set its failure flag from one that reported 0 or 1.
  struct Outcome {
    int fail = -1;
    std::string out;
  };
  // The return value must be 0 even for a run that fails; failure is reported only through the
  // flag, which the caller checks.
  Outcome call(image_struct *image, guint32 **classification, guint32 **segmentation) {
    Outcome o;
    StdoutCapture capture;
    EXPECT_EQ(run(image, nullptr, nullptr, classification, segmentation, nullptr, &o.fail), 0u);
    o.out = capture.finish();
    return o;
  }
};

TEST_F(WatershedPlugin, DescribesItself) {
  EXPECT_EQ(library.text("plugin_name"), "Watershed");
  EXPECT_EQ(library.text("plugin_version"), "1.0");
  EXPECT_EQ(library.text("plugin_description"),
            "Segmentation algorithm that incorporates an RCMG algorithm\nthat reduces the bands "
            "of the hyperspectral image to a \nsingle band.\n");
  EXPECT_EQ(library.fn<ambito_fn>("ambito")(), 5u);
  EXPECT_EQ(library.fn<num_param_fn>("num_param")(), 0u);
  EXPECT_EQ(library.fn<tamano_total_param_fn>("tamano_total_param")(), 0u);
  EXPECT_EQ(library.fn<parametros_fn>("parametros")(0), 0u);
  // The x bytes are markers: asking for a parameter that does not exist must return 1 and leave
  // the first byte as it was.
  guchar buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(library.fn<parametro_data_fn>("parametro_data")(0, buffer), 1);
  EXPECT_EQ(buffer[0], 'x');
}

// The run rescales the samples on its way through the gradient, the rows on
// the edges of the threads' row blocks ahead of the rest; the sizes and
// thread counts give one block, a last block of one and of two rows, many
// blocks, and an image with no range.
TEST_F(WatershedPlugin, SegmentsLikeTheReferencePipelineWhateverTheLayout) {
  const struct {
    guint32 w, h, bands;
    int threads;
    bool constant;
  } cases[] = {{11, 8, 5, 1, false}, {6, 9, 3, 2, false}, {7, 10, 4, 2, false},
               {9, 37, 6, 7, false}, {5, 12, 2, 2, true}};
  const int saved_threads = omp_get_max_threads();
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> sample(-40.0, 900.0);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.bands << " at "
                                    << c.threads << " threads");
    const guint32 w = c.w, h = c.h, bands = c.bands;
    std::vector<double> bv(size_t(w) * h * bands, 3.5);
    // Rounding down to multiples of 64 leaves at most 16 levels, from -64 to 896: a sample of 130
    // becomes 128 and one of -10 becomes -64.
    if (!c.constant)
      for (double &v : bv) v = std::floor(sample(rng) / 64) * 64;  // terraces give flat areas
    const Expected expected = reference_pipeline(bv, w, h, bands);
    if (!c.constant) {
      // Guards the test itself: with only one or two labels, a match with the reference would
      // prove little.
      ASSERT_GT(std::set<int32_t>(expected.labels.begin(), expected.labels.end()).size(), 2u);
    }
    omp_set_num_threads(c.threads);

    // Both layouts hold the same samples, so one expected result serves both. The image is rebuilt
    // each time because the run rescales it and leaves it in BV.
    for (const data_type_enum layout : {BV, PV}) {
      SCOPED_TRACE(layout == BV ? "BV" : "PV");
      Image image =
          image_with(w, h, bands, layout, layout == BV ? bv : to_pixel_view(bv, w * h, bands));
      guint32 *classification = static_cast<guint32 *>(std::calloc(w * h, sizeof(guint32)));
      classification[3] = 4;
      // Deliberately too small for any of these images, so the run has to supply another block. It
      // comes from malloc and the test never frees it by this name; below, only what segmentation
      // then points to is freed.
      guint32 *old_segmentation = static_cast<guint32 *>(std::malloc(sizeof(guint32) * 3));
      guint32 *segmentation = old_segmentation;
      const Outcome o = call(image.get(), &classification, &segmentation);
      EXPECT_EQ(o.fail, 0);
      EXPECT_EQ(o.out, kBanner);
      ASSERT_NE(segmentation, nullptr);
      EXPECT_EQ(std::vector<int32_t>(segmentation, segmentation + w * h), expected.labels);
      EXPECT_EQ(classification[3], 4u);
      EXPECT_EQ(get_image_data_type(image.get()), BV);
      EXPECT_EQ(samples_of(image.get()), expected.scaled);

      // Each layout's run writes this same path, so the file is decoded before the next run.
      const Pgm pgm = decode_pgm(read_file("plugins/output/watershed.pgm"));
      ASSERT_TRUE(pgm.ok);
      EXPECT_EQ(pgm.width, w);
      EXPECT_EQ(pgm.height, h);
      EXPECT_EQ(std::vector<uint8_t>(pgm.samples.begin(), pgm.samples.end()), expected.gradient);
      std::free(classification);
      std::free(segmentation);
    }
  }
  omp_set_num_threads(saved_threads);
}

// The samples differ, so this is not the constant case: they rescale to 0, 1 and about 0.29, yet
// gradient and label must be 0. It also passes no classification map and a null segmentation.
TEST_F(WatershedPlugin, SinglePixelImageGivesLabelZero) {
  Image image = image_with(1, 1, 3, BV, {0.2, 0.9, 0.4});
  guint32 *segmentation = nullptr;
  EXPECT_EQ(call(image.get(), nullptr, &segmentation).fail, 0);
  ASSERT_NE(segmentation, nullptr);
  EXPECT_EQ(segmentation[0], 0u);
  const Pgm pgm = decode_pgm(read_file("plugins/output/watershed.pgm"));
  ASSERT_TRUE(pgm.ok);
  EXPECT_EQ(pgm.samples, std::vector<uint32_t>{0});
  std::free(segmentation);
}

// The map is on the stack, so the run must neither free nor replace it when it fails.
TEST_F(WatershedPlugin, MissingImageFailsAndKeepsTheMap) {
  guint32 block[2] = {1, 1};
  guint32 *segmentation = block;
  const Outcome o = call(nullptr, nullptr, &segmentation);
  EXPECT_EQ(o.fail, 1);
  EXPECT_EQ(segmentation, block);
  EXPECT_NE(o.out.find("Watershed: there is no image"), std::string::npos);
}

}  // namespace
