// What classify does to a cube before its stages: no-data pixels (any band
// at the ENVI data ignore value, or --nodata) kept out of training and
// testing and 0 in every map; bad bands dropped exactly as if cut by hand;
// the false-colour bands chosen by wavelength.  The scenes are small ENVI
// files written here, header by hand, read through the gdal plug-in.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/workflow/classify.h"
#include "host/workflow/cube_preparation.h"
#include "host/workflow/pictures.h"
#include "host/synthetic_scene.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

constexpr size_t kWidth = 40, kHeight = 36, kBands = 20;
constexpr double kFill = -9999;

Scene small_scene() { return make_scene({kWidth, kHeight, kBands, 4, 8}); }

// An ENVI cube (float64, band-sequential) at `stem`.img with its header;
// `header_extra` lines are appended to the header.
void write_envi(const std::string &stem, const std::vector<double> &bsq, size_t bands,
                const std::string &header_extra) {
  write_file(stem + ".img", double_bytes(bsq));
  write_file(stem + ".hdr", "ENVI\nsamples = " + std::to_string(kWidth) + "\nlines = " +
                                std::to_string(kHeight) + "\nbands = " + std::to_string(bands) +
                                "\nheader offset = 0\nfile type = ENVI Standard\ndata type = 5\n"
                                "interleave = bsq\nbyte order = 0\n" +
                                header_extra);
}

bool gdal_available() {
  struct stat info;
  return stat(plugin_path("gdal").c_str(), &info) == 0;
}

ProcessResult classify(const TempDir &dir, const std::string &cube, const std::string &out,
                       std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "--plugins", plugin_dir(), "classify", cube, dir.file("gt.qdr"), "--out", dir.file(out),
      "--train",   "10%",        "--seed",   "5",  "--profile",        "3,2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_quindor(args, dir.path());
}

const char *const kClassMaps[] = {"baseline", "svm", "shedvote", "smoothing"};

// The number after "key": in accuracy.json (the first one).
long json_count(const std::string &json, const std::string &key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": (\\d+)"))) return -1;
  return std::stol(m[1]);
}

// A stage's overall accuracy in accuracy.json.
double json_oa(const std::string &json, const std::string &stage) {
  std::smatch m;
  if (!std::regex_search(
          json, m,
          std::regex("\"name\": \"" + stage + "\", \"seconds\": [0-9.]+, \"oa\": ([0-9.]+)")))
    return -1;
  return std::stod(m[1]);
}

}  // namespace

TEST(CubePreparation, AnyBandMarksAPixelAndItTakesTheNearestValidSpectrum) {
  // 3 x 1 pixels x 2 bands; pixel 1 holds the value in band 1 only.
  const std::vector<double> bv = {1, 2, 4, 10, kFill, 30};
  const std::vector<double> pv = to_pixel_view(bv, 3, 2);
  std::vector<uint8_t> mask_bv(3), mask_pv(3);
  EXPECT_EQ(mark_nodata(bv.data(), 3, 2, true, kFill, mask_bv.data()), 1u);
  EXPECT_EQ(mark_nodata(pv.data(), 3, 2, false, kFill, mask_pv.data()), 1u);
  EXPECT_EQ(mask_bv, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(mask_pv, mask_bv);
  const std::vector<size_t> sources = nearest_sources(mask_bv.data(), 3, 1);
  EXPECT_EQ(sources, (std::vector<size_t>{0, 0, 2}));  // the left one of two equally near
  std::vector<double> filled = bv, filled_pv = pv;
  copy_pixels(filled.data(), 3, 2, true, sources);
  copy_pixels(filled_pv.data(), 3, 2, false, sources);
  EXPECT_EQ(filled, (std::vector<double>{1, 1, 4, 10, 10, 30}));
  EXPECT_EQ(filled_pv, to_pixel_view(filled, 3, 2));
  // 4 x 3, the valid pixels x: every other pixel from the nearest, by steps.
  //   x . . .        0 0 0 7
  //   . . . x   ->   0 0 7 7
  //   . . . .        0 0 7 7  (pixel 9 ties: the breadth-first order decides, always alike)
  std::vector<uint8_t> holes(12, 1);
  holes[0] = holes[7] = 0;
  EXPECT_EQ(nearest_sources(holes.data(), 4, 3),
            (std::vector<size_t>{0, 0, 0, 7, 0, 0, 7, 7, 0, 0, 7, 7}));
  // A NaN value matches NaN samples, and nothing else.
  const std::vector<double> with_nan = {1, NAN, 3, 4, 5, 6};
  EXPECT_EQ(mark_nodata(with_nan.data(), 3, 2, true, NAN, mask_bv.data()), 1u);
  EXPECT_EQ(mask_bv, (std::vector<uint8_t>{0, 1, 0}));
  // A bad-band list that does not have one flag a band describes other bands.
  const guint8 flags[4] = {1, 0, 1, 0};
  EXPECT_EQ(bad_band_indices(flags, 4, 4), (std::vector<size_t>{1, 3}));
  EXPECT_TRUE(bad_band_indices(flags, 4, 5).empty());
}

TEST(CubePreparation, DroppedBandsTakeTheirMetadataAlongInBothLayouts) {
  const std::vector<double> bv = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 pixels x 3 bands
  for (data_type_enum layout : {BV, PV}) {
    Image cube = image_with(3, 1, 3, layout, layout == BV ? bv : to_pixel_view(bv, 3, 3));
    char error[CUBEDATA_ERROR_SIZE] = "";
    const double wavelengths[3] = {0.45, 0.55, 0.65};
    const guint8 flags[3] = {1, 0, 1};
    ASSERT_EQ(set_image_wavelengths(cube.get(), wavelengths, 3, error), 0);
    ASSERT_EQ(set_image_bbl(cube.get(), flags, 3, error), 0);
    ASSERT_EQ(set_image_wavelength_units(cube.get(), "Micrometers", error), 0);
    ClassifyOptions o;
    const CubePreparation prepared = prepare_cube(cube, o);
    EXPECT_EQ(prepared.dropped_bands, (std::vector<size_t>{1}));
    ASSERT_EQ(get_image_bands(cube.get()), 2u);
    const std::vector<double> kept = samples_of(cube.get());
    const std::vector<double> want = {1, 2, 3, 7, 8, 9};
    EXPECT_EQ(kept, layout == BV ? want : to_pixel_view(want, 3, 2)) << layout;
    guint32 count = 0;
    const double *w = get_image_wavelengths(cube.get(), &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(w[0], 0.45);
    EXPECT_EQ(w[1], 0.65);
    EXPECT_STREQ(get_image_wavelength_units(cube.get()), "Micrometers");
    o.keep_bad_bands = true;
    Image again = image_with(3, 1, 3, BV, bv);
    ASSERT_EQ(set_image_bbl(again.get(), flags, 3, error), 0);
    EXPECT_TRUE(prepare_cube(again, o).dropped_bands.empty());
    EXPECT_EQ(get_image_bands(again.get()), 3u);
  }
}

TEST(Pictures, FalseColourBandsByWavelength) {
  const std::vector<double> nm = {400, 450, 470, 500, 550, 600, 640, 700, 800};
  std::vector<double> um;
  for (double v : nm) um.push_back(v / 1000);
  const std::vector<double> swir = {1000, 1500, 2000, 2500};
  struct Case {
    const char *what;
    const std::vector<double> *wavelengths;
    const char *units;
    bool by_wavelength;
    std::array<size_t, 3> bands;
  } cases[] = {
      {"nanometres", &nm, "Nanometers", true, {6, 4, 2}},
      {"nm", &nm, "nm", true, {6, 4, 2}},
      {"micrometres", &um, "Micrometers", true, {6, 4, 2}},
      {"µm", &um, "\xc2\xb5m", true, {6, 4, 2}},
      {"no units", &nm, "", false, false_colour_bands(9)},
      {"other units", &nm, "Unknown", false, false_colour_bands(9)},
      {"no wavelengths", nullptr, "nm", false, false_colour_bands(9)},
      {"beyond the visible", &swir, "nm", false, false_colour_bands(4)},
  };
  for (const Case &c : cases) {
    const size_t bands = c.wavelengths ? c.wavelengths->size() : 9;
    const FalseColourChoice chosen =
        choose_false_colour(bands, c.wavelengths ? c.wavelengths->data() : nullptr, bands, c.units);
    EXPECT_EQ(chosen.by_wavelength, c.by_wavelength) << c.what;
    EXPECT_EQ(chosen.bands, c.bands) << c.what;
  }
  // Between bands, the nearer one; the caption names what was chosen.
  const std::vector<double> coarse = {455, 545, 652};
  const FalseColourChoice chosen = choose_false_colour(3, coarse.data(), 3, "nm");
  EXPECT_EQ(chosen.bands, (std::array<size_t, 3>{2, 1, 0}));
  EXPECT_EQ(false_colour_title(chosen),
            "false colour of the cube (bands 2, 1, 0 at 652, 545, 455 nm)");
  EXPECT_EQ(false_colour_title(choose_false_colour(3, coarse.data(), 3, "")),
            "false colour of the cube (bands 1, 1, 0)");
  const std::vector<double> in_um = {0.4702, 0.5498, 0.6413};
  EXPECT_EQ(false_colour_title(choose_false_colour(3, in_um.data(), 3, "micrometers")),
            "false colour of the cube (bands 2, 1, 0 at 641.3, 549.8, 470.2 nm)");
}

TEST(Classify, NoDataPixelsNeitherTrainNorTestAndAreZeroInEveryMap) {
  if (!gdal_available()) GTEST_SKIP() << "no gdal plug-in in this build";
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  const Scene scene = small_scene();
  const size_t pixels = kWidth * kHeight;
  std::vector<double> cube = scene.cube;
  std::set<size_t> nodata;
  for (size_t p = 0; p < 4 * kWidth; ++p) nodata.insert(p);  // the first four rows, every band
  nodata.insert(20 * kWidth + 17);                           // one pixel, one band
  for (size_t p : nodata)
    for (size_t b = 0; b < kBands; ++b)
      if (p < 4 * kWidth || b == 7) cube[b * pixels + p] = kFill;
  write_envi(dir.file("cube"), cube, kBands, "data ignore value = -9999\n");
  LabelMap truth(kWidth, kHeight);
  for (size_t p = 0; p < pixels; ++p) truth.data[p] = scene.labels[p];
  save_map(registry, dir.file("gt.qdr"), truth);

  const ProcessResult r = classify(dir, dir.file("cube.hdr"), "out");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("no-data value -9999 (the cube's metadata): " +
                       std::to_string(nodata.size()) + " pixels neither train nor test"),
            std::string::npos)
      << r.out;
  const std::string json = read_file(dir.file("out/accuracy.json"));
  EXPECT_EQ(json_count(json, "training_pixels") + json_count(json, "test_pixels"),
            long(pixels - nodata.size()));
  EXPECT_NE(
      json.find("\"nodata\": {\"value\": -9999, \"from\": \"the cube's metadata\", \"pixels\": " +
                std::to_string(nodata.size()) + "}"),
      std::string::npos)
      << json;
  for (const char *stage : kClassMaps) {
    const LabelMap map = load_map(registry, dir.file(std::string("out/") + stage + ".qdr"), stage);
    for (size_t p = 0; p < pixels; ++p)
      ASSERT_EQ(map.data[p] == 0, nodata.count(p) == 1) << stage << " pixel " << p;
  }

  // The classifier is pixel-wise: with the no-data pixels unlabelled, so
  // that the training draw is the same, its maps elsewhere are the maps of
  // the cube without any fill value at all.
  for (size_t p : nodata) truth.data[p] = 0;
  save_map(registry, dir.file("gt.qdr"), truth);
  write_envi(dir.file("clean"), scene.cube, kBands, "");
  const ProcessResult filled =
      classify(dir, dir.file("cube.hdr"), "filled", {"--steps", "baseline"});
  const ProcessResult clean =
      classify(dir, dir.file("clean.hdr"), "clean", {"--steps", "baseline"});
  ASSERT_EQ(filled.status, 0) << filled.err;
  ASSERT_EQ(clean.status, 0) << clean.err;
  const LabelMap a = load_map(registry, dir.file("filled/baseline.qdr"), "baseline");
  const LabelMap b = load_map(registry, dir.file("clean/baseline.qdr"), "baseline");
  for (size_t p = 0; p < pixels; ++p) {
    if (nodata.count(p)) continue;
    ASSERT_EQ(a.data[p], b.data[p]) << p;
  }
  // The rest of the chain sees the scene continued there, not the fill
  // value: it does about as well as on the clean cube (1.1 points worse
  // with the fill value kept, 2.1 with the valid pixels' mean filled in).
  const ProcessResult chain = classify(dir, dir.file("cube.hdr"), "chain");
  const ProcessResult clean_chain = classify(dir, dir.file("clean.hdr"), "clean_chain");
  ASSERT_EQ(chain.status, 0) << chain.err;
  ASSERT_EQ(clean_chain.status, 0) << clean_chain.err;
  const double oa = json_oa(read_file(dir.file("chain/accuracy.json")), "smoothing");
  const double clean_oa = json_oa(read_file(dir.file("clean_chain/accuracy.json")), "smoothing");
  EXPECT_GT(oa, clean_oa - 0.01);

  // --nodata none takes every pixel as data; --nodata VALUE names it for a
  // cube file that does not.
  const ProcessResult none =
      classify(dir, dir.file("cube.hdr"), "none", {"--steps", "baseline", "--nodata", "none"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out.find("no-data value"), std::string::npos);
  EXPECT_EQ(load_map(registry, dir.file("none/baseline.qdr"), "map").data[0] == 0, false);
  Image qdr = image_with(kWidth, kHeight, kBands, BV, cube);
  save_image(registry, dir.file("cube.qdr"), qdr.get());
  const ProcessResult given =
      classify(dir, dir.file("cube.qdr"), "given", {"--steps", "baseline", "--nodata", "-9999"});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(read_file(dir.file("given/baseline.qdr")), read_file(dir.file("filled/baseline.qdr")));
  EXPECT_NE(given.out.find("(--nodata): 161 pixels"), std::string::npos) << given.out;
}

TEST(Classify, BadBandsAreDroppedAsIfCutByHand) {
  if (!gdal_available()) GTEST_SKIP() << "no gdal plug-in in this build";
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  const Scene scene = small_scene();
  const size_t pixels = kWidth * kHeight;
  const std::set<size_t> bad = {0, 5, 6, 19};
  std::string flags, wavelengths;
  std::vector<double> cut;
  std::vector<double> cube = scene.cube;
  for (size_t b = 0; b < kBands; ++b) {
    flags += std::string(b ? ", " : "") + (bad.count(b) ? "0" : "1");
    wavelengths += std::string(b ? ", " : "") + std::to_string(400 + 20 * b);
    // Bad bands hold what bad bands hold: nothing like the scene.
    if (bad.count(b))
      for (size_t p = 0; p < pixels; ++p) cube[b * pixels + p] = (p * 7919 % 101) * 50.0;
    else
      cut.insert(cut.end(), scene.cube.begin() + b * pixels, scene.cube.begin() + (b + 1) * pixels);
  }
  write_envi(
      dir.file("cube"), cube, kBands,
      "bbl = {" + flags + "}\nwavelength units = Nanometers\nwavelength = {" + wavelengths + "}\n");
  write_envi(dir.file("cut"), cut, kBands - bad.size(), "");
  LabelMap truth(kWidth, kHeight);
  for (size_t p = 0; p < pixels; ++p) truth.data[p] = p % 9 ? scene.labels[p] : 0;
  save_map(registry, dir.file("gt.qdr"), truth);

  const ProcessResult dropped = classify(dir, dir.file("cube.hdr"), "dropped");
  const ProcessResult by_hand = classify(dir, dir.file("cut.hdr"), "by_hand");
  const ProcessResult kept = classify(dir, dir.file("cube.hdr"), "kept", {"--keep-bad-bands"});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  ASSERT_EQ(by_hand.status, 0) << by_hand.err;
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(dropped.out.find("bad bands dropped: 1, 6, 7, 20 (4 of 20; --keep-bad-bands keeps "
                             "them)"),
            std::string::npos)
      << dropped.out;
  const std::regex features(R"(training on \d+ pixels, (\d+) features)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dropped.out, m, features)) << dropped.out;
  EXPECT_EQ(m[1], "16");
  ASSERT_TRUE(std::regex_search(kept.out, m, features)) << kept.out;
  EXPECT_EQ(m[1], "20");
  EXPECT_EQ(kept.out.find("bad bands dropped"), std::string::npos);
  for (const char *stage : {"baseline", "svm", "shedvote", "smoothing", "segmentation"}) {
    const std::string file = std::string("/") + stage + ".qdr";
    EXPECT_EQ(read_file(dir.file("dropped") + file), read_file(dir.file("by_hand") + file))
        << stage;
  }
  EXPECT_NE(read_file(dir.file("dropped/baseline.qdr")), read_file(dir.file("kept/baseline.qdr")));
  const std::string json = read_file(dir.file("dropped/accuracy.json"));
  EXPECT_NE(json.find("\"bands\": {\"loaded\": 20, \"dropped\": [0, 5, 6, 19], "
                      "\"keep_bad_bands\": false}"),
            std::string::npos)
      << json;
  EXPECT_NE(read_file(dir.file("kept/accuracy.json"))
                .find("\"bands\": {\"loaded\": 20, \"dropped\": [], \"keep_bad_bands\": true}"),
            std::string::npos);
  // The false colour follows the kept bands' wavelengths: of the 16 kept,
  // 640 nm is band 9, and the first of two equally near ones, 540 and 460
  // nm, bands 4 and 2.
  const std::string report = read_file(dir.file("dropped/report.html"));
  EXPECT_NE(report.find("false colour of the cube (bands 9, 4, 2 at 640, 540, 460 nm)"),
            std::string::npos);
}
