// The classification workflow: the training draw, the accuracy figures
// against a confusion matrix worked out by hand, the pictures as a PNG
// reader sees them, and `quindor classify` end to end on a small scene.
#include <matio.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "host/workflow/accuracy.h"
#include "host/workflow/classify.h"
#include "host/workflow/denoise_units.h"
#include "host/workflow/label_set.h"
#include "host/mat_variables.h"
#include "host/workflow/noise_estimate.h"
#include "host/options.h"
#include "host/workflow/pictures.h"
#include "host/workflow/run_report.h"
#include "host/workflow/single_bands.h"
#include "host/workflow/svm_classifier.h"
#include "host/synthetic_scene.h"
#include "tests/support/test_support.h"
#include "host/workflow/training_split.h"
#include "host/workflow/write_queue.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// The default values double as the result of a failed decode: a colour type of -1 matches no PNG
// type, so a test that checks the type or the size also notices a missing or damaged file.
struct DecodedPng {
  png_uint_32 width = 0, height = 0;
  int color_type = -1;
  std::vector<png_color> palette;
  std::vector<uint8_t> pixels;  // rows as stored
};

DecodedPng decode_png(const std::string &path) {
  DecodedPng out;
  // The owner closes the file on every way out, the return after a libpng error included, and
  // calls nothing when fopen failed.
  std::unique_ptr<FILE, int (*)(FILE *)> owned(std::fopen(path.c_str(), "rb"), std::fclose);
  FILE *file = owned.get();
  if (!file) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler given, libpng reports an error by jumping back here. A fresh DecodedPng
  // is returned because `out` may be half filled by then.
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
  // Present in indexed pictures; without a palette chunk the vector stays empty.
  if (png_get_PLTE(png, info, &palette, &entries)) out.palette.assign(palette, palette + entries);
  // The row size comes from libpng, since samples of fewer than 8 bits are packed and a row is
  // then shorter than width times channels.
  const size_t row = png_get_rowbytes(png, info);
  out.pixels.resize(row * out.height);
  for (png_uint_32 y = 0; y < out.height; ++y) png_read_row(png, out.pixels.data() + y * row, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// Runs `program` in `cwd` as an ordinary user would: root passes every
// permission check, so the program is started through setpriv with the
// capabilities that override file permissions dropped from its bounding
// set, which leaves them out of what the started program may have.
ProcessResult run_unprivileged(const std::string &program, const std::vector<std::string> &args,
                               const std::string &cwd) {
  // The "--" ends setpriv's own options, so what follows is taken as the program and its arguments
  // even where they start with dashes.
  std::vector<std::string> words = {"/usr/bin/setpriv",
                                    "--bounding-set=-dac_override,-dac_read_search", "--", program};
  words.insert(words.end(), args.begin(), args.end());
  return run_program(words, cwd);
}

ProcessResult run_quindor_unprivileged(const std::vector<std::string> &args,
                                       const std::string &cwd) {
  return run_unprivileged(QUINDOR_TEST_HOST, args, cwd);
}

// Written as an aggregate by the tests: {48, 40, 24, 4, 8} is 48 x 40 pixels, 24 bands, 4
// materials and 8 fields.
struct SceneSize {
  size_t width, height, bands;
  int materials, fields;
};

// A synthetic scene as dir/cube.qdr (its samples times `gain`) and its
// labels as dir/gt.qdr (material m labelled label_of[m] when given); with
// `holes` > 0 every holes-th pixel of the ground truth is unlabelled.
void write_scene(const PluginRegistry &registry, const TempDir &dir, const SceneSize &size,
                 size_t holes, double gain = 1.0, const std::vector<uint32_t> &label_of = {}) {
  const Scene scene = make_scene({size.width, size.height, size.bands, size.materials, size.fields});
  Image cube = make_image(guint32(size.width), guint32(size.height), guint32(size.bands), BV);
  std::transform(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()),
                 [gain](double v) { return v * gain; });
  LabelMap truth(size.width, size.height);
  for (size_t p = 0; p < truth.size(); ++p)
    truth.data[p] = label_of.empty() ? scene.labels[p] : label_of[scene.labels[p]];
  for (size_t p = 0; holes > 0 && p < truth.size(); p += holes) truth.data[p] = 0;
  save_image(registry, dir.file("cube.qdr"), cube.get());
  save_map(registry, dir.file("gt.qdr"), truth);
}

}  // namespace

TEST(LabelSet, DenseNumbersInOrderAndAbsentRanges) {
  // Out of order, with duplicates, with 0 for unlabelled pixels and with one large value, so that
  // neither the order of appearance nor the size of a label can pass for its dense number.
  const std::vector<uint32_t> labels = {0, 7, 3, 7, 1400000, 0, 3, 12};
  const LabelSet set(labels.data(), labels.size());
  EXPECT_EQ(set.classes(), 4u);
  EXPECT_EQ(set.present(), (std::vector<uint32_t>{3, 7, 12, 1400000}));
  std::vector<uint32_t> dense = labels;
  set.to_dense(dense.data(), dense.size());
  // The labels present are numbered from 1 in ascending order: 3 is 1, 7 is 2, 12 is 3 and 1400000
  // is 4, while 0 stays 0. The third entry, 3, thus becomes 1 although 7 came before it.
  EXPECT_EQ(dense, (std::vector<uint32_t>{0, 2, 1, 2, 4, 0, 1, 3}));
  EXPECT_EQ(set.dense(5), 0u);  // not present
  // Turns the same array back, which must give the input again, zeros included.
  set.to_original(dense.data(), dense.size());
  EXPECT_EQ(dense, labels);
  EXPECT_EQ(set.absent_ranges(), "1-2, 4-6, 8-11, 13-1399999");
  // The four ranges hold 2 + 3 + 4 + 1399987 labels, which equals the largest label less the four
  // present.
  EXPECT_EQ(set.absent_count(), 1399996u);
  const std::vector<uint32_t> full = {2, 1, 3};
  // Without a gap below the largest label the text is empty, whatever the order of the labels; a
  // gap of one label is written as a single number, without a dash.
  EXPECT_EQ(LabelSet(full.data(), 3).absent_ranges(), "");
  const std::vector<uint32_t> gap = {1, 3};
  EXPECT_EQ(LabelSet(gap.data(), 2).absent_ranges(), "2");
}

TEST(TrainingDraw, PerClassReproducibleAndDisjoint) {
  // Class 1: 40 pixels, class 2: 10, class 3: 2, class 4 absent, 0 unlabelled.
  std::vector<uint32_t> labels;
  labels.insert(labels.end(), 40, 1);
  labels.insert(labels.end(), 10, 2);
  labels.insert(labels.end(), 2, 3);
  labels.insert(labels.end(), 9, 0);
  labels.insert(labels.end(), 2, 5);
  // At least one pixel of a class (the minimum's own test has larger ones).
  TrainingAmount ten = parse_training_amount("10%"), tenth = parse_training_amount("0.1");
  ten.minimum = tenth.minimum = 1;
  TrainingSplit a = draw_training_pixels(labels.data(), labels.size(), 5, ten, 42);
  TrainingSplit b = draw_training_pixels(labels.data(), labels.size(), 5, tenth, 42);
  EXPECT_EQ(a.train, b.train);
  EXPECT_EQ(a.train_per_class, (std::vector<size_t>{0, 4, 1, 1, 0, 1}));
  EXPECT_EQ(a.pixels_per_class[4], 0u);
  std::set<size_t> train(a.train.begin(), a.train.end()), test(a.test.begin(), a.test.end());
  EXPECT_EQ(train.size() + test.size(), 54u);  // every labelled pixel, once
  for (size_t p : a.train) EXPECT_EQ(test.count(p), 0u);
  for (size_t p : a.test) EXPECT_NE(labels[p], 0u);

  TrainingSplit other = draw_training_pixels(labels.data(), labels.size(), 5, ten, 43);
  EXPECT_NE(other.train, a.train);

  TrainingSplit counted = draw_training_pixels(labels.data(), labels.size(), 5, parse_training_amount("1"), 1);
  EXPECT_EQ(counted.train_per_class, (std::vector<size_t>{0, 1, 1, 1, 0, 1}));
}

// An amount that would take every pixel of some class leaves that class
// untested: refused, naming the class, never quietly reduced.
TEST(TrainingDraw, AmountsThatLeaveAClassUntestedAreRefused) {
  std::vector<uint32_t> labels(40, 1);
  labels.insert(labels.end(), 10, 2);
  labels.push_back(3);  // a class of one pixel can never be tested and trained
  // The same labels without the last one, the single pixel of class 3. That class would otherwise
  // be a reason to refuse every amount, and the messages about classes 1 and 2 could not be
  // tested.
  const std::vector<uint32_t> two_classes(labels.begin(), labels.end() - 1);
  // Traced by class: "10" takes all ten pixels of class 2. "100%" empties class 1, the first to be
  // named. "0.96" makes 9.6 of class 2's ten pixels, which comes to all of them, while class 1
  // keeps some of its 40. "1%" is raised to one pixel for class 3, which has just that one.
  struct Case {
    const std::vector<uint32_t> *labels;
    const char *amount, *message;
  } cases[] = {
      {&two_classes, "10", "class 2 would keep no test pixel (it has 10 labelled pixels)"},
      {&two_classes, "100%", "class 1 would keep no test pixel"},
      {&two_classes, "0.96", "class 2 would keep no test pixel"},
      {&labels, "1%", "class 3 would keep no test pixel (it has 1 labelled pixel)"},
  };
  for (const Case &c : cases) {
    try {
      draw_training_pixels(c.labels->data(), c.labels->size(), 3, parse_training_amount(c.amount), 1);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test by itself.
      ADD_FAILURE() << c.amount << " was accepted";
    } catch (const std::invalid_argument &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.amount << ": " << e.what();
    }
  }
  // Nine is the largest count that leaves class 2 a test pixel, so the limit itself is accepted.
  EXPECT_EQ(draw_training_pixels(two_classes.data(), two_classes.size(), 2,
                                 parse_training_amount("9"), 1).train_per_class,
            (std::vector<size_t>{0, 9, 9}));
}

// A share is "5%" or below 1 ("0.05"), a count a whole number written
// without a point; "1.0" and "5.0" could be either and are refused with
// both readings, where they once quietly meant 1 and 5 pixels per class.
TEST(TrainingDraw, AmountsAreParsedOrRefused) {
  struct Good {
    const char *text;
    bool fraction;
    double share;
    size_t count;
  } good[] = {{"5%", true, 0.05, 0}, {"0.05", true, 0.05, 0}, {"0.999", true, 0.999, 0},
              {"100%", true, 1.0, 0}, {"50", false, 0, 50},   {"1", false, 0, 1}};
  for (const Good &g : good) {
    SCOPED_TRACE(g.text);
    const TrainingAmount a = parse_training_amount(g.text);
    EXPECT_EQ(a.fraction, g.fraction);
    if (g.fraction) EXPECT_DOUBLE_EQ(a.share, g.share);
    else EXPECT_EQ(a.count, g.count);
  }
  for (const char *bad : {"", "0", "-5", "5x", "150%", "abc"})
    EXPECT_THROW(parse_training_amount(bad), std::runtime_error) << bad;
  struct Refused {
    const char *text, *count_reading, *share_reading;
  } refused[] = {
      {"1.0", "a count of 1 per class is written 1", "a share of 100% is written 100%"},
      {"5.0", "a count of 5 per class is written 5", "as a share it would be 500%"},
      {"2.5", "a count per class is a whole number", "as a share it would be 250%"},
      {"1e1", "a count of 10 per class is written 10", "as a share it would be 1000%"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.text);
    try {
      parse_training_amount(r.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(r.count_reading), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.share_reading), std::string::npos) << e.what();
    }
  }
}

TEST(Accuracy, MatchesAHandWorkedConfusionMatrix) {
  // truth:     1 1 1 1 2 2 2 3 3 3
  // predicted: 1 1 1 2 2 2 1 3 3 0
  const std::vector<uint32_t> truth = {1, 1, 1, 1, 2, 2, 2, 3, 3, 3};
  const std::vector<uint32_t> predicted = {1, 1, 1, 2, 2, 2, 1, 3, 3, 0};
  // The accuracy is measured at the pixels listed here, all ten of them.
  std::vector<size_t> test(10);
  for (size_t i = 0; i < 10; ++i) test[i] = i;
  const Accuracy a = measure_accuracy(truth.data(), predicted.data(), test, 4);
  // Rows are the true class and columns the predicted one, with column 0 for pixels that got no
  // label. Of the four pixels of class 1, three were found and one was taken for class 2.
  EXPECT_EQ(a.confusion[1], (std::vector<size_t>{0, 3, 1, 0, 0}));
  // The last pixel of class 3 has no prediction: it stands in column 0 and still counts as an
  // error.
  EXPECT_EQ(a.confusion[3], (std::vector<size_t>{1, 0, 0, 2, 0}));
  // The diagonal holds 3 + 2 + 2 = 7 of the 10 test pixels.
  EXPECT_DOUBLE_EQ(a.overall, 0.7);
  EXPECT_DOUBLE_EQ(a.per_class[1], 0.75);
  EXPECT_DOUBLE_EQ(a.per_class[2], 2.0 / 3);
  EXPECT_DOUBLE_EQ(a.per_class[3], 2.0 / 3);
  EXPECT_TRUE(std::isnan(a.per_class[4]));  // no test pixel: no row
  // The mean runs over the three classes with test pixels, about 0.694; the undefined figure of
  // class 4 must not enter it, as one NaN would make the whole average NaN.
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

  // Leading doubles stay where they are; a single band then overlaps its
  // own doubles, or not, and the doubles after singles move.
  for (const std::vector<bool> &pattern : {std::vector<bool>{false, false, true, true, false, true},
                                           std::vector<bool>{true, true, true, false, false, true}}) {
    for (size_t b = 0; b < kBandCount; ++b)
      for (size_t i = 0; i < kPixels; ++i) {
        const double v = value(rng);
        cube[b * kPixels + i] = pattern[b] ? double(float(v)) : v;
      }
    const std::vector<double> before = cube;
    {
      SingleBands packed(cube.data(), kPixels, kBandCount);
      EXPECT_EQ(packed.single_count(), size_t(std::count(pattern.begin(), pattern.end(), true)));
      for (size_t b = 0; b < kBandCount; ++b)
        for (size_t i = 0; i < kPixels; ++i) {
          const double read = packed.at(i, b);
          ASSERT_EQ(std::memcmp(&read, &before[b * kPixels + i], sizeof read), 0) << b << " " << i;
        }
    }
    EXPECT_EQ(std::memcmp(cube.data(), before.data(), cube.size() * sizeof(double)), 0);
  }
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
    // Six blocks of labels: columns 0-13, 14-27 and 28-39 give 0, 1 or 2, and the lower 15 rows
    // add 3. The pixel at x 30, y 20 gets 1 + 2 + 3 = 6.
    truth[p] = uint32_t(1 + (p % kW) / 14 + 3 * ((p / kW) / 15));
    // Every ninth pixel trains. Nine shares no factor with the width of 40, so the training pixels
    // shift from row to row and reach all six blocks.
    if (p % 9 == 0) train.push_back(p);
    for (size_t b = 0; b < kB; ++b) {
      double v = std::sin(double(truth[p] * (b + 1))) + noise(rng);
      // Bands 4 to 7 hold exact floats and bands 0 to 3 full doubles, so one image exercises both
      // ways of holding a band.
      if (b >= kB / 2) v = double(float(v));  // a profile-like single band
      by_band[b * kPx + p] = v;
      by_pixel[p * kB + b] = v;
    }
  }
  // The same samples in both layouts; a difference between the two maps can then come from the way
  // of reading alone.
  Image bv = image_with(kW, kH, kB, BV, by_band), pv = image_with(kW, kH, kB, PV, by_pixel);
  std::vector<uint32_t> from_bv(kPx), from_pv(kPx);
  classify_pixels(bv.get(), truth.data(), train, SvmSettings(), from_bv.data());
  classify_pixels(pv.get(), truth.data(), train, SvmSettings(), from_pv.data());
  // Exact equality of the labels: both runs have the same training pixels and settings, so
  // narrowing a band may not change even one decision.
  EXPECT_EQ(from_bv, from_pv);
  // All six classes must occur, or two maps filled with one label would pass as equal.
  EXPECT_EQ(std::set<uint32_t>(from_bv.begin(), from_bv.end()).size(), 6u);
  EXPECT_EQ(std::memcmp(get_image_data(bv.get()), by_band.data(), by_band.size() * sizeof(double)), 0);
}

std::array<uint8_t, 3> rgb_at(const DecodedPng &png, size_t x, size_t y) {
  // Holds for 8-bit RGB alone, three bytes a pixel and no padding between rows. The caller checks
  // the colour type and keeps x and y inside the picture.
  const uint8_t *p = png.pixels.data() + (y * png.width + x) * 3;
  return {p[0], p[1], p[2]};
}

TEST(Pictures, ClassMapIsEnlargedWithALegendOfTheLabelsPresent) {
  TempDir dir;
  // 4 x 3 pixels; labels 0 (twice), 1 (four times), 2, 3 (twice), 4000 (three times).
  const std::vector<uint32_t> labels = {0, 1, 2, 3, 3, 4000, 1, 0, 4000, 4000, 1, 1};
  // A factor of 5 makes the map 20 x 15 pixels, which is where the bounds of the loops below come
  // from.
  write_class_map_png(dir.file("map.png"), labels.data(), 4, 3, 5);
  const DecodedPng png = decode_png(dir.file("map.png"));
  ASSERT_EQ(png.color_type, PNG_COLOR_TYPE_RGB);
  EXPECT_GT(png.width, 20u + 100);  // the map, then the legend beside it
  ASSERT_GE(png.height, 15u);
  // Each map pixel fills a 5 x 5 block. Picture pixel (12, 7) lies in the block of column 2, row
  // 1, which is labels[6], label 1.
  for (size_t y = 0; y < 15; ++y)
    for (size_t x = 0; x < 20; ++x)
      ASSERT_EQ(rgb_at(png, x, y), class_colour(labels[(y / 5) * 4 + x / 5])) << x << "," << y;
  // Each label present has its swatch in the legend, top to bottom in label
  // order; an absent label has none.
  std::vector<std::array<uint8_t, 3>> swatches;
  // Searches the part right of the map, row by row. A colour is added when it differs from the
  // last one found, so a swatch many pixels wide and high counts once.
  for (size_t y = 0; y < png.height; ++y)
    for (size_t x = 20; x < png.width; ++x) {
      const auto c = rgb_at(png, x, y);
      // Label 4 is not in the map; it is listed so that a swatch drawn for it would be found and
      // spoil the comparison.
      for (uint32_t label : {0u, 1u, 2u, 3u, 4u, 4000u})
        if (c == class_colour(label) && (swatches.empty() || swatches.back() != c))
          swatches.push_back(c);
    }
  EXPECT_EQ(swatches, (std::vector<std::array<uint8_t, 3>>{class_colour(0), class_colour(1),
                                                           class_colour(2), class_colour(3),
                                                           class_colour(4000)}));
  // Label 0 is a neutral grey, every other colour distinct.
  const auto grey = class_colour(0);
  EXPECT_TRUE(grey[0] == grey[1] && grey[1] == grey[2] && grey[0] > 64 && grey[0] < 224);
  std::set<std::array<uint8_t, 3>> distinct;
  for (uint32_t k = 0; k < 40; ++k) distinct.insert(class_colour(k));
  EXPECT_EQ(distinct.size(), 40u);
}

TEST(Pictures, ScaleReachesTheLongSideAndStretchUsesPercentiles) {
  // The longer side decides: 86 * 6 = 516 reaches 512, while 86 * 5 = 430 does not. Sides of 512
  // and more stay at a factor of 1.
  EXPECT_EQ(picture_scale_for(86, 83), 6u);    // 516 x 498
  EXPECT_EQ(picture_scale_for(40, 512), 1u);
  EXPECT_EQ(picture_scale_for(610, 340), 1u);
  EXPECT_EQ(picture_scale_for(1, 1), 512u);
  const std::vector<uint8_t> grey = {1, 2, 3, 4};
  // A 2 x 2 picture with one channel, doubled: every value is repeated across and every row down,
  // so the rows 1 2 and 3 4 each appear twice.
  EXPECT_EQ(enlarge(grey.data(), 2, 2, 1, 2),
            (std::vector<uint8_t>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));

  // 100 values 10..109 plus outliers 0 and 255: the 2nd..98th percentile
  // (11..107 here, ranks 2 and 98 of 0..101) spans the whole range, the
  // outliers clip.
  std::vector<uint8_t> values;
  // values[i] is 10 + i for the first hundred; the two outliers follow at indexes 100 and 101. The
  // checks below go by these positions, as the stretch works in place and keeps the order.
  for (int v = 10; v < 110; ++v) values.push_back(uint8_t(v));
  values.push_back(0);
  values.push_back(255);
  stretch_contrast(values.data(), values.size());
  EXPECT_EQ(values[100], 0);
  EXPECT_EQ(values[101], 255);
  EXPECT_EQ(values[1], 0);     // 11, the 2nd percentile
  // (12 - 11) * 255 / (107 - 11) is 2.66, rounded to 3.
  EXPECT_EQ(values[2], 3);     // 12
  EXPECT_EQ(values[97], 255);  // 107, the 98th
  EXPECT_NEAR(values[50], 255.0 * (60 - 11) / (107 - 11), 1.0);
  // Ten equal values have the same low and high percentile, a range of zero that cannot be divided
  // by; such a picture stays as it is.
  std::vector<uint8_t> flat(10, 7);
  stretch_contrast(flat.data(), flat.size());
  EXPECT_EQ(flat, std::vector<uint8_t>(10, 7));
}

TEST(Pictures, FalseColourStretchesThreeBands) {
  // 10 x 10 pixels, 10 bands: band b holds b * 100 + pixel index.
  std::vector<double> samples;
  // Every band rises from pixel 0 to pixel 99, so the darkest and the brightest pixel are known
  // whichever bands are chosen.
  for (int b = 0; b < 10; ++b)
    for (int p = 0; p < 100; ++p) samples.push_back(b * 100 + p);
  Image cube = image_with(10, 10, 10, BV, samples);
  std::array<size_t, 3> bands{};
  const std::vector<uint8_t> rgb = false_colour(cube.get(), &bands);
  // The bands picked for red, green and blue, counted from 0.
  EXPECT_EQ(bands, (std::array<size_t, 3>{6, 3, 1}));
  // Pixel 0 is below the low percentile of its band and pixel 99 above the high one, so both clip
  // to the ends of the range.
  EXPECT_EQ(rgb[0], 0);
  EXPECT_EQ(rgb[99 * 3], 255);
  TempDir dir;
  write_rgb_png(dir.file("rgb.png"), rgb.data(), 10, 10);
  const DecodedPng png = decode_png(dir.file("rgb.png"));
  EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_RGB);
  // PNG keeps the samples exactly, so the bytes read back must be the very ones written.
  EXPECT_EQ(png.pixels, rgb);
}


double stage_oa(const std::string &csv, const std::string &stage) {
  // The line break before the name and the comma after it make this the start of a row, not a
  // piece of another name; the header, on the first line, cannot match.
  const size_t at = csv.find("\n" + stage + ",");
  if (at == std::string::npos) return -1;
  size_t field = at + 1;
  // Steps over two commas, the name and the seconds, to the overall accuracy: in
  // "svm,1.2,0.93,0.9" it stops at 0.93, and stod ends at the next comma. A missing row gives -1,
  // which fails any comparison with a real accuracy.
  for (int comma = 0; comma < 2; ++comma) field = csv.find(',', field) + 1;
  return std::stod(csv.substr(field));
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
  EXPECT_NE(r.out.find("segmentation: a row-major root map, "), std::string::npos) << r.out;
  for (const char *file : {"svm.png", "shedvote.png", "smoothing.png", "ground_truth.png",
                           "cube_false_colour.png", "watershed_gradient.png", "svm.qdr",
                           "smoothing.qdr", "segmentation.qdr", "accuracy.csv", "accuracy.json",
                           "plugins/output/watershed.pgm", "plugins/output/majorityVote.pgm"}) {
    struct stat info;
    EXPECT_EQ(stat(dir.file(std::string("out/") + file).c_str(), &info), 0) << file;
  }
  // Nothing of the plug-ins' in the working directory.
  struct stat info;
  EXPECT_NE(stat(dir.file("plugins").c_str(), &info), 0);
  // 48 x 40 enlarged 11 times (528 pixels), the legend beside it.
  const DecodedPng map = decode_png(dir.file("out/smoothing.png"));
  EXPECT_GT(map.width, 528u);
  EXPECT_EQ(map.height, 440u);
  const LabelMap smoothed = load_map(registry, dir.file("out/smoothing.qdr"), "map");
  for (size_t y = 0; y < 440; y += 13)
    for (size_t x = 0; x < 528; x += 7)
      ASSERT_EQ(rgb_at(map, x, y), class_colour(smoothed.data[(y / 11) * 48 + x / 11]));
  EXPECT_EQ(decode_png(dir.file("out/watershed_gradient.png")).width, 528u);
  const std::string csv = read_file(dir.file("out/accuracy.csv"));
  EXPECT_EQ(csv.rfind("stage,seconds,oa,aa,kappa,class_1,class_2,class_3,class_4,users_1,", 0), 0u) << csv;
  EXPECT_NE(csv.find("\nsmoothing,"), std::string::npos);
}

// Label values are names, not sizes: 1000-fold labels and one above a
// million cost what four classes cost, and every map keeps the values.
TEST(Classify, LargeLabelValuesAreKeptAndCostNothing) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_scene(registry, dir, {48, 40, 24, 4, 8}, 7, 1.0, {0, 1000, 2000, 3000, 1400000});
  ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"),
                                 dir.file("gt.qdr"), "--out", dir.file("out"), "--train", "10%",
                                 "--profile", "3,2"},
                                dir.path());
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("4 classes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("absent from the ground truth: 1-999, 1001-1999, 2001-2999, 3001-1399999 "
                       "(1399996 labels)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("absent\n"), std::string::npos);
  for (const char *file : {"baseline.qdr", "svm.qdr", "shedvote.qdr", "smoothing.qdr"}) {
    const LabelMap map = load_map(registry, dir.file(std::string("out/") + file), file);
    std::set<uint32_t> values(map.data, map.data + map.size());
    for (uint32_t v : values)
      EXPECT_TRUE(v == 1000 || v == 2000 || v == 3000 || v == 1400000) << file << ": " << v;
    EXPECT_GE(values.size(), 3u) << file;
  }
  const std::string csv = read_file(dir.file("out/accuracy.csv"));
  EXPECT_EQ(csv.rfind("stage,seconds,oa,aa,kappa,class_1000,class_2000,class_3000,class_1400000,users_1000,", 0), 0u)
      << csv;
  EXPECT_GT(stage_oa(csv, "smoothing"), 0.9) << csv;
}

// The threshold is the cube's: the same scene in other units (reflectance
// instead of counts) is denoised the same, and the figures agree.
TEST(Classify, DenoisingThresholdIsInTheCubesUnits) {
  std::string out[2], csv[2];
  // The second cube is the first times 1e-4. The seed below is the same for both, so the training
  // pixels are too, and the unit is the one difference between the runs.
  const double gains[2] = {1.0, 1e-4};
  for (int i = 0; i < 2; ++i) {
    TempDir dir;
    write_scene(PluginRegistry(plugin_dir()), dir, {48, 40, 24, 4, 8}, 7, gains[i]);
    const ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"),
                                         dir.file("gt.qdr"), "--out", dir.file("out"), "--train",
                                         "10%", "--seed", "5", "--steps", "denoise,svm"},
                                        dir.path());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    out[i] = r.out;
    csv[i] = read_file(dir.file("out/accuracy.csv"));
  }
  auto threshold = [](const std::string &text) {
    // The two blanks before the word tell this line from the ", threshold " that the second lambda
    // looks for. Both search texts are 12 characters long, which is the offset to the number. Not
    // found gives -1, caught by the ASSERT_GT.
    const size_t at = text.find("  threshold ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 12));
  };
  const double t = threshold(out[0]), t_small = threshold(out[1]);
  ASSERT_GT(t, 0) << out[0];
  // The expected threshold is t * 1e-4; the tolerance is a thousandth of that, which leaves room
  // for the digits lost in printing.
  EXPECT_NEAR(t_small, t * 1e-4, t * 1e-7) << out[1];
  // The plug-in sees the same four digits, on cubes scaled by 10^4 apart.
  auto field = [](const std::string &text) {
    // Takes the text between the blank and the closing bracket as it stands, since it is the
    // digits the plug-in receives that are compared and not their value.
    const size_t at = text.find(", threshold ");
    return at == std::string::npos ? std::string() : text.substr(at + 12, text.find(')', at) - at - 12);
  };
  EXPECT_EQ(field(out[0]).size(), 4u) << out[0];
  EXPECT_EQ(field(out[1]), field(out[0])) << out[1];
  // A small margin and not equality: scaling by 1e-4 rounds the samples differently, which may tip
  // a few pixels.
  EXPECT_NEAR(stage_oa(csv[1], "svm"), stage_oa(csv[0], "svm"), 0.005) << csv[0] << csv[1];
  // Denoising does something on both: the scaled cube is not left as it was.
  for (const std::string &text : out) EXPECT_EQ(text.find("threshold 0 "), std::string::npos);
}

// Cube samples that are no numbers are refused, naming how many pixels hold them.
TEST(Classify, NonFiniteSamplesAreRefused) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  // Twelve pixels to a band and two bands, so index 12 + p is pixel p in the second band.
  std::vector<double> samples(4 * 3 * 2, 1.0);
  // Pixel 5 of a 4-pixel-wide image is x 1, y 1. It is hit in both bands and pixel 7 in one, which
  // gives three samples in two pixels, the numbers the message must tell apart.
  samples[5] = std::nan("");
  samples[12 + 5] = INFINITY;  // the same pixel, second band
  samples[12 + 7] = -INFINITY;
  save_image(registry, dir.file("cube.qdr"), image_with(4, 3, 2, BV, samples).get());
  LabelMap truth(4, 3);
  // Labels 1 and 2 in turn: a ground truth of the right size with two full classes, so that the
  // samples are the reason for refusing.
  for (size_t p = 0; p < 12; ++p) truth.data[p] = 1 + p % 2;
  save_map(registry, dir.file("gt.qdr"), truth);
  const ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"),
                                       dir.file("gt.qdr"), "--out", dir.file("out"), "--steps", "svm"},
                                      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("2 pixels (the first at x 1, y 1) hold 3 NaN or infinite samples"),
            std::string::npos)
      << r.err;
  struct stat info;
  // The refusal has to come before the output folder is created.
  EXPECT_NE(stat(dir.file("out").c_str(), &info), 0);
}

// Where quindor is started does not matter: a working directory where
// nothing can be created is fine when --out is elsewhere.
TEST(Classify, RunsFromAWorkingDirectoryThatCannotBeWritten) {
  TempDir dir;
  write_scene(PluginRegistry(plugin_dir()), dir, {48, 40, 24, 4, 8}, 7);
  // Mode 0555 lets a process enter and list the folder but create nothing in it.
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
  // Tries the restriction out first: if mkdir still succeeds in the locked folder, the permission
  // check is not in force for this process, and a good run below would prove nothing.
  if (run_unprivileged("/bin/mkdir", {"probe"}, dir.file("locked")).status == 0)
    GTEST_SKIP() << "this process cannot give up its permission to write anywhere";
  const ProcessResult r = run_quindor_unprivileged(
      {"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"), dir.file("gt.qdr"), "--out",
       dir.file("out"), "--profile", "3,2", "--steps", "denoise,profile,svm,watershed,vote,smooth"},
      dir.file("locked"));
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // Six steps were asked for, so the last one is numbered 6 of 6.
  EXPECT_NE(r.out.find("[6/6] smoothing: done"), std::string::npos);
  const std::string csv = read_file(dir.file("out/accuracy.csv"));
  EXPECT_NE(csv.find("\nsmoothing,"), std::string::npos);
  struct stat info;
  EXPECT_EQ(stat(dir.file("out/plugins/output/majorityVote.pgm").c_str(), &info), 0);
  // The same from a locked folder without --out: refused at once, nothing half-done.
  const ProcessResult here = run_quindor_unprivileged(
      {"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"), dir.file("gt.qdr")},
      dir.file("locked"));
  EXPECT_EQ(here.status, 1);
  EXPECT_NE(here.err.find("cannot create classify-output: Permission denied"), std::string::npos)
      << here.err;
  // No stage may have started when the folder cannot be made; otherwise minutes of work could end
  // without a place to write the result.
  EXPECT_EQ(here.out.find("started"), std::string::npos);
}

// The plug-ins' pictures are theirs to lose: when a rerun into the same
// --out cannot write them (a folder stands where each goes), the stages
// still give the same maps, one warning names each picture, and the report
// leaves the gradient out, says so, and no earlier gradient picture stays.
TEST(Classify, PicturesThePluginsCouldNotWriteAreLeftOutAndNamed) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_scene(registry, dir, {48, 40, 24, 4, 8}, 7);
  const std::vector<std::string> args = {"--plugins", plugin_dir(), "classify",
                                         dir.file("cube.qdr"), dir.file("gt.qdr"), "--out",
                                         dir.file("out"), "--steps", "svm,watershed,vote"};
  const ProcessResult first = run_quindor(args, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err.find("warning"), std::string::npos) << first.err;
  EXPECT_NE(read_file(dir.file("out/report.html")).find("alt=\"watershed gradient\""),
            std::string::npos);
  const std::string segmentation = read_file(dir.file("out/segmentation.qdr"));
  const std::string fused = read_file(dir.file("out/shedvote.qdr"));

  for (const char *picture : {"watershed.pgm", "majorityVote.pgm"}) {
    const std::string path = dir.file(std::string("out/plugins/output/") + picture);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
  }
  const ProcessResult r = run_quindor(args, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("out/segmentation.qdr")), segmentation);
  EXPECT_EQ(read_file(dir.file("out/shedvote.qdr")), fused);
  const std::string inspection =
      "quindor: warning: the inspection image " + dir.file("out/plugins/output/");
  EXPECT_NE(r.err.find(inspection + "watershed.pgm was not written by this run; the report "
                                    "leaves the watershed gradient out\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(inspection + "majorityVote.pgm was not written by this run; the report "
                                    "notes it\n"),
            std::string::npos)
      << r.err;
  struct stat info;
  EXPECT_NE(stat(dir.file("out/watershed_gradient.png").c_str(), &info), 0);
  const std::string report = read_file(dir.file("out/report.html"));
  EXPECT_EQ(report.find("alt=\"watershed gradient\""), std::string::npos);
  EXPECT_NE(report.find("Not shown, watershed gradient: the inspection image " +
                        dir.file("out/plugins/output/watershed.pgm") +
                        " was not written by this run."),
            std::string::npos);
  EXPECT_NE(report.find("majorityVote.pgm was not written by this run."), std::string::npos);
}

// In a process whose locale has a decimal comma (as an application that
// calls setlocale(LC_ALL, "") may be), the files still carry '.': every CSV
// row keeps its number of fields, and the parameter text the host writes for
// the denoising threshold is one the plug-in reads back.
TEST(Classify, FilesAndParameterTextsUseAPointInEveryLocale) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_scene(registry, dir, {24, 20, 8, 3, 4}, 0);

  // Set after the scene has been written, so the locale covers the run and the reading of the
  // results and not the preparation.
  const LocaleScope german(kCommaLocale);
  if (!german.active()) GTEST_SKIP() << "no " << kCommaLocale << " locale here";
  // Both thresholds, far apart in size, come to a text of four digits without any decimal sign,
  // which no locale can change.
  EXPECT_EQ(choose_denoise_scaling(0.0026213).field, "2621");
  EXPECT_EQ(choose_denoise_scaling(31000).field, "3100");
  {
    // run_classification runs in this process because the locale is a property of the process: a
    // program started through run_quindor would begin in the C locale again. The capture keeps its
    // progress lines out of the test's output.
    StdoutCapture quiet;
    run_classification(registry, parse_classify_options({dir.file("cube.qdr"), dir.file("gt.qdr"),
                                                         "--out", dir.file("out"), "--steps",
                                                         "baseline", "--seed", "2"}));
  }
  const std::string csv = read_file(dir.file("out/accuracy.csv"));
  std::istringstream rows(csv);
  std::string header, row;
  ASSERT_TRUE(std::getline(rows, header));
  // A decimal comma would add one separator for every number, so a row would have more commas than
  // its header.
  const auto fields = std::count(header.begin(), header.end(), ',');
  ASSERT_TRUE(std::getline(rows, row));
  EXPECT_EQ(std::count(row.begin(), row.end(), ','), fields) << row;
  // Seconds and overall accuracy, both with a point and six decimals.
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
       "is 2 × 2, the image 2 × 3 (rows × columns)"},
      {{"classify", dir.file("cube.qdr"), dir.file("empty.qdr"), "--steps", "svm"}, 1,
       "has no labelled pixel"},
      {{"classify", dir.file("cube.qdr")}, 2, "usage: quindor classify"},
      // A stray word is named, with the option value it follows.
      {{"classify", dir.file("cube.qdr"), dir.file("empty.qdr"), "--train", "5", "%"}, 2,
       "unexpected \"%\" after --train 5 (without the space: --train 5%)"},
      {{"classify", dir.file("cube.qdr"), dir.file("empty.qdr"), "extra.qdr"}, 2,
       "unexpected \"extra.qdr\": classify takes CUBE GT"},
      {{"classify", dir.file("cube.qdr"), dir.file("empty.qdr"), "--train", "1.0"}, 2,
       "--train 1.0 is ambiguous"},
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

// The writer thread keeps the order of the files, and a failed write stops
// the writes behind it as a run written in line would have stopped there.
TEST(WriteQueue, JobsRunInOrderAndAFailureDropsTheRest) {
  std::vector<int> ran;
  auto failure_text = [](const std::function<void()> &call) {
    try {
      call();
    } catch (const std::runtime_error &e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  {
    WriteQueue queue;
    for (int i = 0; i < 3; ++i) queue.post([&ran, i] { ran.push_back(i); });
    queue.finish();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    // The job behind the failing one is handed over before it fails, and
    // the caller only checks (it runs no job) until the failure is known.
    std::atomic<bool> go{false};
    queue.post([&go] {
      while (!go) std::this_thread::yield();
      throw std::runtime_error("cannot write a.png");
    });
    queue.post([&ran] { ran.push_back(3); });
    go = true;
    while (failure_text([&] { queue.check(); }) == "no failure") std::this_thread::yield();
    EXPECT_EQ(failure_text([&] { queue.finish(); }), "cannot write a.png");
    EXPECT_EQ(failure_text([&] { queue.check(); }), "cannot write a.png");
    EXPECT_EQ(failure_text([&] { queue.post([&ran] { ran.push_back(4); }); }), "cannot write a.png");
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // Leaving the scope waits for the jobs handed over.
  {
    WriteQueue queue;
    queue.post([&ran] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ran.push_back(5);
    });
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 5}));
  // The final wait starts no job of its own: the job behind one still
  // running waits for it, and is dropped when that one fails.
  WriteQueue queue;
  std::atomic<bool> first_started{false}, release{false};
  queue.post([&] {
    first_started = true;
    while (!release) std::this_thread::yield();
    throw std::runtime_error("cannot write b.qdr");
  });
  while (!first_started) std::this_thread::yield();
  queue.post([&ran] { ran.push_back(6); });
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release = true;
  });
  EXPECT_EQ(failure_text([&] { queue.finish(); }), "cannot write b.qdr");
  releaser.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 5}));
}

// A stage's map is written while the next stages run; when that write fails
// the run still fails with its message, the files made before it are whole
// and nothing made after it is written.
TEST(Classify, AFailedMapWriteFailsTheRunAndStopsTheWritesAfterIt) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_scene(registry, dir, {48, 40, 24, 4, 8}, 7);
  // A folder where the classifier's map is to go: the file cannot be put there.
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("out/svm.qdr").c_str(), 0777), 0);
  const ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"),
                                       dir.file("gt.qdr"), "--out", dir.file("out"), "--profile",
                                       "3,2"},
                                      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot save " + dir.file("out/svm.qdr")), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("accuracy on"), std::string::npos) << r.out;
  EXPECT_EQ(load_map(registry, dir.file("out/baseline.qdr"), "map").size(), 48u * 40u);
  EXPECT_EQ(decode_png(dir.file("out/svm.png")).height, 440u);
  for (const char *file : {"segmentation.qdr", "shedvote.png", "shedvote.qdr", "smoothing.png",
                           "smoothing.qdr", "watershed_gradient.png", "accuracy.csv",
                           "accuracy.json", "report.html"}) {
    struct stat info;
    EXPECT_NE(stat(dir.file(std::string("out/") + file).c_str(), &info), 0) << file;
  }
  for (const std::string &entry : folder_entries(dir.file("out")))
    EXPECT_EQ(entry.find(".tmp-"), std::string::npos) << entry;
}

// Scenes as they are shared: cube and ground truth as two variables of one
// MAT file, labels that skip numbers (1 and 10..12 here).
TEST(Classify, NamedMatVariablesAndSparseLabels) {
  TempDir dir;
  const SceneSettings settings{40, 30, 12, 4, 6};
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

  ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", dir.file("scene.mat"),
                                 dir.file("scene.mat:labels"), "--out", dir.file("out"),
                                 "--train", "10", "--profile", "3,2", "--map-format", "mat"},
                                dir.path());
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // Each MAT map's variable is named after its stage, as its file is, so
  // that two maps loaded side by side do not overwrite each other.
  for (const char *stage : {"baseline", "svm", "segmentation", "shedvote", "smoothing"}) {
    const std::vector<MatVariableInfo> variables =
        mat_variables(dir.file("out/" + std::string(stage) + ".mat"));
    ASSERT_EQ(variables.size(), 1u) << stage;
    EXPECT_EQ(variables[0].name, stage);
  }
  EXPECT_NE(r.out.find("absent from the ground truth: 2-9 (8 labels)\n"), std::string::npos) << r.out;
  const std::string csv = read_file(dir.file("out/accuracy.csv"));
  EXPECT_EQ(csv.rfind("stage,seconds,oa,aa,kappa,class_1,class_10,class_11,class_12,users_1,", 0), 0u) << csv;
  // Ten training pixels drawn from each class that occurs.
  EXPECT_NE(r.out.find("40 training and 1160 test pixels"), std::string::npos) << r.out;
  // The record names the variables read; the file's first when none is named.
  const std::string json = read_file(dir.file("out/accuracy.json"));
  const std::string path = json_string(dir.file("scene.mat"));
  EXPECT_NE(json.find("\"cube\": {\"path\": " + path + ", \"variable\": \"cube\"}"), std::string::npos);
  EXPECT_NE(json.find("\"ground_truth\": {\"path\": " + path + ", \"variable\": \"labels\"}"),
            std::string::npos)
      << json;
}

namespace {

// A small scene of four materials written as cube.qdr and gt.qdr.
struct SmallScene {
  // Declared first and so destroyed last: the folder outlives the registry and the map.
  TempDir dir;
  PluginRegistry registry{plugin_dir()};
  LabelMap truth;
  static constexpr size_t kWidth = 48, kHeight = 40;

  SmallScene() {
    write_scene(registry, dir, {kWidth, kHeight, 24, 4, 8}, 0);
    // Read back from the file and not taken from the scene, so `truth` is what the program itself
    // will see. It keeps these labels when a test writes another gt.qdr.
    truth = load_map(registry, dir.file("gt.qdr"), "ground truth");
  }
  ProcessResult classify(const std::vector<std::string> &more) {
    std::vector<std::string> args = {"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"),
                                     dir.file("gt.qdr")};
    // The options of the test come after the two inputs, so a test can end the command line with
    // any word, an option that lacks its value included.
    args.insert(args.end(), more.begin(), more.end());
    return run_quindor(args, dir.path());
  }
};

bool exists(const std::string &path) {
  struct stat info;
  // stat follows links, so a link whose target is gone counts as absent.
  return stat(path.c_str(), &info) == 0;
}

// Splits at every comma and knows no quoting. An empty cell in the middle is kept, but one after a
// final comma is lost, so callers check the size of a row before they index it.
std::vector<std::vector<std::string>> csv_rows(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    rows.emplace_back();
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) rows.back().push_back(cell);
  }
  return rows;
}

}  // namespace

// Settings that a plug-in would silently replace, and settings that cannot
// run, stop the run before any work: status 2, one line naming the option
// and what it takes, no output folder.
TEST(Classify, InvalidSettingsAreRefusedBeforeAnyWork) {
  SmallScene scene;
  // A readable training map with one labelled pixel, so the case that uses it fails for combining
  // the two options and not for a bad file.
  LabelMap train(SmallScene::kWidth, SmallScene::kHeight);
  train.data[0] = 1;
  save_map(scene.registry, scene.dir.file("train.qdr"), train);
  // The limits in the messages depend on the scene where they have to: 24, the most components
  // allowed, is its number of bands.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--smooth", "5,50"}, "--smooth: the neighbours must be 4 or 8, not \"5\""},
      {{"--smooth", "8,20"}, "--smooth: the majority must be a whole number from 50 to 100, not \"20\""},
      {{"--smooth", "8,abc"}, "--smooth: the majority must be a whole number from 50 to 100, not \"abc\""},
      {{"--smooth", "8,50,1"}, "--smooth takes 1 to 2 comma-separated values"},
      {{"--denoise", "abc"}, "--denoise: the stages must be a whole number from 1"},
      {{"--denoise", "99"}, "--denoise: the stages must be a whole number from 1 to 5, not \"99\""},
      {{"--denoise", "2,-5"}, "--denoise: the threshold must be a number from 0 up, not \"-5\""},
      {{"--denoise", "2,1,5"}, "--denoise takes 1 to 2 comma-separated values"},
      {{"--profile", "500,7"}, "--profile: the components must be a whole number from 1 to 24, not \"500\""},
      {{"--profile", "3,40"}, "--profile: the openings/closings must be a whole number from 1 to 30"},
      {{"--profile", "3,2,40;50;1"}, "--profile: the radius range must be empty or START;END;STEP"},
      {{"--profile", "3,2,2;19"}, "--profile: the radius range must be"},
      {{"--steps", ""}, "--steps takes a comma-separated list of baseline, denoise"},
      {{"--steps", "svm,paint"}, "unknown step \"paint\""},
      {{"--train", "100%"}, "--train 100%: class 1 would keep no test pixel"},
      {{"--train", "0%"}, "--train takes a share"},
      {{"--train", "5%", "--train-map", scene.dir.file("train.qdr")},
       "--train and --train-map exclude each other"},
      {{"--seed", "x"}, "--seed takes a whole number from 0"},
      {{"--svm-c", "0"}, "--svm-c takes a positive number, not \"0\""},
      {{"--svm-gamma", "1,5"}, "--svm-gamma takes a positive number, not \"1,5\""},
      {{"--watershed-on", "sky"}, "--watershed-on takes input, cube or features, not \"sky\""},
      {{"--map-format", "png"}, "--map-format takes tif, img, mat or qdr, not \"png\""},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--out"}, "--out needs a value: --out DIR"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    // A known output folder is added to every case, so that its absence afterwards shows that
    // nothing was written.
    args.insert(args.end(), {"--out", scene.dir.file("out")});
    // The case of the missing value needs --out as the very last word; followed by more words, the
    // option would take the next one as its value.
    if (c.args == std::vector<std::string>{"--out"}) args = c.args;
    const ProcessResult r = scene.classify(args);
    const std::string what = c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.status, 2) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
    // One line break in all: the message is a single line, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::ptrdiff_t(1)) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_FALSE(exists(scene.dir.file("out"))) << what;
  }
}

// Every option is read as the C locale reads it, whatever the process's
// locale: a desktop host may have set a decimal comma.
TEST(Classify, OptionsAreReadTheSameInACommaDecimalLocale) {
  const LocaleScope german(kCommaLocale);
  if (!german.active()) GTEST_SKIP() << "no " << kCommaLocale << " locale here";
  // "cube" and "gt" are names of no files; parsing stores them without opening anything.
  const ClassifyOptions o = parse_classify_options(
      {"cube", "gt", "--svm-c", "2.5", "--svm-gamma", "0.125", "--denoise-factor", "1.5",
       "--denoise", "2,2.5", "--train", "2.5%"});
  // A reader that follows the locale would stop at the point and give 2. In "2,2.5" the comma
  // separates two fields, but such a reader would take it for the decimal sign and read 2.2.
  EXPECT_EQ(o.svm.C, 2.5);
  EXPECT_EQ(o.svm.gamma, 0.125);
  EXPECT_EQ(o.denoise_factor, 1.5);
  // Compared exactly: 2.5% must come to the same double as the literal 0.025.
  EXPECT_EQ(o.train.share, 0.025);
  EXPECT_EQ(leading_decimal("2.5"), 2.5);
  EXPECT_EQ(json_number(0.5), "0.500000");
}

TEST(Classify, SplitFromATrainingMap) {
  SmallScene scene;
  // Every fifth labelled pixel trains; the others are the test ground truth.
  LabelMap train(SmallScene::kWidth, SmallScene::kHeight), test(SmallScene::kWidth, SmallScene::kHeight);
  size_t trained = 0, tested = 0;
  // The two maps share no pixel: each labelled pixel goes to one or the other, and the counters
  // give the numbers the console line must show.
  for (size_t p = 0; p < scene.truth.size(); ++p) {
    if (scene.truth.data[p] == 0) continue;
    if (p % 5 == 0) train.data[p] = scene.truth.data[p], ++trained;
    else test.data[p] = scene.truth.data[p], ++tested;
  }
  save_map(scene.registry, scene.dir.file("train.qdr"), train);
  // Overwrites the ground truth of the scene; scene.truth still holds the full map read before.
  save_map(scene.registry, scene.dir.file("gt.qdr"), test);
  ProcessResult r = scene.classify({"--train-map", scene.dir.file("train.qdr"), "--steps", "svm",
                                    "--out", scene.dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::to_string(trained) + " training and " + std::to_string(tested) +
                       " test pixels"),
            std::string::npos)
      << r.out;
  const std::string json = read_file(scene.dir.file("out/accuracy.json"));
  EXPECT_NE(json.find("\"training\": {\"map\": {\"path\": " + json_string(scene.dir.file("train.qdr"))),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"test_pixels\": " + std::to_string(tested) + ","), std::string::npos);

  // Three pixels labelled in both maps: the split is refused with their count.
  size_t both = 0;
  // Copies the first three labels of the test map into the training map and leaves the
  // ground-truth file as it is, so exactly three pixels are labelled in both.
  for (size_t p = 1; p < test.size() && both < 3; ++p)
    if (test.data[p] != 0) train.data[p] = test.data[p], ++both;
  save_map(scene.registry, scene.dir.file("train.qdr"), train);
  // A new folder name, since the first run has created `out` and its presence would say nothing
  // about this one.
  r = scene.classify({"--train-map", scene.dir.file("train.qdr"), "--steps", "svm", "--out",
                      scene.dir.file("out2")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("3 pixels are labelled both in the training map and in the ground truth"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(scene.dir.file("out2")));
}

// An input lying in --out under an output's name, or reached through a
// link of one, is refused before any stage, and left as it was.
TEST(Classify, RefusesToWriteOverItsOwnInputs) {
  SmallScene scene;
  const std::string cube_file = scene.dir.file("cube.qdr"), gt_file = scene.dir.file("gt.qdr");
  const std::string cube = read_file(cube_file), gt = read_file(gt_file);
  enum Kind { kCopy, kSymbolicLink, kHardLink };
  // Every case runs with --steps svm, so names such as segmentation.qdr, baseline.qdr and
  // smoothing.qdr belong to steps that are not asked for and are refused all the same.
  struct Case {
    const char *name;      // in --out
    Kind kind;
    bool is_cube;          // else the ground truth
    const char *map_format;
  } cases[] = {
      {"segmentation.qdr", kCopy, true, "qdr"},
      {"baseline.qdr", kCopy, false, "qdr"},
      {"svm.qdr", kSymbolicLink, true, "qdr"},
      {"smoothing.qdr", kHardLink, false, "qdr"},
      {"shedvote.tif", kCopy, true, "tif"},  // maps are named by --map-format
      {"svm.hdr", kCopy, false, "img"},      // an ENVI map's header
  };
  int number = 0;
  for (const Case &c : cases) {
    // A folder of its own for each case, so that a file planted for one does not trip the next.
    const std::string out = scene.dir.file("out" + std::to_string(++number));
    const std::string target = out + "/" + c.name, original = c.is_cube ? cube_file : gt_file;
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    std::string cube_in = cube_file, gt_in = gt_file;
    // With a copy, the planted file itself is the input. With a link, the input stays the original
    // path, and writing the output would reach it through the link.
    if (c.kind == kCopy) {
      write_file(target, c.is_cube ? cube : gt);
      (c.is_cube ? cube_in : gt_in) = target;
    } else if (c.kind == kSymbolicLink) {
      ASSERT_EQ(symlink(original.c_str(), target.c_str()), 0);
    } else {
      // A hard link is a second name of the same file, with no path leading from one to the other,
      // so comparing or resolving paths would not reveal it.
      ASSERT_EQ(link(original.c_str(), target.c_str()), 0);
    }
    const ProcessResult r = run_quindor({"--plugins", plugin_dir(), "classify", cube_in, gt_in, "--out",
                                         out, "--steps", "svm", "--map-format", c.map_format},
                                        scene.dir.path());
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    // The whole message is compared: it names the output as it would be written and the input as
    // it was given on the command line.
    EXPECT_EQ(r.err, "quindor: refusing to run: " + target + " would be written over the input " +
                         (c.is_cube ? cube_in : gt_in) + "; choose another --out\n");
    EXPECT_EQ(r.out, "");
    // Read through the planted name, which for a link gives the bytes of the original.
    EXPECT_EQ(read_file(target), c.is_cube ? cube : gt) << c.name;
    EXPECT_FALSE(exists(out + "/accuracy.json"));
  }
  // After all the cases the two originals must still be what was read at the start.
  EXPECT_EQ(read_file(cube_file), cube);
  EXPECT_EQ(read_file(gt_file), gt);
}

TEST(Classify, SvmGridReportsEveryPoint) {
  SmallScene scene;
  const ProcessResult r = scene.classify({"--steps", "svm", "--svm-grid", "--train", "20", "--out",
                                          scene.dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t points = 0;
  // Walks from one mark to the next and cuts out the line up to its end; the search goes on one
  // character further, so no mark is counted twice.
  for (size_t at = r.out.find("  grid "); at != std::string::npos; at = r.out.find("  grid ", at + 1)) {
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("/25: C = "), std::string::npos) << line;
    EXPECT_NE(line.find(": cross-validated accuracy "), std::string::npos) << line;
    ++points;
  }
  // The count must agree with the 25 that every line gives as the total.
  EXPECT_EQ(points, 25u) << r.out;
  // The pair chosen is the one recorded as used.
  const std::string json = read_file(scene.dir.file("out/accuracy.json"));
  EXPECT_NE(json.find("\"grid\": true"), std::string::npos);
  EXPECT_NE(json.find("\"used\": {\"svm\": {\"C\": "), std::string::npos) << json;
}

// The demo scene through the whole chain, once for the tests below.
class DemoRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointers so that the folder and the result are made once before the first test and
    // removed after the last one; a plain static object would live until the program ends.
    dir_ = new TempDir();
    result_ = new ProcessResult(
        run_quindor({"--plugins", plugin_dir(), "demo", "--out", dir_->file("demo")}, dir_->path()));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete dir_;
  }
  // A fatal failure in SetUp skips the test body, so a demo that failed is reported with its
  // output and not as a lot of missing files.
  void SetUp() override { ASSERT_EQ(result_->status, 0) << result_->err << result_->out; }
  static std::string file(const std::string &name) { return dir_->file("demo/" + name); }
  static TempDir *dir_;
  static ProcessResult *result_;
};
TempDir *DemoRun::dir_ = nullptr;
ProcessResult *DemoRun::result_ = nullptr;

TEST_F(DemoRun, TheChainBeatsThePixelWiseBaseline) {
  // -1 marks a row that was not found. The two ASSERT_GE stop there, so a missing baseline cannot
  // count as beaten.
  double baseline = -1, chain = -1;
  for (const std::vector<std::string> &row : csv_rows(read_file(file("accuracy.csv")))) {
    if (row.size() < 3) continue;
    if (row[0] == "baseline") baseline = std::stod(row[2]);
    if (row[0] == "smoothing") chain = std::stod(row[2]);
  }
  ASSERT_GE(baseline, 0);
  ASSERT_GE(chain, 0);
  // The third column is the overall accuracy as a share, so 0.03 asks for three percentage points
  // more than the baseline.
  EXPECT_GE(chain, baseline + 0.03) << "baseline OA " << baseline << ", chain OA " << chain;
}

// Each stage's confusion matrix accounts for every test pixel of every
// class, and its diagonal gives the stage's overall accuracy.
TEST_F(DemoRun, ConfusionMatricesAgreeWithTheAccuracy) {
  const std::vector<std::vector<std::string>> accuracy = csv_rows(read_file(file("accuracy.csv")));
  const std::string json = read_file(file("accuracy.json"));
  EXPECT_NE(json.find("\"confusion_labels\": [1, 2, 3, 4, 5, 6, 7, 8]"), std::string::npos);
  size_t stages = 0;
  for (const std::vector<std::string> &row : accuracy) {
    // Skips the header and the stages that have no accuracy of their own, whose third cell is
    // empty.
    if (row.size() < 3 || row[2].empty() || row[0] == "stage") continue;
    ++stages;
    const std::vector<std::vector<std::string>> matrix =
        csv_rows(read_file(file("confusion_" + row[0] + ".csv")));
    // One header row and one row for each of the eight classes.
    ASSERT_EQ(matrix.size(), 9u) << row[0];
    // The last column, "0", counts test pixels that were left without a label.
    EXPECT_EQ(matrix[0], (std::vector<std::string>{"reference", "1", "2", "3", "4", "5", "6", "7", "8", "0"}));
    size_t total = 0, diagonal = 0;
    // Builds the matrix a second time as JSON text, row after row, so that the two files can be
    // compared number by number. The outer bracket is closed where the text is searched for below.
    std::string json_rows = "[";
    for (size_t t = 1; t < matrix.size(); ++t) {
      ASSERT_EQ(matrix[t].size(), 10u);
      EXPECT_EQ(matrix[t][0], std::to_string(t));
      size_t row_sum = 0;
      json_rows += t > 1 ? ", [" : "[";
      // Runs to 9 to take in the column of unlabelled pixels; without it the sum of a row would
      // fall short of the test pixels of its class.
      for (size_t p = 1; p < 10; ++p) {
        row_sum += std::stoul(matrix[t][p]);
        json_rows += (p > 1 ? ", " : "") + matrix[t][p];
      }
      json_rows += "]";
      // Column t carries the label t, as the header check has shown, so matrix[t][t] is the count
      // of right answers for class t.
      diagonal += std::stoul(matrix[t][t]);
      total += row_sum;
      // The per-class line of the console: class, pixels, train, test.
      const std::string line = "\n" + std::to_string(t) + " ";
      const size_t at = result_->out.find(line);
      ASSERT_NE(at, std::string::npos);
      std::istringstream fields(result_->out.substr(at + 1, 60));
      size_t label, pixels, train;
      fields >> label >> pixels >> train;
      // Every pixel of the class that did not train is a test pixel, so the row has to add up to
      // the difference.
      EXPECT_EQ(row_sum, pixels - train) << row[0] << " class " << t;
    }
    EXPECT_EQ(total, 28499u);
    // The CSV gives six decimals, hence the tolerance.
    EXPECT_NEAR(double(diagonal) / double(total), std::stod(row[2]), 1e-6) << row[0];
    EXPECT_NE(json.find("\"name\": \"" + row[0] + "\""), std::string::npos);
    EXPECT_NE(json.find("\"confusion\": " + json_rows + "]"), std::string::npos) << row[0];
  }
  // The stages with an accuracy: baseline, svm, shedvote and smoothing. The count also catches a
  // file whose rows were all skipped.
  EXPECT_EQ(stages, 4u);
}

TEST_F(DemoRun, AccuracyJsonRecordsWhatRepeatsTheRun) {
  const std::string json = read_file(file("accuracy.json"));
  for (const std::string &key : std::vector<std::string>{
           "\"parameters\": {", "\"program\": \"quindor\", \"version\": \"", "\"cube\": {\"path\": " +
        json_string(file("scene.qdr")) + ", \"variable\": null}",
        "\"steps\": [\"baseline\", \"denoise\", \"profile\", \"svm\", \"watershed\", \"vote\", \"smooth\"]",
        std::string("\"training\": {\"share\": 0.050000, \"minimum_per_class\": 3, \"seed\": 1}"),
        std::string("\"seed\": 1, \"repeat\": 1"),
        std::string("\"svm\": {\"grid\": false, \"folds\": 5, \"C\": 100.000000, \"gamma\": \"1/features\", "
                    "\"used\": {\"baseline\": {\"C\": 100.000000, \"gamma\": 0.012500}, \"svm\": {\"C\": "),
        std::string("\"denoising\": {\"fields\": [\"2\", \""), std::string("\"threshold_from\": \"noise estimate\""),
        std::string("\"cube_scale\": "),
        std::string("\"profile\": {\"fields\": [\"7\", \"7\", \"\"], \"components\": 7, \"openings_closings\": 7"),
        std::string("\"smoothing\": {\"fields\": [\"8\", \"50\"], \"neighbours\": 8, \"majority\": 50}"),
        std::string("\"watershed_on\": \"input\"")})
    EXPECT_NE(json.find(key), std::string::npos) << key << "\n" << json.substr(0, 2000);
}

namespace {

size_t count_of_text(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string chromium() {
  // Takes the first path that may be executed; an empty string tells the caller to skip the
  // browser part.
  for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// Opens `page` in headless Chromium with a script that, once the page has
// loaded, writes how many pictures there are and how many decoded and take
// room on the page, and how many charts there are and how many are drawn
// (room on the page, points inside it).
std::string pictures_seen_by_chromium(const std::string &browser, const TempDir &dir,
                                      const std::string &page) {
  std::string probe = read_file(page);
  const size_t end = probe.rfind("</body>");
  if (end == std::string::npos) return "no </body>";
  probe.insert(end,
               "<script>window.addEventListener('load', function () {"
               "var images = Array.prototype.slice.call(document.images);"
               "var good = images.filter(function (i) { var r = i.getBoundingClientRect();"
               "  return i.complete && i.naturalWidth > 0 && r.width > 0 && r.height > 0; });"
               "var charts = Array.prototype.slice.call(document.querySelectorAll('svg.chart'));"
               "var drawn = charts.filter(function (s) { var r = s.getBoundingClientRect();"
               "  var points = s.querySelectorAll('circle.point');"
               "  return r.width > 0 && r.height > 0 && points.length > 0 &&"
               "    points[0].getBBox().width > 0; });"
               "document.body.setAttribute('data-pictures', good.length + ' of ' + images.length +"
               "  ', charts ' + drawn.length + ' of ' + charts.length);"
               "});</script>");
  write_file(dir.file("probe.html"), probe);
  std::vector<std::string> args = {browser, "--headless", "--disable-gpu", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--user-data-dir=" + dir.file("profile"),
                                   "--virtual-time-budget=10000", "--dump-dom",
                                   "file://" + dir.file("probe.html")};
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  const ProcessResult r = run_program(args);
  const size_t at = r.out.find("data-pictures=\"");
  if (at == std::string::npos) return "no marker (status " + std::to_string(r.status) + ")";
  const size_t from = at + std::strlen("data-pictures=\"");
  return r.out.substr(from, r.out.find('"', from) - from);
}

}  // namespace

// report.html stands alone: every picture inside it as a data: URI, the
// charts as inline SVG, the tables and the parameters, nothing fetched; the
// maps come first, then the charts, then the tables.  A browser shows every
// picture and draws every chart.
TEST_F(DemoRun, ReportIsOneSelfContainedPage) {
  const std::string html = read_file(file("report.html"));
  for (const char *part : {"<table id=\"accuracy\">", "<table id=\"per-class\">",
                           "<table class=\"confusion\">", "<pre id=\"parameters\">{",
                           "<table id=\"mcnemar\">", "<svg class=\"chart\" id=\"accuracy-chart\"",
                           "<svg class=\"chart\" id=\"f1-chart\"",
                           "&quot;watershed_on&quot;: &quot;input&quot;"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  EXPECT_LT(html.find("alt=\"false colour"), html.find("alt=\"ground truth\""));
  EXPECT_LT(html.find("alt=\"ground truth\""), html.find("alt=\"baseline class map\""));
  EXPECT_LT(html.find("alt=\"smoothing class map\""), html.find("<svg"));
  EXPECT_LT(html.find("<svg"), html.find("<table"));
  // The maps at one whole factor of the scene (200 x 150, twice), crisp.
  EXPECT_EQ(count_of_text(html, "<div class=\"crop\" style=\"width:400px;height:300px\">"), 7u);
  EXPECT_NE(html.find("image-rendering:pixelated"), std::string::npos);
  size_t images = 0;
  for (size_t at = html.find("<img "); at != std::string::npos; at = html.find("<img ", at + 1)) {
    ++images;
    EXPECT_EQ(html.compare(html.find("src=", at), 27, "src=\"data:image/png;base64,"), 0);
  }
  // false colour, ground truth, four class maps, the gradient
  EXPECT_EQ(images, 7u);
  for (const char *remote : {"http:", "https:", "src=\"//", "href=", "url("})
    EXPECT_EQ(html.find(remote), std::string::npos) << remote;

  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
  TempDir scratch;
  EXPECT_EQ(pictures_seen_by_chromium(browser, scratch, file("report.html")),
            "7 of 7, charts 2 of 2");
  // The probe sees a broken picture and a chart without points too.
  std::string broken = html;
  const size_t data = broken.find("base64,") + 7;
  broken.replace(data, 40, std::string(40, 'A'));
  const size_t chart = broken.find("<svg class=\"chart\" id=\"f1-chart\"");
  for (size_t at = broken.find("class=\"point\"", chart); at != std::string::npos;
       at = broken.find("class=\"point\"", at))
    broken.replace(at, 13, "class=\"dot\"  ");
  write_file(scratch.file("broken.html"), broken);
  EXPECT_EQ(pictures_seen_by_chromium(browser, scratch, scratch.file("broken.html")),
            "6 of 7, charts 1 of 2");
}
