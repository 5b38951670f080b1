// The host image library: defaults, layout conversion, scaling, class
// counting, PGM export, the display copies of the bands, the metadata and
// the whole-or-nothing file writer.
#include <dirent.h>
#include <omp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> list_files(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (dirent *entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether [start, start + bytes) lies in one mapping of the process.
bool one_mapping(const void *start, size_t bytes) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(start), last = first + bytes;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) != 2) continue;
    if (from <= first && first < to) return last <= to;
  }
  return false;
}

}  // namespace

TEST(Cubedata, NewImageIsEmpty) {
  Image image(new_image());
  EXPECT_EQ(get_image_width(image.get()), 0u);
  EXPECT_EQ(get_image_height(image.get()), 0u);
  EXPECT_EQ(get_image_bands(image.get()), 0u);
  EXPECT_EQ(get_image_data_type(image.get()), PV);
  EXPECT_EQ(get_image_file_type(image.get()), QDR);
  // Name and path of a new record are empty strings, not null; EXPECT_STREQ would tell the two
  // apart.
  EXPECT_STREQ(get_image_name(image.get()), "");
  EXPECT_STREQ(get_image_path(image.get()), "");
  EXPECT_EQ(get_image_data(image.get()), nullptr);
  set_image_name(image.get(), "scene.qdr");
  set_image_path(image.get(), "/data/scene.qdr");
  EXPECT_STREQ(get_image_name(image.get()), "scene.qdr");
  EXPECT_STREQ(get_image_path(image.get()), "/data/scene.qdr");
}

TEST(Cubedata, ExchangePvBvTransposesOnceAndOnlyOnce) {
  // 3 x 2 pixels, 2 bands; PV sample (p, b) = 10 * p + b.
  std::vector<double> pv;
  // Pixel by pixel the vector becomes 0, 1, 10, 11, 20, 21 and so on, so each value names its own
  // pixel and band.
  for (int p = 0; p < 6; ++p)
    for (int b = 0; b < 2; ++b) pv.push_back(10 * p + b);
  Image image = image_with(3, 2, 2, PV, pv);
  char error[CUBEDATA_ERROR_SIZE] = "";
  ASSERT_EQ(exchange_pv_bv(image.get(), error), 0);
  EXPECT_EQ(get_image_data_type(image.get()), BV);
  // In BV layout a whole band precedes the next, so sample (p, b) sits at b * 6 + p: pixel 4 of
  // band 1, value 41, is at index 10.
  const std::vector<double> bv = {0, 10, 20, 30, 40, 50, 1, 11, 21, 31, 41, 51};
  EXPECT_EQ(samples_of(image.get()), bv);
  ASSERT_EQ(exchange_pv_bv(image.get(), error), 0);  // already BV: untouched
  EXPECT_EQ(samples_of(image.get()), bv);
}

TEST(Cubedata, MaxMinAndScale) {
  Image image = image_with(2, 2, 1, BV, {4, -2, 6, 0});
  double high = 0, low = 0;
  image_max_min(image.get(), &high, &low);
  EXPECT_EQ(high, 6);
  EXPECT_EQ(low, -2);
  image_scale_0_1(image.get());
  // Each sample becomes (v - low) / (high - low), here (v + 2) / 8, so 4 gives 0.75 and 0 gives
  // 0.25.
  EXPECT_EQ(samples_of(image.get()), (std::vector<double>{0.75, 0, 1, 0.25}));

  // A flat image has a range of 0, where the formula would divide 0 by 0; zeros are expected
  // instead.
  Image flat = image_with(2, 1, 1, BV, {3, 3});
  image_scale_0_1(flat.get());
  EXPECT_EQ(samples_of(flat.get()), (std::vector<double>{0, 0}));
}

// The passes over a whole cube run on threads: range, rescaling and layout
// change give the bytes of one plain pass in order at any thread count,
// NaN samples and zeros of both signs included.
TEST(Cubedata, WholeCubePassesEqualOnePlainPassAtAnyThreadCount) {
  // An odd count of 232071 samples, so two threads cannot get equal shares.
  const guint32 w = 301, h = 257, bands = 3;
  const size_t count = size_t(w) * h * bands;
  std::vector<double> samples(count);
  unsigned state = 7;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    // The shifted state has at most 24 bits, so the cast to int stays non-negative. The values run
    // from -125 to 125 in steps of an eighth, which a double holds exactly, and include plain
    // zeros.
    samples[i] = double(int(state >> 8) % 2001 - 1000) / 8.0;
  }
  samples[0] = std::nan("");  // a NaN first sample makes both ends NaN
  std::vector<double> later_nan = samples;
  // The second cube opens with a number, so its range is finite and the NaN further on has to be
  // skipped. The -0.0 checks that the sign of a zero survives the passes.
  later_nan[0] = 0.0;
  later_nan[count / 2] = std::nan("");
  later_nan[count / 3] = -0.0;
  for (const std::vector<double> &cube : {samples, later_nan}) {
    // The plain pass that the threaded one must equal. A comparison with NaN is false, so a NaN in
    // the first sample stays in both ends, while a later one changes neither. Strict comparisons
    // also keep the first of two equal values.
    double high = cube[0], low = cube[0];
    for (size_t i = 1; i < count; ++i) {
      if (cube[i] > high) high = cube[i];
      if (cube[i] < low) low = cube[i];
    }
    std::vector<double> scaled(count), by_band(count);
    // A zero range gives zeros. A NaN range is not equal to 0, so it goes through the formula and
    // makes every sample NaN.
    for (size_t i = 0; i < count; ++i)
      scaled[i] = high - low == 0 ? 0.0 : (cube[i] - low) / (high - low);
    const size_t pixels = size_t(w) * h;
    for (size_t p = 0; p < pixels; ++p)
      for (size_t b = 0; b < bands; ++b) by_band[b * pixels + p] = cube[p * bands + b];
    // Read before the loop, because omp_set_num_threads changes what this call returns; it also
    // serves to restore the count afterwards.
    const int all = omp_get_max_threads();
    for (int threads : {1, 2, 3, all}) {
      omp_set_num_threads(threads);
      quindor::Image image = quindor::test::image_with(w, h, bands, PV, cube);
      double got_high = 0, got_low = 0;
      image_max_min(image.get(), &got_high, &got_low);
      // Compared as bytes, since NaN is unequal even to itself and == would not tell 0.0 from
      // -0.0.
      EXPECT_EQ(std::memcmp(&got_high, &high, sizeof high), 0) << threads;
      EXPECT_EQ(std::memcmp(&got_low, &low, sizeof low), 0) << threads;
      gchar error[CUBEDATA_ERROR_SIZE] = {0};
      ASSERT_EQ(exchange_pv_bv(image.get(), error), 0);
      EXPECT_EQ(std::memcmp(get_image_data(image.get()), by_band.data(), count * sizeof(double)), 0);
      // A fresh image is needed, as the first has been transposed in place. Scaling treats each
      // sample alike, so the cube can be labelled BV and still match the expected values in their
      // original order.
      quindor::Image flat = quindor::test::image_with(w, h, bands, BV, cube);
      image_scale_0_1(flat.get());
      EXPECT_EQ(std::memcmp(get_image_data(flat.get()), scaled.data(), count * sizeof(double)), 0);
    }
    omp_set_num_threads(all);
  }
}

TEST(Cubedata, ClassesNumberIsLargestLabel) {
  // Two distinct labels besides 0 still count as 14 classes: the result is the highest label, not
  // the number of different ones.
  Image gt = image_with(3, 1, 1, BV, {0, 14, 1});
  EXPECT_EQ(image_classes_number(gt.get()), 14u);
  Image none = image_with(2, 1, 1, BV, {0, 0});
  EXPECT_EQ(image_classes_number(none.get()), 0u);
  // A null image is accepted and has no classes.
  EXPECT_EQ(image_classes_number(nullptr), 0u);
}

TEST(Cubedata, SavePgmByteWritesBinaryP5) {
  TempDir dir;
  const guint8 bytes[6] = {0, 1, 2, 253, 254, 255};
  char error[CUBEDATA_ERROR_SIZE] = "";
  ASSERT_EQ(save_pgm_byte(dir.file("g.pgm").c_str(), bytes, 3, 2, error, "me", "gradient"), 0);
  // The six bytes are added with an explicit length because the first is 0, which would end a C
  // string at once.
  EXPECT_EQ(read_file(dir.file("g.pgm")),
            std::string("P5\n# me\n# gradient\n3 2\n255\n") + std::string((const char *)bytes, 6));
  // The folder does not exist, so the file cannot be created; the call returns 1 and explains
  // itself in the buffer.
  EXPECT_EQ(save_pgm_byte(dir.file("missing/g.pgm").c_str(), bytes, 3, 2, error, "", ""), 1);
  EXPECT_GT(std::strlen(error), 0u);
  // Strictly shorter than the buffer, which leaves room for the terminating zero.
  EXPECT_LT(std::strlen(error), size_t(CUBEDATA_ERROR_SIZE));
}

// The whole-or-nothing writer offered to format plug-ins: a writer that
// succeeds (through the stream, or through the temporary path itself)
// replaces the file; one that fails, or a rename that fails, leaves the old
// file and nothing beside it.
TEST(Cubedata, WriteFileAtomicallyReplacesWholeOrNotAtAll) {
  TempDir dir;
  const std::string target = dir.file("out.bin");
  write_file(target, "old");
  struct Case {
    const char *what;
    cubedata_file_writer writer;
    const char *content;  // what the target holds afterwards
    guint8 status;
  };
  const Case cases[] = {
      {"through the stream",
       [](FILE *stream, const gchar *, gpointer) -> gboolean { return fputs("new", stream) >= 0; },
       "new", 0},
      {"through the temporary path",
       [](FILE *, const gchar *temp, gpointer) -> gboolean {
         FILE *own = std::fopen(temp, "wb");
         return own && std::fputs("own", own) >= 0 && std::fclose(own) == 0;
       },
       "own", 0},
      {"a writer that fails half-way",
       [](FILE *stream, const gchar *, gpointer) -> gboolean {
         std::fputs("half", stream);
         return FALSE;
       },
       "own", 1},
  };
  for (const Case &c : cases) {
    char error[CUBEDATA_ERROR_SIZE] = "";
    EXPECT_EQ(cubedata_write_file_atomically(target.c_str(), c.writer, nullptr, error), c.status)
        << c.what;
    EXPECT_EQ(read_file(target), c.content) << c.what;
    EXPECT_EQ(c.status != 0, std::strlen(error) > 0) << c.what << ": " << error;
    EXPECT_EQ(list_files(dir.path()), std::vector<std::string>{"out.bin"}) << c.what;
  }
  // The rename fails when the target is a folder: the folder stays, no
  // temporary file is left.
  ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0777), 0);
  char error[CUBEDATA_ERROR_SIZE] = "";
  EXPECT_EQ(cubedata_write_file_atomically(dir.file("taken").c_str(), cases[0].writer, nullptr, error),
            1);
  EXPECT_EQ(list_files(dir.path()), (std::vector<std::string>{"out.bin", "taken"}));
  EXPECT_EQ(cubedata_write_file_atomically(dir.file("missing/x").c_str(), cases[0].writer, nullptr,
                                           error),
            1);
  // user_data reaches the writer.
  std::string seen;
  EXPECT_EQ(cubedata_write_file_atomically(
                target.c_str(),
                [](FILE *stream, const gchar *, gpointer data) -> gboolean {
                  *static_cast<std::string *>(data) = "called";
                  return fputs("x", stream) >= 0;
                },
                &seen, error),
            0);
  EXPECT_EQ(seen, "called");
}

TEST(Cubedata, BandDisplayCopiesFollowTheLayout) {
  // Two bands; band 1 runs 0..30 in PV layout.
  Image image = image_with(2, 2, 2, PV, {5, 0, 5, 10, 5, 20, 5, 30});
  char error[CUBEDATA_ERROR_SIZE] = "";
  // The display copy of a band is made first, then the band is selected and its bytes are read.
  ASSERT_EQ(set_image_data_band(image.get(), 1, error), 0);
  set_image_actual_band(image.get(), 1);
  EXPECT_EQ(get_image_actual_band(image.get()), 1u);
  const guint8 *shown = get_image_actual_band_data(image.get());
  ASSERT_NE(shown, nullptr);
  // The range 0 to 30 is stretched to 0 to 255, so 10 becomes 10 / 30 * 255 = 85. The constant
  // band 0 must not leak in.
  EXPECT_EQ(std::vector<int>(shown, shown + 4), (std::vector<int>{0, 85, 170, 255}));
  // Bands count from 0, so index 2 is one past the end of a two-band image and is refused.
  EXPECT_EQ(set_image_data_band(image.get(), 2, error), 1);
}

TEST(Cubedata, AllocationFailureIsReported) {
  Image image(new_image());
  // Each side fits 32 bits, but the product of the three, 6.4e28, is beyond 64 bits. The size must
  // not wrap round to a small number that could be allocated.
  set_image_width(image.get(), 4000000000u);
  set_image_height(image.get(), 4000000000u);
  set_image_bands(image.get(), 4000000000u);
  char error[CUBEDATA_ERROR_SIZE] = "";
  EXPECT_EQ(new_image_data(image.get(), error), 1);
  EXPECT_GT(std::strlen(error), 0u);
  EXPECT_EQ(get_image_data(image.get()), nullptr);
}

// New samples on a record that has some: the ones that fit are kept, the
// rest is zero, whether the block grows or shrinks, small or large (a large
// block is remapped rather than copied); a size that cannot be had leaves
// the samples as they were.
TEST(Cubedata, NewImageDataKeepsTheSamplesThatFit) {
  char error[CUBEDATA_ERROR_SIZE] = "";
  // The widest is a block large enough for huge pages, zeroed where it grew
  // on the threads.
  for (const guint32 width : {3u, 300000u, 1000000u}) {
    SCOPED_TRACE(width);
    std::vector<double> samples(size_t(width) * 2 * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5 + double(i);
    Image image = image_with(width, 2, 2, BV, samples);
    set_image_bands(image.get(), 5);
    ASSERT_EQ(new_image_data(image.get(), error), 0);
    std::vector<double> grown = samples;
    grown.resize(size_t(width) * 2 * 5, 0.0);
    EXPECT_EQ(samples_of(image.get()), grown);
    // Advice on part of a block's mapping would split it, and realloc could
    // then only grow it by copying the whole cube.
    EXPECT_TRUE(one_mapping(get_image_data(image.get()), grown.size() * sizeof(double)));
    set_image_bands(image.get(), 1);
    ASSERT_EQ(new_image_data(image.get(), error), 0);
    EXPECT_EQ(samples_of(image.get()), std::vector<double>(samples.begin(), samples.begin() + width * 2));
    set_image_bands(image.get(), 3);  // zero again where the shrunk block ended
    ASSERT_EQ(new_image_data(image.get(), error), 0);
    std::vector<double> regrown(samples.begin(), samples.begin() + width * 2);
    regrown.resize(size_t(width) * 2 * 3, 0.0);
    EXPECT_EQ(samples_of(image.get()), regrown);

    // 9e17 samples: within what a size can hold, beyond any memory.
    set_image_height(image.get(), guint32(3000000000u / width));
    set_image_bands(image.get(), 300000000u);
    EXPECT_EQ(new_image_data(image.get(), error), 1);
    EXPECT_GT(std::strlen(error), 0u);
    set_image_height(image.get(), 2);
    set_image_bands(image.get(), 3);
    EXPECT_EQ(samples_of(image.get()), regrown);
  }
}

// Georeferencing and band metadata: none on a new record, copies of what is
// set, NULL or a count of 0 removes, lists keep their own count whatever the
// bands, and copy_image_metadata carries everything over while
// free_image_metadata drops it.
TEST(Cubedata, MetadataIsHeldAndCopied) {
  Image image = image_with(2, 1, 3, BV, {1, 2, 3, 4, 5, 6});
  char error[CUBEDATA_ERROR_SIZE] = "";
  // Starts at a value no list here has, so the check for 0 proves that the getter wrote it.
  guint32 count = 99;
  // A null destination is allowed and turns the call into a plain test for presence.
  EXPECT_FALSE(get_image_geotransform(image.get(), nullptr));
  EXPECT_STREQ(get_image_projection(image.get()), "");
  EXPECT_EQ(get_image_wavelengths(image.get(), &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(get_image_ignore_value(image.get(), nullptr));
  EXPECT_EQ(get_image_class_names_number(image.get()), 0u);
  EXPECT_STREQ(get_image_class_name(image.get(), 0), "");
  EXPECT_EQ(get_image_colour_table(image.get(), &count), nullptr);

  double transform[6] = {500000, 30, 0, 4000000, 0, -30};
  set_image_geotransform(image.get(), transform);
  transform[0] = 0;  // the record keeps its own copy
  std::vector<double> wavelengths = {450, 550};  // fewer than the bands: kept as given
  const guint8 bbl[] = {1, 0, 1};
  const gchar *names[] = {"none", "water"};
  const guint8 rgb[] = {0, 0, 0, 10, 20, 30};
  ASSERT_EQ(set_image_projection(image.get(), "LOCAL_CS[\"grid\"]", error), 0);
  ASSERT_EQ(set_image_wavelengths(image.get(), wavelengths.data(), 2, error), 0);
  // Changed after the wavelengths were set and before the same vector is passed as the widths. A
  // record with its own copies therefore still gives 450 for the first wavelength but -1 for the
  // first width.
  wavelengths[0] = -1;
  ASSERT_EQ(set_image_wavelength_units(image.get(), "Nanometers", error), 0);
  ASSERT_EQ(set_image_fwhm(image.get(), wavelengths.data(), 2, error), 0);
  ASSERT_EQ(set_image_bbl(image.get(), bbl, 3, error), 0);
  set_image_ignore_value(image.get(), TRUE, -9999);
  ASSERT_EQ(set_image_class_names(image.get(), names, 2, error), 0);
  ASSERT_EQ(set_image_colour_table(image.get(), rgb, 2, error), 0);

  Image copy(new_image());
  // The target already holds another ignore value, so the copy has to replace it, not just fill
  // gaps.
  set_image_ignore_value(copy.get(), TRUE, 5);
  ASSERT_EQ(copy_image_metadata(copy.get(), image.get(), error), 0);
  // Source and copy go through the same checks, which also shows that copying took nothing from
  // the source.
  for (image_struct *record : {image.get(), copy.get()}) {
    double t[6];
    ASSERT_TRUE(get_image_geotransform(record, t));
    EXPECT_EQ(t[0], 500000);
    EXPECT_EQ(t[5], -30);
    EXPECT_STREQ(get_image_projection(record), "LOCAL_CS[\"grid\"]");
    const gdouble *w = get_image_wavelengths(record, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::vector<double>(w, w + 2), (std::vector<double>{450, 550}));
    EXPECT_STREQ(get_image_wavelength_units(record), "Nanometers");
    const gdouble *f = get_image_fwhm(record, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(f[0], -1);
    const guint8 *b = get_image_bbl(record, &count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(b[1], 0);
    double ignore = 0;
    EXPECT_TRUE(get_image_ignore_value(record, &ignore));
    EXPECT_EQ(ignore, -9999);
    EXPECT_EQ(get_image_class_names_number(record), 2u);
    EXPECT_STREQ(get_image_class_name(record, 1), "water");
    // An index past the last name gives an empty string, as on a record without names.
    EXPECT_STREQ(get_image_class_name(record, 2), "");
    const guint8 *table = get_image_colour_table(record, &count);
    ASSERT_EQ(count, 2u);
    // The count is in colours of three bytes each, so 2 entries mean 6 bytes.
    EXPECT_EQ(std::vector<int>(table, table + 6), (std::vector<int>{0, 0, 0, 10, 20, 30}));
  }

  // Removing fields from the copy must leave the source alone; shared storage would show up in the
  // check on the source below.
  set_image_geotransform(copy.get(), nullptr);
  ASSERT_EQ(set_image_wavelengths(copy.get(), nullptr, 0, error), 0);
  ASSERT_EQ(set_image_projection(copy.get(), nullptr, error), 0);
  EXPECT_FALSE(get_image_geotransform(copy.get(), nullptr));
  EXPECT_EQ(get_image_wavelengths(copy.get(), &count), nullptr);
  EXPECT_STREQ(get_image_projection(copy.get()), "");
  EXPECT_TRUE(get_image_geotransform(image.get(), nullptr)) << "the source keeps its own";

  free_image_metadata(image.get());
  EXPECT_FALSE(get_image_geotransform(image.get(), nullptr));
  EXPECT_FALSE(get_image_ignore_value(image.get(), nullptr));
  EXPECT_EQ(get_image_class_names_number(image.get()), 0u);
  EXPECT_EQ(get_image_bbl(image.get(), &count), nullptr);
  // Only the metadata is dropped: the image stays usable with its samples.
  EXPECT_EQ(samples_of(image.get()), (std::vector<double>{1, 2, 3, 4, 5, 6})) << "samples stay";
  // A null source is an error with a message, not an empty copy.
  EXPECT_EQ(copy_image_metadata(image.get(), nullptr, error), 1);
  EXPECT_NE(error[0], '\0');
}
