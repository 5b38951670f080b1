// The pcaprofile plug-in through its exports, as the host calls it, and
// through `quindor run`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "chain_model.h"
#include "image_files.h"
#include "plugin_registry.h"
#include "test_support.h"

namespace {

using quindor::Image;
using quindor::test::image_with;
using quindor::test::PluginLibrary;
using quindor::test::samples_of;
using quindor::test::StderrCapture;
using quindor::test::StdoutCapture;
using quindor::test::to_pixel_view;

using profile_fn = void (*)(float *, float *, int, int, int, int, int, int *);

const char kBanner[] =
    "##################################### \n"
    "###           PCAS-EMP            ### \n"
    "##################################### \n";

// Lays the three texts out as run reads them: 4 bytes for the number of components, 4 for the
// count and 256 for the radius text, 264 in all. The zero fill ends any text shorter than its
// field; one that fills its field has no terminator, and longer text is cut.
std::vector<guchar> block(const std::string &pcs, const std::string &count,
                          const std::string &radius) {
  std::vector<guchar> b(264, 0);
  std::memcpy(b.data(), pcs.data(), std::min<size_t>(pcs.size(), 4));
  std::memcpy(b.data() + 4, count.data(), std::min<size_t>(count.size(), 4));
  std::memcpy(b.data() + 8, radius.data(), std::min<size_t>(radius.size(), 256));
  return b;
}

// A cube of fields with distinct spectra plus noise, band-sequential.
std::vector<double> scene(guint32 w, guint32 h, guint32 bands, unsigned seed) {
  // The generator is seeded by the caller, so repeated calls with the same arguments give the same
  // cube, and expected values can be computed from it.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> cube(size_t(w) * h * bands);
  for (guint32 b = 0; b < bands; ++b)
    for (guint32 y = 0; y < h; ++y)
      for (guint32 x = 0; x < w; ++x) {
        // Fields are tiles 4 pixels wide and 3 high, numbered 0 to 4. Pixel x=5, y=4 gives 1 + 2 *
        // 1 = 3, so it belongs to field 3, whose spectrum is a sine of frequency 1.2 per band
        // raised by 9.
        const int field = int(x / 4 + 2 * (y / 3)) % 5;
        cube[(size_t(b) * h + y) * w + x] =
            20.0 + 5.0 * std::sin(0.3 * b * (field + 1)) + field * 3.0 + noise(rng);
      }
  return cube;
}

// Loads the plug-in afresh for each test. The library member must stay declared before the
// function pointer, because members are initialised in order and the pointer is looked up in the
// library.
class PcaProfile : public ::testing::Test {
 protected:
  PluginLibrary lib{"pcaprofile"};
  run_fn run = lib.fn<run_fn>("run");
};

TEST_F(PcaProfile, DescriptiveValues) {
  EXPECT_EQ(lib.fn<ambito_fn>("ambito")(), 2u);
  EXPECT_EQ(lib.fn<num_param_fn>("num_param")(), 3u);
  auto parametros = lib.fn<parametros_fn>("parametros");
  EXPECT_EQ(parametros(0), 4u);
  EXPECT_EQ(parametros(1), 4u);
  EXPECT_EQ(parametros(2), 256u);
  // Index 3 is one past the last parameter: the size query answers 0 for it, and parametro_data
  // further down answers 1 instead of 0.
  EXPECT_EQ(parametros(3), 0u);
  EXPECT_EQ(lib.fn<tamano_total_param_fn>("tamano_total_param")(), 264u);
  auto data = lib.fn<parametro_data_fn>("parametro_data");
  guchar field[256];
  // Filling the buffer with a non-zero byte first makes the check meaningful: the default of the
  // radius field must clear all 256 bytes, not just the first.
  std::memset(field, 'x', sizeof field);
  EXPECT_EQ(data(2, field), 0);
  EXPECT_TRUE(std::all_of(field, field + 256, [](guchar c) { return c == 0; }));
  EXPECT_EQ(data(0, field), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(field), 4), std::string("7\0\0\0", 4));
  EXPECT_EQ(data(3, field), 1);
  EXPECT_EQ(lib.text("plugin_name"), "PCA-EMP");
  EXPECT_EQ(lib.text("plugin_version"), "1.0");

  const std::string help = lib.text("plugin_description");
  EXPECT_EQ(help.size(), 1137u);
  // Widths count characters while the size above counts bytes. The widths add up to 1110 and the
  // 24 line breaks make 1134; the other 3 bytes come from characters that take more than one byte
  // in UTF-8.
  const size_t widths[] = {51, 52, 0,  11, 55, 39, 62, 52, 51, 28, 47, 57,
                           55, 56, 57, 58, 29, 49, 57, 50, 57, 56, 39, 42};
  std::vector<std::string> lines;
  size_t start = 0;
  // Cuts one line per line break and leaves start just behind the last one. Text after the final
  // break would not become a line, which is why start is compared with the size afterwards.
  for (size_t nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(help.substr(start, nl - start));
  EXPECT_EQ(start, help.size());  // ends with a line break
  ASSERT_EQ(lines.size(), 24u);
  for (size_t i = 0; i < 24; ++i) {
    size_t characters = 0;  // UTF-8: count the bytes that start a character
    for (unsigned char ch : lines[i]) characters += (ch & 0xC0) != 0x80;
    EXPECT_EQ(characters, widths[i]) << "line " << i + 1;
  }
  EXPECT_EQ(lines[4], "    \u00b7 Number of PCs: The number of PCs to extract. The ");
  EXPECT_EQ(lines[5], "                 value default is 7.   ");
  EXPECT_EQ(lines[23], "                      1; opening/closing;1");
}

TEST_F(PcaProfile, DefaultRunPrintsEveryLineAndLaysOutTheBands) {
  const guint32 w = 12, h = 9, bands = 10;
  const size_t m = size_t(w) * h;
  const std::vector<double> cube = scene(w, h, bands, 1);
  Image image = image_with(w, h, bands, PV, to_pixel_view(cube, m, bands));
  // The block comes from malloc because the test releases whatever map points to with free at the
  // end. It is filled with 7 so that the zeros expected later cannot be left over from the input.
  guint32 *map = static_cast<guint32 *>(std::malloc(m * sizeof(guint32)));
  std::fill(map, map + m, 7u);
  guint32 *segmentation = nullptr;
  std::vector<guchar> param = block("7", "7", "");
  int fail = -1;
  StdoutCapture out;
  EXPECT_EQ(run(image.get(), nullptr, nullptr, &map, &segmentation, param.data(), &fail), 0u);
  const std::string printed = out.finish();
  EXPECT_EQ(fail, 0);

  std::string expected = std::string(kBanner) + "Inicio 1, fin 7, step 1\ntotal 7 SE\n";
  for (int i = 0; i < 7; ++i) expected += "SE(" + std::to_string(i) + ") radio " + std::to_string(i + 1) + "\n";
  expected += "1. COVARIANZA Y CENTER BLAS (108x10)\n2. SVD lapack 10x10\n3. PROFILE\n";
  EXPECT_EQ(printed, expected);

  ASSERT_EQ(get_image_data_type(image.get()), BV);
  // Each of the 7 components yields one plane for itself and two for each of the 7 elements: 7 *
  // (2 * 7 + 1) = 105. They follow the original bands, and the pixel-interleaved input comes back
  // band-sequential.
  ASSERT_EQ(get_image_bands(image.get()), bands + 105);
  EXPECT_EQ(get_image_width(image.get()), w);
  EXPECT_EQ(get_image_height(image.get()), h);
  const std::vector<double> result = samples_of(image.get());
  const double lowest = *std::min_element(cube.begin(), cube.end());
  // One shift, the smallest sample of the whole cube, applies to every band, so differences
  // between bands survive. The comparison is exact because the same double subtraction is repeated
  // here.
  for (size_t i = 0; i < m * bands; ++i) ASSERT_EQ(result[i], cube[i] - lowest) << i;
  // Profile planes, unlike the original bands, are each shifted by their own minimum, so every
  // plane touches 0. The cast to float and back shows that each sample is a single-precision value
  // widened to double.
  for (size_t t = 0; t < 105; ++t) {
    const auto first = result.begin() + (bands + t) * m;
    EXPECT_EQ(*std::min_element(first, first + m), 0.0) << "plane " << t;
    for (auto it = first; it != first + m; ++it) ASSERT_EQ(double(float(*it)), *it);
  }
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(std::all_of(map, map + m, [](guint32 v) { return v == 0; }));
  std::free(map);

  // The planes of each component are its profile, in order: rebuild it from
  // the component plane (the middle one) with the exported profile.
  auto profile = lib.fn<profile_fn>("computeDWT_EMP_CPU_4_2");
  int list[7] = {1, 2, 3, 4, 5, 6, 7};
  for (size_t j = 0; j < 7; ++j) {
    std::vector<float> component(m), expect(15 * m);
    // Component j starts 15 planes after the previous one and has itself at offset 7, between its
    // two groups of seven. For j = 2 that is plane 10 + 30 + 7 = 47. The stored plane has already
    // lost its minimum, so the rebuilt planes are compared after subtracting theirs, with a
    // tolerance for single-precision rounding.
    for (size_t p = 0; p < m; ++p) component[p] = float(result[(bands + j * 15 + 7) * m + p]);
    profile(component.data(), expect.data(), int(w), int(h), 1, 15, 7, list);
    for (size_t t = 0; t < 15; ++t) {
      const float low = *std::min_element(expect.begin() + t * m, expect.begin() + (t + 1) * m);
      for (size_t p = 0; p < m; ++p)
        ASSERT_NEAR(result[(bands + j * 15 + t) * m + p], expect[t * m + p] - low, 1e-3)
            << "component " << j << " plane " << t;
    }
  }
}

TEST_F(PcaProfile, ScoresAreThePrincipalComponentsUpToSign) {
  // Two bands: component 1 along (1, 1), component 2 along (1, -1).
  const guint32 w = 20, h = 10;
  const size_t m = size_t(w) * h;
  std::mt19937 rng(3);
  std::normal_distribution<double> big(0.0, 10.0), small(0.0, 1.0);
  std::vector<double> cube(2 * m), along(m);
  for (size_t p = 0; p < m; ++p) {
    // The large spread enters both bands with the same sign and the small one with opposite signs,
    // which puts the leading axis close to (1, 1). The different offsets 5 and 8 show whether each
    // band is centred on its own mean.
    along[p] = big(rng);
    const double across = small(rng);
    cube[p] = 5.0 + along[p] + across;
    cube[m + p] = 8.0 + along[p] - across;
  }
  Image image = image_with(w, h, 2, BV, cube);
  guint32 *map = nullptr;
  // The radius range 40;50;1 selects no element, so the profile shrinks to the component plane
  // itself and result[2 * m] onwards can be compared directly with the scores.
  std::vector<guchar> param = block("1", "7", "40;50;1");
  int fail = -1;
  StdoutCapture out;
  run(image.get(), nullptr, nullptr, &map, nullptr, param.data(), &fail);
  const std::string printed = out.finish();
  EXPECT_NE(printed.find("total 0 SE\n1. COVARIANZA"), std::string::npos);
  ASSERT_EQ(get_image_bands(image.get()), 3u);  // bands + pcas: no element in the list
  const std::vector<double> result = samples_of(image.get());
  // Exact component 1 in double: the centred data on the leading axis.
  double mean[2] = {0, 0};
  for (size_t p = 0; p < m; ++p) mean[0] += cube[p] / m, mean[1] += cube[m + p] / m;
  double sxx = 0, sxy = 0, syy = 0;
  for (size_t p = 0; p < m; ++p) {
    const double a = cube[p] - mean[0], b = cube[m + p] - mean[1];
    sxx += a * a, sxy += a * b, syy += b * b;
  }
  // Closed form for the leading axis of a symmetric 2 x 2 matrix. With sxx equal to syy and sxy
  // positive, atan2 gives 90 degrees and half of it 45, the direction (1, 1).
  const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);
  std::vector<double> score(m);
  for (size_t p = 0; p < m; ++p)
    score[p] = (cube[p] - mean[0]) * std::cos(angle) + (cube[m + p] - mean[1]) * std::sin(angle);
  const double lo = *std::min_element(score.begin(), score.end());
  const double hi = *std::max_element(score.begin(), score.end());
  // A singular vector is defined only up to its sign, so the component may come out mirrored. The
  // order of the first two pixels tells which case holds: if it is reversed, subtracting the
  // minimum gives hi - score instead of score - lo.
  const bool flipped = result[2 * m] > result[2 * m + 1] ? score[0] < score[1] : score[0] > score[1];
  for (size_t p = 0; p < m; ++p)
    EXPECT_NEAR(result[2 * m + p], flipped ? hi - score[p] : score[p] - lo, 1e-3 * (hi - lo));
  EXPECT_NE(map, nullptr);
  std::free(map);
}

// The run's values fitted on a cube and applied to it again through the
// kernels give the run's own result, bit for bit, in both layouts and for
// element lists up, down and empty; applied to another cube they keep the
// fitted shift instead of that cube's smallest sample.
TEST_F(PcaProfile, FittedValuesRepeatTheRunAndStayFixedOnAnotherCube) {
  const guint32 w = 13, h = 9, bands = 6;
  const size_t m = size_t(w) * h;
  const std::vector<double> cube = scene(w, h, bands, 4);
  const std::vector<std::vector<std::string>> fields = {
      {"7", "7", ""}, {"3", "2", "2;9;3"}, {"2", "7", "9;2;3"}, {"2", "7", "40;50;1"}};
  // Results do not depend on the thread count (ThreadCounts checks that);
  // two threads keep the many small regions quick on a busy machine.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(2);
  for (data_type_enum layout : {PV, BV})
    for (const std::vector<std::string> &f : fields) {
      const std::vector<double> samples = layout == PV ? to_pixel_view(cube, m, bands) : cube;
      // Two images are built from the same samples because run rewrites the one it is given, while
      // the fit and its application need the unprocessed cube.
      Image image = image_with(w, h, bands, layout, samples);
      Image fitted_on = image_with(w, h, bands, layout, samples);
      const pcaprofile::ProfileFit fit = quindor::fit_profile_step(fitted_on.get(), f);
      const Image applied = quindor::apply_profile_step(fitted_on.get(), fit);
      guint32 *map = nullptr, *segmentation = nullptr;
      std::vector<guchar> param = block(f[0], f[1], f[2]);
      int fail = -1;
      StdoutCapture out;
      run(image.get(), nullptr, nullptr, &map, &segmentation, param.data(), &fail);
      out.finish();
      std::free(map);
      const std::vector<double> expected = samples_of(image.get()), got = samples_of(applied.get());
      ASSERT_EQ(got.size(), expected.size()) << f[2];
      // Comparing bytes is stricter than comparing values: it also tells 0.0 from -0.0. The sizes
      // are asserted first so that memcmp stays inside both buffers.
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
          << layout << " " << f[0] << "," << f[1] << "," << f[2];

      // With 5 added everywhere, a shift taken anew from this cube would also rise by about 5 and
      // hide the change. Keeping the fitted shift leaves the samples 5 higher. The result is
      // indexed band by band for both layouts, so cube serves as the reference even when the input
      // was interleaved.
      std::vector<double> brighter = samples;
      for (double &v : brighter) v += 5.0;
      Image other = image_with(w, h, bands, layout, brighter);
      const std::vector<double> moved = samples_of(quindor::apply_profile_step(other.get(), fit).get());
      for (size_t i = 0; i < m * bands; i += 7)
        ASSERT_EQ(moved[i], cube[i] + 5.0 - fit.shift) << i;
    }
  omp_set_num_threads(threads);
}

TEST_F(PcaProfile, OnePixelAndOneBand) {
  Image image = image_with(1, 1, 3, BV, {4.0, 1.0, 9.0});
  guint32 *map = nullptr;
  std::vector<guchar> param = block("2", "2", "");
  int fail = -1;
  StdoutCapture out;
  run(image.get(), nullptr, nullptr, &map, nullptr, param.data(), &fail);
  out.finish();
  EXPECT_EQ(fail, 0);
  // Two components with two elements each give 2 * (2 * 2 + 1) = 10 planes behind the 3 bands.
  ASSERT_EQ(get_image_bands(image.get()), 3u + 5 * 2);
  const std::vector<double> result = samples_of(image.get());
  // The smallest sample is 1, so 4, 1, 9 become 3, 0, 8. A single pixel equals its own mean, so
  // the centred data, the scores and every plane derived from them are 0.
  EXPECT_EQ(std::vector<double>(result.begin(), result.begin() + 3), (std::vector<double>{3, 0, 8}));
  for (size_t i = 3; i < result.size(); ++i) EXPECT_EQ(result[i], 0.0);
  std::free(map);
}

// A decomposition that fails, or a scatter matrix that is not finite
// (squares that overflow single precision, a NaN sample), gives no basis:
// the run says so, reports failure and leaves image and map as they were.
TEST_F(PcaProfile, FailedDecompositionFailsAndLeavesTheImageAlone) {
  // 1e30 itself fits in single precision, but its square, 1e60, is far above the largest float,
  // about 3.4e38, so the scatter sum becomes infinite. The NaN instead spreads through every sum
  // it enters.
  const double nan = std::nan("");
  struct Case {
    const char *what;
    guint32 w, h, bands;
    data_type_enum layout;
    std::vector<double> samples;
  } cases[] = {
      {"infinite scatter", 2, 2, 1, BV, {0.0, 1e30, 0.0, 1e30}},
      {"one NaN sample", 2, 2, 2, BV, {1.0, 2.0, nan, 4.0, 5.0, 6.0, 7.0, 9.0}},
      {"pixel-interleaved, infinite", 2, 1, 2, PV, {0.0, 1e30, 1e30, 0.0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Image image = image_with(c.w, c.h, c.bands, c.layout, c.samples);
    // The map is an array on the stack, so a failing run must neither free it nor replace it; the
    // pointer is compared afterwards. Starting fail at 0 means the 1 has to be written by the run.
    guint32 map_block[4] = {1, 2, 3, 4};
    guint32 *map = map_block;
    std::vector<guchar> param = block("1", "1", "");
    int fail = 0;
    StderrCapture err;
    StdoutCapture out;
    run(image.get(), nullptr, nullptr, &map, nullptr, param.data(), &fail);
    out.finish();
    const std::string errors = err.finish();
    EXPECT_EQ(fail, 1);
    EXPECT_NE(errors.find(" ERROR lapack dgesvd"), std::string::npos) << errors;
    EXPECT_EQ(map, map_block);
    EXPECT_EQ(get_image_bands(image.get()), c.bands);
    EXPECT_EQ(get_image_data_type(image.get()), c.layout);
    const std::vector<double> after = samples_of(image.get());
    ASSERT_EQ(after.size(), c.samples.size());
    // Bytes are compared because the NaN sample is unequal to itself and would fail a comparison
    // by value even when untouched.
    EXPECT_EQ(std::memcmp(after.data(), c.samples.data(), after.size() * sizeof(double)), 0);
  }
}

TEST_F(PcaProfile, NullImageFailsAndKeepsTheMap) {
  guint32 map_block[4] = {1, 2, 3, 4};
  guint32 *map = map_block;
  std::vector<guchar> param = block("7", "7", "");
  int fail = 0;
  StdoutCapture out;
  run(nullptr, nullptr, nullptr, &map, nullptr, param.data(), &fail);
  const std::string printed = out.finish();
  EXPECT_EQ(fail, 1);
  EXPECT_EQ(map, map_block);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // banner comes first. The size check below requires some further text after it.
  EXPECT_EQ(printed.rfind(kBanner, 0), 0u);
  EXPECT_GT(printed.size(), std::strlen(kBanner));
}

TEST_F(PcaProfile, MemoryThatCannotBeHadLeavesImageAndMapAlone) {
  // The record claims a cube far beyond any memory (40000 x 40000 x 4000).
  Image image = image_with(2, 2, 1, PV, {1, 2, 3, 4});
  // Only the record is enlarged; the buffer still holds four samples. The claimed cube has 6.4e12
  // samples, about 25.6 terabytes as floats, and a count beyond 32 bits. The address is kept to
  // show that a failed run does not swap the buffer.
  const double *data = get_image_data(image.get());
  set_image_width(image.get(), 40000);
  set_image_height(image.get(), 40000);
  set_image_bands(image.get(), 4000);
  guint32 map_block[4] = {1, 2, 3, 4};
  guint32 *map = map_block;
  std::vector<guchar> param = block("7", "7", "");
  int fail = 0;
  StdoutCapture out;
  StderrCapture err;
  run(image.get(), nullptr, nullptr, &map, nullptr, param.data(), &fail);
  const std::string errors = err.finish();
  out.finish();
  EXPECT_EQ(fail, 1);
  // The perror line (the sanitizer, when built in, may write a warning first).
  EXPECT_NE(errors.find("No se pudo reservar memoria para almacenar las im\u00e1genes con Float: "),
            std::string::npos)
      << errors;
  // The size must be asserted before the next line, since back() on an empty string is undefined.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), '\n');
  EXPECT_EQ(map, map_block);
  EXPECT_EQ(get_image_data(image.get()), data);
  EXPECT_EQ(get_image_data_type(image.get()), PV);
  EXPECT_EQ(get_image_bands(image.get()), 4000u);
  // The true dimensions go back in before the samples are read, because a reader that trusted the
  // claimed ones would run far past the four samples.
  set_image_width(image.get(), 2);
  set_image_height(image.get(), 2);
  set_image_bands(image.get(), 1);
  EXPECT_EQ(samples_of(image.get()), (std::vector<double>{1, 2, 3, 4}));
}

// Takes the path of a user: the cube is saved to a file, a separate quindor process applies the
// plug-in with its three parameters in order, and the saved result is loaded and checked here.
TEST(PcaProfileHost, QuindorRunWithARadiusRange) {
  quindor::test::TempDir dir;
  const guint32 w = 16, h = 11, bands = 9;
  const std::vector<double> cube = scene(w, h, bands, 2);
  {
    quindor::PluginRegistry registry(quindor::test::plugin_dir());
    Image image = image_with(w, h, bands, BV, cube);
    quindor::save_image(registry, dir.file("in.qdr"), image.get());
  }
  const quindor::test::ProcessResult r = quindor::test::run_quindor(
      {"--verbose", "run", "pcaprofile", "--image", dir.file("in.qdr"), "--save", dir.file("out.qdr"), "-p",
       "7", "-p", "7", "-p", "2;30;2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Inicio 2, fin 30, step 2\ntotal 15 SE\n"), std::string::npos) << r.out;
  // The last of the 15 elements has index 14 and radius 2 + 14 * 2 = 30, the top of the range. The
  // matrix has 16 * 11 = 176 rows, one for each pixel.
  EXPECT_NE(r.out.find("SE(14) radio 30\n1. COVARIANZA Y CENTER BLAS (176x9)\n"), std::string::npos);
  quindor::PluginRegistry registry(quindor::test::plugin_dir());
  Image saved = quindor::load_image(registry, dir.file("out.qdr"));
  // Fifteen elements give 2 * 15 + 1 = 31 planes for each of the 7 components, so 217 planes
  // follow the 9 bands and the file holds 226. The size is asserted first because the loops below
  // index that far.
  ASSERT_EQ(get_image_bands(saved.get()), bands + 31u * 7u);
  const std::vector<double> result = samples_of(saved.get());
  const double lowest = *std::min_element(cube.begin(), cube.end());
  const size_t m = size_t(w) * h;
  // Exact equality also covers the files: saving and loading on both sides of the run must keep
  // the doubles unchanged.
  for (size_t i = 0; i < m * bands; ++i) ASSERT_EQ(result[i], cube[i] - lowest);
  for (size_t t = 0; t < 31u * 7u; ++t) {
    const auto first = result.begin() + (bands + t) * m;
    EXPECT_EQ(*std::min_element(first, first + m), 0.0);
  }
}

}  // namespace
