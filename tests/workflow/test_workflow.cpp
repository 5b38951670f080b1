// The classification workflow: the training draw, the accuracy figures
// against a confusion matrix worked out by hand, the pictures as a PNG
// reader sees them, and `quindor classify` end to end on a small scene.
#include <matio.h>
#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "accuracy.h"
#include "classify.h"
#include "noise_estimate.h"
#include "pictures.h"
#include "single_bands.h"
#include "svm_classifier.h"
#include "synthetic_scene.h"
#include "test_support.h"
#include "training_split.h"

using namespace quindor;
using namespace quindor::test;

namespace {

struct DecodedPng {
  png_uint_32 width = 0, height = 0;
  int color_type = -1;
  std::vector<png_color> palette;
  std::vector<uint8_t> pixels;  // rows as stored
};

DecodedPng decode_png(const std::string &path) {
  DecodedPng out;
  std::unique_ptr<FILE, int (*)(FILE *)> owned(std::fopen(path.c_str(), "rb"), std::fclose);
  FILE *file = owned.get();
  if (!file) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return DecodedPng();
  }
  png_init_io(png, file);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.color_type = png_get_color_type(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries)) out.palette.assign(palette, palette + entries);
  const size_t row = png_get_rowbytes(png, info);
  out.pixels.resize(row * out.height);
  for (png_uint_32 y = 0; y < out.height; ++y) png_read_row(png, out.pixels.data() + y * row, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

struct SceneSize {
  size_t width, height, bands;
  int materials, fields;
};

// A synthetic scene as dir/cube.qdr and its labels as dir/gt.qdr; with
// `holes` > 0 every holes-th pixel of the ground truth is unlabelled.
void write_scene(const PluginRegistry &registry, const TempDir &dir, const SceneSize &size,
                 size_t holes) {
  SceneSettings settings;
  settings.width = size.width;
  settings.height = size.height;
  settings.bands = size.bands;
  settings.materials = size.materials;
  settings.fields = size.fields;
  const Scene scene = make_scene(settings);
  Image cube = make_image(guint32(size.width), guint32(size.height), guint32(size.bands), BV);
  std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()));
  LabelMap truth(size.width, size.height);
  std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
  for (size_t p = 0; holes > 0 && p < truth.size(); p += holes) truth.data[p] = 0;
  save_image(registry, dir.file("cube.qdr"), cube.get());
  save_map(registry, dir.file("gt.qdr"), truth);
}

}  // namespace

TEST(TrainingDraw, PerClassReproducibleAndDisjoint) {
  // Class 1: 40 pixels, class 2: 10, class 3: 1, class 4 absent, 0 unlabelled.
  std::vector<uint32_t> labels;
  labels.insert(labels.end(), 40, 1);
  labels.insert(labels.end(), 10, 2);
  labels.insert(labels.end(), 1, 3);
  labels.insert(labels.end(), 9, 0);
  labels.push_back(5);
  TrainingSplit a = draw_training_pixels(labels.data(), labels.size(), 5, parse_training_amount("10%"), 42);
  TrainingSplit b = draw_training_pixels(labels.data(), labels.size(), 5, parse_training_amount("0.1"), 42);
  EXPECT_EQ(a.train, b.train);
  EXPECT_EQ(a.train_per_class, (std::vector<size_t>{0, 4, 1, 1, 0, 1}));
  EXPECT_EQ(a.pixels_per_class[4], 0u);
  std::set<size_t> train(a.train.begin(), a.train.end()), test(a.test.begin(), a.test.end());
  EXPECT_EQ(train.size() + test.size(), 52u);  // every labelled pixel, once
  for (size_t p : a.train) EXPECT_EQ(test.count(p), 0u);
  for (size_t p : a.test) EXPECT_NE(labels[p], 0u);

  TrainingSplit other = draw_training_pixels(labels.data(), labels.size(), 5, parse_training_amount("10%"), 43);
  EXPECT_NE(other.train, a.train);

  // A count per class, never taking a class's last pixel from its test set.
  TrainingSplit counted = draw_training_pixels(labels.data(), labels.size(), 5, parse_training_amount("20"), 1);
  EXPECT_EQ(counted.train_per_class, (std::vector<size_t>{0, 20, 9, 1, 0, 1}));
}

TEST(TrainingDraw, AmountsAreParsedOrRefused) {
  EXPECT_TRUE(parse_training_amount("5%").fraction);
  EXPECT_DOUBLE_EQ(parse_training_amount("5%").share, 0.05);
  EXPECT_FALSE(parse_training_amount("50").fraction);
  EXPECT_EQ(parse_training_amount("50").count, 50u);
  for (const char *bad : {"", "0", "-5", "5x", "150%", "2.5", "abc"})
    EXPECT_THROW(parse_training_amount(bad), std::runtime_error) << bad;
}

TEST(Accuracy, MatchesAHandWorkedConfusionMatrix) {
  // truth:     1 1 1 1 2 2 2 3 3 3
  // predicted: 1 1 1 2 2 2 1 3 3 0
  const std::vector<uint32_t> truth = {1, 1, 1, 1, 2, 2, 2, 3, 3, 3};
  const std::vector<uint32_t> predicted = {1, 1, 1, 2, 2, 2, 1, 3, 3, 0};
  std::vector<size_t> test(10);
  for (size_t i = 0; i < 10; ++i) test[i] = i;
  const Accuracy a = measure_accuracy(truth.data(), predicted.data(), test, 4);
  EXPECT_EQ(a.confusion[1], (std::vector<size_t>{0, 3, 1, 0, 0}));
  EXPECT_EQ(a.confusion[3], (std::vector<size_t>{1, 0, 0, 2, 0}));
  EXPECT_DOUBLE_EQ(a.overall, 0.7);
  EXPECT_DOUBLE_EQ(a.per_class[1], 0.75);
  EXPECT_DOUBLE_EQ(a.per_class[2], 2.0 / 3);
  EXPECT_DOUBLE_EQ(a.per_class[3], 2.0 / 3);
  EXPECT_TRUE(std::isnan(a.per_class[4]));  // no test pixel: no row
  EXPECT_DOUBLE_EQ(a.average, (0.75 + 2.0 / 3 + 2.0 / 3) / 3);
  // Chance agreement: rows 4,3,3 and columns 1(0) 4 3 2 -> (4*4 + 3*3 + 3*2) / 100.
  EXPECT_NEAR(a.kappa, (0.7 - 0.31) / (1 - 0.31), 1e-12);
}

// Bands of doubles that are all floats are held narrowed and read back
// bit for bit; a band with one sample that is not a float, or a signalling
// NaN (which a float cannot carry), stays double; the cube comes back as it was.
TEST(SingleBands, NarrowsExactBandsAndGivesBackTheSameBytes) {
  constexpr size_t kPixels = 3001, kBandCount = 6;
  std::mt19937 rng(4);
  std::normal_distribution<double> value(0.0, 1e3);
  std::vector<double> cube(kPixels * kBandCount);
  const std::vector<bool> single = {true, false, true, false, true, false};
  for (size_t b = 0; b < kBandCount; ++b)
    for (size_t i = 0; i < kPixels; ++i) {
      const double v = value(rng);
      cube[b * kPixels + i] = single[b] ? double(float(v)) : v;
    }
  // Specials that floats hold, in a single band; a band that is single but
  // for its last sample; and one that is single but for a signalling NaN.
  cube[0] = -0.0;
  cube[1] = std::numeric_limits<double>::infinity();
  cube[2] = std::numeric_limits<double>::quiet_NaN();
  for (size_t i = 0; i + 1 < kPixels; ++i) cube[3 * kPixels + i] = double(float(cube[3 * kPixels + i]));
  for (size_t i = 0; i < kPixels; ++i) cube[5 * kPixels + i] = double(float(cube[5 * kPixels + i]));
  cube[5 * kPixels + 9] = std::numeric_limits<double>::signaling_NaN();

  const std::vector<double> original = cube;
  {
    SingleBands packed(cube.data(), kPixels, kBandCount);
    EXPECT_EQ(packed.single_count(), 3u);
    EXPECT_EQ(packed.packed_bytes(), kPixels * (3 * sizeof(float) + 3 * sizeof(double)));
    for (size_t b = 0; b < kBandCount; ++b)
      for (size_t i = 0; i < kPixels; ++i) {
        const double read = packed.at(i, b);
        ASSERT_EQ(std::memcmp(&read, &original[b * kPixels + i], sizeof read), 0) << b << " " << i;
      }
  }
  EXPECT_EQ(std::memcmp(cube.data(), original.data(), cube.size() * sizeof(double)), 0);
}

// The classifier reads a band-sequential image through its narrowed bands:
// the map is the one the pixel-interleaved copy (read as it lies) gives, and
// the image is handed back byte for byte.
TEST(SingleBands, ClassifierMapAndImageUnchanged) {
  constexpr guint32 kW = 40, kH = 30, kB = 8;
  constexpr size_t kPx = size_t(kW) * kH;
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<uint32_t> truth(kPx);
  std::vector<double> by_band(kPx * kB), by_pixel(kPx * kB);
  std::vector<size_t> train;
  for (size_t p = 0; p < kPx; ++p) {
    truth[p] = uint32_t(1 + (p % kW) / 14 + 3 * ((p / kW) / 15));
    if (p % 9 == 0) train.push_back(p);
    for (size_t b = 0; b < kB; ++b) {
      double v = std::sin(double(truth[p] * (b + 1))) + noise(rng);
      if (b >= kB / 2) v = double(float(v));  // a profile-like single band
      by_band[b * kPx + p] = v;
      by_pixel[p * kB + b] = v;
    }
  }
  Image bv = image_with(kW, kH, kB, BV, by_band), pv = image_with(kW, kH, kB, PV, by_pixel);
  std::vector<uint32_t> from_bv(kPx), from_pv(kPx);
  classify_pixels(bv.get(), truth.data(), train, SvmSettings(), from_bv.data());
  classify_pixels(pv.get(), truth.data(), train, SvmSettings(), from_pv.data());
  EXPECT_EQ(from_bv, from_pv);
  EXPECT_EQ(std::set<uint32_t>(from_bv.begin(), from_bv.end()).size(), 6u);
  EXPECT_EQ(std::memcmp(get_image_data(bv.get()), by_band.data(), by_band.size() * sizeof(double)), 0);
}

TEST(Pictures, ClassMapIsAPalettePngOfTheMapSize) {
  TempDir dir;
  const std::vector<uint32_t> labels = {0, 1, 2, 3, 3, 2, 1, 0, 12, 12, 1, 1};
  write_class_map_png(dir.file("map.png"), labels.data(), 4, 3);
  const DecodedPng png = decode_png(dir.file("map.png"));
  EXPECT_EQ(png.width, 4u);
  EXPECT_EQ(png.height, 3u);
  ASSERT_EQ(png.color_type, PNG_COLOR_TYPE_PALETTE);
  ASSERT_EQ(png.palette.size(), 13u);
  for (uint32_t k = 0; k < 13; ++k) {
    const auto colour = class_colour(k);
    EXPECT_EQ(png.palette[k].red, colour[0]);
    EXPECT_EQ(png.palette[k].green, colour[1]);
    EXPECT_EQ(png.palette[k].blue, colour[2]);
  }
  EXPECT_EQ(std::vector<uint32_t>(png.pixels.begin(), png.pixels.end()), labels);
  EXPECT_EQ(class_colour(0), (std::array<uint8_t, 3>{0, 0, 0}));
  std::set<std::array<uint8_t, 3>> distinct;
  for (uint32_t k = 0; k < 40; ++k) distinct.insert(class_colour(k));
  EXPECT_EQ(distinct.size(), 40u);
}

TEST(Pictures, FalseColourStretchesThreeBands) {
  // 10 x 10 pixels, 10 bands: band b holds b * 100 + pixel index.
  std::vector<double> samples;
  for (int b = 0; b < 10; ++b)
    for (int p = 0; p < 100; ++p) samples.push_back(b * 100 + p);
  Image cube = image_with(10, 10, 10, BV, samples);
  std::array<size_t, 3> bands{};
  const std::vector<uint8_t> rgb = false_colour(cube.get(), &bands);
  EXPECT_EQ(bands, (std::array<size_t, 3>{6, 3, 1}));
  EXPECT_EQ(rgb[0], 0);
  EXPECT_EQ(rgb[99 * 3], 255);
  TempDir dir;
  write_rgb_png(dir.file("rgb.png"), rgb.data(), 10, 10);
  const DecodedPng png = decode_png(dir.file("rgb.png"));
  EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(png.pixels, rgb);
}

TEST(Classify, EndToEndOnASmallScene) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_scene(registry, dir, {48, 40, 24, 4, 8}, 7);

  ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"),
                                 dir.file("gt.qdr"), "--out", dir.file("out"), "--train", "10%",
                                 "--seed", "3", "--profile", "3,2"},
                                dir.path());
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (const char *stage : {"denoising", "pcaprofile", "svm", "watershed", "shedvote", "smoothing"})
    EXPECT_NE(r.out.find(std::string(stage) + ": done in"), std::string::npos) << stage;
  for (const char *file : {"svm.png", "shedvote.png", "smoothing.png", "ground_truth.png",
                           "cube_false_colour.png", "watershed_gradient.png", "svm.qdr",
                           "smoothing.qdr", "segmentation.qdr", "accuracy.csv", "accuracy.json"}) {
    struct stat info;
    EXPECT_EQ(stat(dir.file(std::string("out/") + file).c_str(), &info), 0) << file;
  }
  const DecodedPng map = decode_png(dir.file("out/smoothing.png"));
  EXPECT_EQ(map.width, 48u);
  EXPECT_EQ(map.height, 40u);
  const std::string csv = read_file(dir.file("out/accuracy.csv"));
  EXPECT_EQ(csv.rfind("stage,seconds,oa,aa,kappa,class_1,class_2,class_3,class_4\n", 0), 0u) << csv;
  EXPECT_NE(csv.find("\nsmoothing,"), std::string::npos);
}

// In a process whose locale has a decimal comma (as an application that
// calls setlocale(LC_ALL, "") may be), the files still carry '.': every CSV
// row keeps its number of fields, and the parameter text the host writes for
// the denoising threshold is one the plug-in reads back.
TEST(Classify, FilesAndParameterTextsUseAPointInEveryLocale) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_scene(registry, dir, {24, 20, 8, 3, 4}, 0);

  const LocaleScope german(kCommaLocale);
  if (!german.active()) GTEST_SKIP() << "no " << kCommaLocale << " locale here";
  EXPECT_EQ(short_number(2.5), "2.50");
  EXPECT_EQ(short_number(31000), "3e4");
  {
    StdoutCapture quiet;
    run_classification(registry, parse_classify_options({dir.file("cube.qdr"), dir.file("gt.qdr"),
                                                         "--out", dir.file("out"), "--steps",
                                                         "baseline", "--seed", "2"}));
  }
  const std::string csv = read_file(dir.file("out/accuracy.csv"));
  std::istringstream rows(csv);
  std::string header, row;
  ASSERT_TRUE(std::getline(rows, header));
  const auto fields = std::count(header.begin(), header.end(), ',');
  ASSERT_TRUE(std::getline(rows, row));
  EXPECT_EQ(std::count(row.begin(), row.end(), ','), fields) << row;
  EXPECT_TRUE(std::regex_search(row, std::regex("^baseline,[0-9]+\\.[0-9]{6},[01]\\.[0-9]{6},"))) << row;
  const std::string json = read_file(dir.file("out/accuracy.json"));
  EXPECT_TRUE(std::regex_search(json, std::regex("\"oa\": [01]\\.[0-9]{6}, \"aa\": [01]\\.[0-9]{6}")))
      << json;
}

TEST(Classify, ErrorsAreOneLineAndWriteNothing) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  Image cube = image_with(3, 2, 2, BV, std::vector<double>(12, 1.0));
  save_image(registry, dir.file("cube.qdr"), cube.get());
  LabelMap small(2, 2);
  save_map(registry, dir.file("small.qdr"), small);
  LabelMap empty(3, 2);
  save_map(registry, dir.file("empty.qdr"), empty);
  const std::string p = plugin_dir();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{"classify", dir.file("absent.qdr"), dir.file("small.qdr"), "--steps", "svm"}, 1, "cannot open"},
      {{"classify", dir.file("cube.qdr"), dir.file("small.qdr"), "--steps", "svm"}, 1,
       "is 2 x 2, the image 3 x 2"},
      {{"classify", dir.file("cube.qdr"), dir.file("empty.qdr"), "--steps", "svm"}, 1,
       "has no labelled pixel"},
      {{"classify", dir.file("cube.qdr")}, 2, "usage: quindor classify"},
      {{"classify", dir.file("cube.qdr"), dir.file("empty.qdr"), "--steps", "svm,paint"}, 2,
       "unknown step \"paint\""},
      {{"classify", dir.file("cube.qdr"), dir.file("empty.qdr"), "--train", "0%"}, 2, "--train"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--plugins", p};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_quindor(args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  struct stat info;
  EXPECT_NE(stat(dir.file("classify-output/accuracy.csv").c_str(), &info), 0);
}

// Scenes as they are shared: cube and ground truth as two variables of one
// MAT file, labels that skip numbers (1 and 10..12 here).
TEST(Classify, NamedMatVariablesAndSparseLabels) {
  TempDir dir;
  SceneSettings settings;
  settings.width = 40;
  settings.height = 30;
  settings.bands = 12;
  settings.materials = 4;
  settings.fields = 6;
  const Scene scene = make_scene(settings);
  const uint8_t label_of[] = {0, 1, 10, 11, 12};
  // MAT arrays are column-major: element (row, column, band).
  std::vector<double> cube(scene.cube.size());
  std::vector<uint8_t> truth(scene.labels.size());
  const size_t width = settings.width, height = settings.height;
  for (size_t b = 0; b < settings.bands; ++b)
    for (size_t y = 0; y < height; ++y)
      for (size_t x = 0; x < width; ++x) cube[b * width * height + x * height + y] = scene.cube[b * width * height + y * width + x];
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < width; ++x) truth[x * height + y] = label_of[scene.labels[y * width + x]];
  mat_t *file = Mat_CreateVer(dir.file("scene.mat").c_str(), nullptr, MAT_FT_MAT5);
  ASSERT_NE(file, nullptr);
  size_t cube_dims[3] = {height, width, settings.bands}, gt_dims[2] = {height, width};
  matvar_t *a = Mat_VarCreate("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, cube_dims, cube.data(), 0);
  matvar_t *g = Mat_VarCreate("labels", MAT_C_UINT8, MAT_T_UINT8, 2, gt_dims, truth.data(), 0);
  EXPECT_EQ(Mat_VarWrite(file, a, MAT_COMPRESSION_ZLIB), 0);
  EXPECT_EQ(Mat_VarWrite(file, g, MAT_COMPRESSION_ZLIB), 0);
  Mat_VarFree(a);
  Mat_VarFree(g);
  Mat_Close(file);

  ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", dir.file("scene.mat:cube"),
                                 dir.file("scene.mat:labels"), "--out", dir.file("out"),
                                 "--train", "10", "--profile", "3,2"},
                                dir.path());
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  for (int absent = 2; absent <= 9; ++absent)
    EXPECT_NE(r.out.find("class " + std::to_string(absent) + ": absent\n"), std::string::npos);
  EXPECT_NE(r.out.find("absent from the ground truth: 2, 3, 4, 5, 6, 7, 8, 9\n"), std::string::npos);
  const std::string csv = read_file(dir.file("out/accuracy.csv"));
  EXPECT_EQ(csv.rfind("stage,seconds,oa,aa,kappa,class_1,class_10,class_11,class_12\n", 0), 0u) << csv;
  // Ten training pixels drawn from each class that occurs.
  EXPECT_NE(r.out.find("40 training and 1160 test pixels"), std::string::npos) << r.out;
}
