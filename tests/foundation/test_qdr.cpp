// QDR files: byte layout, bit-exact round trips in both layouts, the
// validity test, and every way a damaged file or a failed save must be
// refused without leaving garbage or destroying an existing file.
#include <dirent.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <random>

#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// Google Test builds a new fixture for each test, so each gets its own directory. `lib` must stay
// declared before the three function pointers, because members are initialised in declaration
// order and the pointers are looked up through it.
class QdrTest : public ::testing::Test {
 protected:
  PluginLibrary lib{"qdr"};
  TempDir dir;
  is_valid_file_fn is_valid = lib.fn<is_valid_file_fn>("is_valid_qdr_file");
  load_data_fn load = lib.fn<load_data_fn>("load_qdr_data");
  save_data_fn save = lib.fn<save_data_fn>("save_qdr_data");

  // The loader takes its path from the image, so the path is set on a new, empty image first.
  // Starting from a new image also lets a caller check that a refused load attached no samples.
  guint8 load_path(const std::string &path, Image &image, char *error) {
    image.reset(new_image());
    set_image_path(image.get(), path.c_str());
    return load(image.get(), error);
  }
};

}  // namespace

TEST_F(QdrTest, RoundTripIsBitIdenticalInBothLayouts) {
  std::mt19937_64 rng(3);
  std::vector<double> samples(4 * 3 * 5);
  // Scaling a 64-bit random number by 2^-40 gives 0 to about 16.8 million with a fractional part;
  // subtracting 1e6 makes some of the values negative.
  for (double &v : samples) v = std::ldexp(double(rng()), -40) - 1e6;
  // Negative zero equals zero and NaN differs from itself when compared as numbers, so these
  // samples are why the check below compares bytes.
  samples[0] = -0.0;
  samples[1] = std::numeric_limits<double>::quiet_NaN();
  samples[2] = std::numeric_limits<double>::infinity();
  // The same sequence of samples is used for both layouts: the file must keep the stored order and
  // just record which layout it is. The second round also saves over the file of the first.
  for (data_type_enum layout : {PV, BV}) {
    Image image = image_with(4, 3, 5, layout, samples);
    char error[CUBEDATA_ERROR_SIZE] = "";
    const std::string path = dir.file("cube.qdr");
    ASSERT_EQ(save(path.c_str(), image.get(), error), 0) << error;
    Image back;
    ASSERT_EQ(load_path(path, back, error), 0) << error;
    EXPECT_EQ(get_image_width(back.get()), 4u);
    EXPECT_EQ(get_image_height(back.get()), 3u);
    EXPECT_EQ(get_image_bands(back.get()), 5u);
    EXPECT_EQ(get_image_data_type(back.get()), layout);
    EXPECT_EQ(get_image_actual_band(back.get()), 0u);
    EXPECT_EQ(std::memcmp(get_image_data(back.get()), samples.data(), samples.size() * 8), 0);
  }
}

TEST_F(QdrTest, FileIsHeaderThenOneZlibStream) {
  Image image = image_with(1, 1, 1, BV, {2.5});
  char error[CUBEDATA_ERROR_SIZE] = "";
  ASSERT_EQ(save(dir.file("one.qdr").c_str(), image.get(), error), 0);
  const std::string stream = deflate_bytes(double_bytes({2.5}));
  // Header fields are width, height, bands, layout and compressed length. The equality covers the
  // compressed bytes too, so it holds as long as the plug-in and the test helper compress with the
  // same settings.
  EXPECT_EQ(read_file(dir.file("one.qdr")), qdr_header(1, 1, 1, 1, guint32(stream.size())) + stream);
}

TEST_F(QdrTest, ValidityLooksOnlyAtTheMagic) {
  write_file(dir.file("good"), "QDRanything");
  write_file(dir.file("short"), "QD");
  write_file(dir.file("other"), "PDR....");
  // Zero means valid here. Three right letters are enough, even with no usable header after them.
  EXPECT_EQ(is_valid(dir.file("good").c_str()), 0);
  EXPECT_EQ(is_valid(dir.file("short").c_str()), 1);
  EXPECT_EQ(is_valid(dir.file("other").c_str()), 1);
  // Capture starts just before the missing file is tried, so the whole error output can be
  // compared with that one message.
  StderrCapture err;
  EXPECT_EQ(is_valid(dir.file("absent").c_str()), 1);
  EXPECT_EQ(err.finish(),
            "Error opening QDR file \"" + dir.file("absent") + "\"!\n");
}

TEST_F(QdrTest, TrailingBytesAndOddLayoutBytesLoad) {
  const std::string stream = deflate_bytes(double_bytes({1, 2}));
  // The header gives the stream's length, so the four bytes of "junk" after it are ignored. Layout
  // 7 is handed on as it stands and not refused.
  write_file(dir.file("t.qdr"), qdr_header(2, 1, 1, 7, guint32(stream.size())) + stream + "junk");
  Image image;
  char error[CUBEDATA_ERROR_SIZE] = "";
  ASSERT_EQ(load_path(dir.file("t.qdr"), image, error), 0) << error;
  EXPECT_EQ(int(get_image_data_type(image.get())), 7);
  EXPECT_EQ(samples_of(image.get()), (std::vector<double>{1, 2}));
}

TEST_F(QdrTest, DamagedFilesAreRefused) {
  // Two samples unpack to 16 bytes and three to 24. Pairing either stream with a header for the
  // other count makes a file whose stream is intact but whose size is wrong.
  const std::string two = deflate_bytes(double_bytes({1, 2}));
  const std::string three = deflate_bytes(double_bytes({1, 2, 3}));
  // The two large sizes sit on either side of the limit. 65536 x 65536 x 2 is 2^33 samples and is
  // refused by count; 60000 x 60000 is 3.6 billion, below 2^32, so it passes the count and has to
  // fail when the tiny stream is unpacked.
  struct Case {
    const char *what;
    std::string bytes;
    const char *message;
  } cases[] = {
      {"empty file", "", "Cabecera QDR incompleta."},
      {"short header", qdr_header(2, 1, 1, 0, 4).substr(0, 12), "Cabecera QDR incompleta."},
      {"stream cut short", qdr_header(2, 1, 1, 0, guint32(two.size())) + two.substr(0, 5),
       "El fichero QDR está truncado."},
      {"stream too small for the size", qdr_header(3, 1, 1, 0, guint32(two.size())) + two,
       "Error al descomprimir."},
      {"stream larger than the size", qdr_header(2, 1, 1, 0, guint32(three.size())) + three,
       "Error al descomprimir."},
      {"bit-flipped stream", qdr_header(2, 1, 1, 0, guint32(two.size())) + std::string(two.size(), 'x'),
       "Error al descomprimir."},
      {"samples beyond 32 bits", qdr_header(65536, 65536, 2, 0, guint32(two.size())) + two,
       "La imagen QDR tiene demasiadas muestras."},
      {"huge size, tiny stream", qdr_header(60000, 60000, 1, 0, guint32(two.size())) + two,
       "Error al descomprimir."},
  };
  for (const Case &c : cases) {
    write_file(dir.file("bad.qdr"), c.bytes);
    Image image;
    char error[CUBEDATA_ERROR_SIZE] = "";
    EXPECT_EQ(load_path(dir.file("bad.qdr"), image, error), 1) << c.what;
    EXPECT_STREQ(error, c.message) << c.what;
    EXPECT_LE(std::strlen(error), 53u);
    // A refused file must leave the image without samples, so a caller never sees a partly filled
    // cube.
    EXPECT_EQ(get_image_data(image.get()), nullptr) << c.what;
  }
  Image image;
  char error[CUBEDATA_ERROR_SIZE] = "";
  EXPECT_EQ(load_path(dir.file("absent.qdr"), image, error), 1);
  EXPECT_STREQ(error, "No se puede abrir el fichero.");
}

TEST_F(QdrTest, FailedSaveLeavesTheOldFileAndNoLitter) {
  const std::string path = dir.file("keep.qdr");
  write_file(path, "previous contents");
  Image broken(new_image());  // a size but no samples
  set_image_width(broken.get(), 2);
  set_image_height(broken.get(), 2);
  set_image_bands(broken.get(), 1);
  char error[CUBEDATA_ERROR_SIZE] = "";
  EXPECT_EQ(save(path.c_str(), broken.get(), error), 1);
  EXPECT_EQ(read_file(path), "previous contents");

  // Both the image and the directory are bad here, so just the failure is checked and not which
  // reason is reported.
  EXPECT_EQ(save(dir.file("no/such/dir.qdr").c_str(), broken.get(), error), 1);
  Image fine = image_with(1, 1, 1, PV, {1});
  // With a good image the missing directory is the one cause left, so the message can be checked
  // exactly.
  EXPECT_EQ(save(dir.file("no/such/dir.qdr").c_str(), fine.get(), error), 1);
  EXPECT_STREQ(error, "No se puede crear el fichero.");

  ASSERT_EQ(save(path.c_str(), fine.get(), error), 0);
  EXPECT_EQ(read_file(path).substr(0, 3), "QDR");
  // Counts names that do not start with a dot, and dotted names longer than two characters. That
  // leaves out "." and ".." but still catches a hidden temporary file.
  int entries = 0;
  DIR *listing = opendir(dir.path().c_str());
  while (dirent *e = readdir(listing)) entries += e->d_name[0] != '.' || std::strlen(e->d_name) > 2;
  closedir(listing);
  EXPECT_EQ(entries, 1);  // only keep.qdr: no temporary left behind
}
