/*
 * matfile_plugin_test.cpp - the matfile plug-in against files of another
 * writer (SciPy fixtures), its own saves read back by libmatio and by
 * SciPy, round trips, and every message of its failure paths.
 */
#include <matio.h>
#include <zlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "tests/support/test_support.h"

namespace quindor::test {
namespace {

// MAT_FIXTURE_DIR is a string literal that the build has to define. Users of the path add their
// own "/" before the file name.
const std::string kFixtures = MAT_FIXTURE_DIR;

class MatPlugin {
 public:
  MatPlugin()
      : is_valid(library_.fn<is_valid_file_fn>("is_valid_mat_file")),
        load(library_.fn<load_data_fn>("load_mat_data")),
        save(library_.fn<save_data_int_fn>("save_mat_data")) {}

 private:
  // This must stay declared above the three function pointers. Members are initialised in
  // declaration order, and the constructor looks the symbols up through library_, so moving it
  // below them would call fn on an object not yet constructed.
  PluginLibrary library_{"matfile"};

 public:
  // The status convention is that of C, not of a predicate: 0 means the plug-in accepts the file
  // and 1 that it does not, so the tests compare with a number instead of using EXPECT_TRUE.
  const is_valid_file_fn is_valid;
  const load_data_fn load;
  const save_data_int_fn save;
};

// The outcome of one load. The record is owned here and the message is a copy, so both outlive the
// local buffer that load_file hands to the plug-in. The status starts as a failure until the
// plug-in's own result replaces it.
struct Loaded {
  guint8 status = 1;
  std::string error;
  Image image;
};

// Path and name are separate fields of the record, and the name need not match the file: fixtures
// load as "x.mat" by default. An empty name is how the tests reach the missing-filename message
// even though the path is good.
Loaded load_file(const MatPlugin &plugin, const std::string &path, const char *name = "x.mat") {
  Loaded result;
  result.image.reset(new_image());
  set_image_path(result.image.get(), path.c_str());
  set_image_name(result.image.get(), name);
  char error[128];
  // The buffer is cleared first so that it is a valid empty string when the plug-in writes no
  // message. The assertions print it after an unexpected status.
  std::memset(error, 0, sizeof error);
  result.status = plugin.load(result.image.get(), error);
  result.error = error;
  return result;
}

// Folds status and message into one string: "" for success, otherwise what the plug-in wrote.
// Comparing the result with "" therefore checks for success and shows the message when it fails.
std::string save_file(const MatPlugin &plugin, const std::string &path, image_struct *image,
                      bool data_int = false) {
  char error[128] = "";
  return plugin.save(path.c_str(), image, error, data_int) == 0 ? "" : error;
}

// The first variable of a file as libmatio reads it.
struct MatVariable {
  // Stays null when the file cannot be opened or holds no variable, so tests check it before
  // calling dims() or values(), which dereference it. The object owns the variable and frees it in
  // the destructor; a copy would free it a second time.
  matvar_t *var = nullptr;
  int version = 0;
  explicit MatVariable(const std::string &path) {
    mat_t *file = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    if (file == nullptr) return;
    version = Mat_GetVersion(file);
    // The first call gives only the description of the variable. Its name then drives a second
    // read that brings in the samples, which is why the description is freed separately and the
    // file can be closed before var is used.
    matvar_t *info = Mat_VarReadNextInfo(file);
    if (info != nullptr) {
      var = Mat_VarRead(file, info->name);
      Mat_VarFree(info);
    }
    Mat_Close(file);
  }
  ~MatVariable() { Mat_VarFree(var); }
  // The order is that of MAT files, rows first: an image 4 wide and 3 high with 2 bands gives {3,
  // 4, 2}.
  std::vector<size_t> dims() const { return std::vector<size_t>(var->dims, var->dims + var->rank); }
  template <class T>
  std::vector<double> values() const {
    // T has to be the C type of the variable's class as libmatio holds it in memory, since the
    // element count comes from nbytes. Six uint8 samples read as double would give 6 / 8 = 0
    // values.
    const T *data = static_cast<const T *>(var->data);
    std::vector<double> out;
    for (size_t i = 0; i < var->nbytes / sizeof(T); ++i) out.push_back(double(data[i]));
    return out;
  }
};

using Rule = std::function<double(size_t row, size_t column, size_t band)>;

// Gives each place its own value while rows and columns stay below 10, so swapped axes or bands
// show up in a comparison. Band 2, row 1, column 3 is 213.
double grid(size_t row, size_t column, size_t band) { return 100.0 * band + 10.0 * row + column; }

// Band-sequential, row-major samples of a rule.
std::vector<double> band_sequential(size_t height, size_t width, size_t bands, const Rule &rule) {
  std::vector<double> out;
  for (size_t b = 0; b < bands; ++b)
    for (size_t r = 0; r < height; ++r)
      for (size_t c = 0; c < width; ++c) out.push_back(rule(r, c, b));
  return out;
}

// The rule restates what the fixture contains, addressed by row, column and band, so the expected
// samples do not depend on the order in which the MAT file stores them. Note that height comes
// before width here, while image_with takes width first.
struct FixtureCase {
  const char *file;
  size_t height, width, bands;
  Rule rule;
};

TEST(MatLoad, SciPyFixturesLoadWithTheirValuesAndOrientation) {
  const MatPlugin plugin;
  // The rules put values at the edges of each type. uint16 ends in 65535, and single rounds grid +
  // 0.1 to float before widening it, because the loaded double carries that rounding and the
  // comparison is exact.
  const std::vector<FixtureCase> cases = {
      {"double_2d.mat", 3, 4, 1,
       [](size_t r, size_t c, size_t) {
         // The two opposite corners break the pattern: a negative fraction at the start, and 23.25
         // instead of 23 at row 2, column 3. A loader that drops signs or fractions, or mixes up
         // the corners, fails here.
         if (r == 0 && c == 0) return -1.5;
         if (r == 2 && c == 3) return 23.25;
         return grid(r, c, 0);
       }},
      {"double_3d.mat", 2, 2, 3, [](size_t r, size_t c, size_t b) { return grid(r, c, b) + 0.5; }},
      {"uint8.mat", 2, 3, 1, [](size_t r, size_t c, size_t) { return grid(r, c, 0) + 200; }},
      {"uint16.mat", 2, 3, 1,
       [](size_t r, size_t c, size_t) { return r == 1 && c == 2 ? 65535.0 : grid(r, c, 0) * 1000; }},
      {"int16.mat", 2, 3, 1,
       [](size_t r, size_t c, size_t) {
         // Both values tell signed from unsigned reading: taken as unsigned 16-bit numbers, -1
         // would load as 65535 and -32768 as 32768.
         if (r == 0 && c == 0) return -1.0;
         if (r == 1 && c == 2) return -32768.0;
         return grid(r, c, 0) - 5;
       }},
      {"single.mat", 2, 3, 1,
       [](size_t r, size_t c, size_t) { return double(float(grid(r, c, 0) + 0.1)); }},
      {"int64.mat", 2, 3, 1,
       [](size_t r, size_t c, size_t) {
         // Both values need more than 32 bits and are still exact in a double. Cut to their low 32
         // bits they would become 1 and 0.
         if (r == 0 && c == 1) return 1099511627777.0;  // 2^40 + 1
         if (r == 1 && c == 0) return -34359738368.0;   // -2^35
         return grid(r, c, 0);
       }},
      {"logical.mat", 2, 3, 1,
       [](size_t r, size_t c, size_t) { return double((10 * r + c) % 2); }},
      {"scene.mat", 4, 5, 3, grid},  // the first variable, "cube"
  };
  for (const FixtureCase &fixture : cases) {
    SCOPED_TRACE(fixture.file);
    const std::string path = kFixtures + "/" + fixture.file;
    EXPECT_EQ(plugin.is_valid(path.c_str()), 0);
    const Loaded loaded = load_file(plugin, path);
    ASSERT_EQ(loaded.status, 0) << loaded.error;
    image_struct *image = loaded.image.get();
    EXPECT_EQ(get_image_height(image), fixture.height);
    EXPECT_EQ(get_image_width(image), fixture.width);
    EXPECT_EQ(get_image_bands(image), fixture.bands);
    // Whatever the class of the variable, the loaded record is band-sequential, which is why the
    // expected samples come from band_sequential. The first band must also be selected already,
    // with its data in place.
    EXPECT_EQ(get_image_data_type(image), BV);
    EXPECT_EQ(get_image_file_type(image), MAT);
    EXPECT_EQ(get_image_actual_band(image), 0u);
    EXPECT_NE(get_image_actual_band_data(image), nullptr);
    EXPECT_EQ(samples_of(image),
              band_sequential(fixture.height, fixture.width, fixture.bands, fixture.rule));
  }
}

TEST(MatLoad, VariablesThatAreNoImageAreRefusedWithAShortMessage) {
  const MatPlugin plugin;
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"complex.mat", "Las variables complejas no se cargan como imagen."},
      {"struct.mat", "Las estructuras (struct) no se cargan como imagen."},
      {"cell.mat", "Los arrays de celdas (cell) no se cargan como imagen."},
      {"char.mat", "Las variables de texto (char) no se cargan como imagen."},
      {"sparse.mat", "Las matrices dispersas (sparse) no se cargan como imagen."},
      {"rank4.mat", "El número de dimensiones debe ser 2 o 3."},
      {"huge_declared.mat", "La variable tiene más elementos de los que caben en 32 bits."},
  };
  for (const auto &[file, message] : cases) {
    SCOPED_TRACE(file);
    const Loaded loaded = load_file(plugin, kFixtures + "/" + file);
    EXPECT_EQ(loaded.status, 1);
    EXPECT_EQ(loaded.error, message);
    // size() counts bytes, not letters: in UTF-8 the "ú" of "número" takes two of the 72.
    EXPECT_LE(message.size(), 72u);
    // A refused load must leave the record without a sample buffer, so a caller that has only the
    // record cannot mistake it for a loaded image.
    EXPECT_EQ(get_image_data(loaded.image.get()), nullptr);
  }
}

TEST(MatLoad, FileLevelFailuresGiveTheirMessages) {
  const MatPlugin plugin;
  TempDir dir;
  write_file(dir.file("text.mat"), "this is not a MAT file at all, just some text\n");
  {
    // Created and closed with no variable written. The result is a proper MAT file, so the
    // validity test accepts it, and only the load finds that there is nothing to read. That
    // separates its message from the one for a file that cannot be opened.
    mat_t *empty = Mat_CreateVer(dir.file("empty.mat").c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(empty, nullptr);
    Mat_Close(empty);
  }
  const std::string good = kFixtures + "/double_2d.mat";
  EXPECT_EQ(load_file(plugin, good, "").error, "Missing filename.");
  EXPECT_EQ(load_file(plugin, dir.file("absent.mat")).error, "Error opening MAT file.");
  EXPECT_EQ(load_file(plugin, dir.file("text.mat")).error, "Error opening MAT file.");
  EXPECT_EQ(load_file(plugin, dir.file("empty.mat")).error,
            "No se encuentran datos dentro del fichero indicado.");
  EXPECT_EQ(plugin.is_valid(dir.file("absent.mat").c_str()), 1);
  EXPECT_EQ(plugin.is_valid(dir.file("text.mat").c_str()), 1);
  EXPECT_EQ(plugin.is_valid(dir.file("empty.mat").c_str()), 0);
}

TEST(MatLoad, ATruncatedVariableIsReportedUnreadable) {
  const MatPlugin plugin;
  TempDir dir;
  for (const char *file : {"double_3d.mat", "double_2d.mat"}) {  // uncompressed, compressed
    SCOPED_TRACE(file);
    const std::string bytes = read_file(kFixtures + "/" + file);
    // Twenty bytes are two and a half doubles. In the uncompressed file the cut falls among the
    // samples, and in the compressed one it falls in the zlib stream. The variable's description
    // survives in both, so the expected message is about its data and not its header.
    write_file(dir.file("cut.mat"), bytes.substr(0, bytes.size() - 20));
    const Loaded loaded = load_file(plugin, dir.file("cut.mat"));
    EXPECT_EQ(loaded.status, 1);
    EXPECT_EQ(loaded.error, "No se pueden leer los datos de la variable.");
    EXPECT_EQ(get_image_data(loaded.image.get()), nullptr);
  }
}

// A 4 x 3 x 2 cube whose samples name their place.
std::vector<double> cube_samples(data_type_enum layout) {
  // Three different sizes, so that a mix-up of width, height and bands cannot pass unnoticed.
  const size_t width = 4, height = 3, bands = 2;
  std::vector<double> out(width * height * bands);
  for (size_t b = 0; b < bands; ++b)
    for (size_t r = 0; r < height; ++r)
      for (size_t c = 0; c < width; ++c) {
        const size_t pixel = r * width + c;
        // For row 1, column 2, band 1 the pixel is 1 * 4 + 2 = 6. Its sample 112.25 goes to 1 * 12
        // + 6 = 18 in BV and to 6 * 2 + 1 = 13 in PV. The quarter shows any conversion to whole
        // numbers.
        out[layout == BV ? b * width * height + pixel : pixel * bands + b] = grid(r, c, b) + 0.25;
      }
  return out;
}

// Column-major page after page, as a MAT variable stores a rule.
std::vector<double> column_major(size_t height, size_t width, size_t bands, const Rule &rule) {
  // The row index runs fastest, then the column, then the band. For 2 rows, 3 columns and one band
  // of grid this gives 0, 10, 1, 11, 2, 12.
  std::vector<double> out;
  for (size_t b = 0; b < bands; ++b)
    for (size_t c = 0; c < width; ++c)
      for (size_t r = 0; r < height; ++r) out.push_back(rule(r, c, b));
  return out;
}

TEST(MatSave, MultiBandImagesBecomeOneCompressedVersion5Array) {
  const MatPlugin plugin;
  TempDir dir;
  const Rule cube = [](size_t r, size_t c, size_t b) { return grid(r, c, b) + 0.25; };
  for (data_type_enum layout : {BV, PV}) {
    SCOPED_TRACE(layout == BV ? "BV" : "PV");
    Image image = image_with(4, 3, 2, layout, cube_samples(layout));
    // Taken before the save, because a writer that reordered the samples in place to suit the MAT
    // layout would still produce a correct file. Only this copy reveals such a change to the
    // caller's record.
    const std::vector<double> before = samples_of(image.get());
    ASSERT_EQ(save_file(plugin, dir.file("cube.mat"), image.get()), "");
    EXPECT_EQ(samples_of(image.get()), before);  // the record is only read
    EXPECT_EQ(get_image_data_type(image.get()), layout);
    const MatVariable saved(dir.file("cube.mat"));
    ASSERT_NE(saved.var, nullptr);
    EXPECT_EQ(saved.version, MAT_FT_MAT5);
    EXPECT_STREQ(saved.var->name, "Quindor");
    EXPECT_EQ(saved.var->class_type, MAT_C_DOUBLE);
    EXPECT_EQ(saved.var->compression, MAT_COMPRESSION_ZLIB);
    // image_with took width 4 and height 3; the file states rows before columns. Both layouts must
    // give this same shape and the same column-major samples, although their buffers are ordered
    // differently.
    EXPECT_EQ(saved.dims(), (std::vector<size_t>{3, 4, 2}));
    EXPECT_EQ(saved.values<double>(), column_major(3, 4, 2, cube));
  }
  // data_int asks for the integer class; whole samples keep their values.
  Image whole = image_with(2, 2, 2, BV, {1, 2, 3, 4, -5, 6, 70000, 8});
  ASSERT_EQ(save_file(plugin, dir.file("int.mat"), whole.get(), true), "");
  const MatVariable saved(dir.file("int.mat"));
  ASSERT_NE(saved.var, nullptr);
  EXPECT_EQ(saved.var->class_type, MAT_C_INT32);
  // Each 2 x 2 band is stored by columns, so 1, 2 / 3, 4 becomes 1, 3, 2, 4. The second band holds
  // -5, which needs a sign, and 70000, which does not fit in 16 bits.
  EXPECT_EQ(saved.values<int32_t>(), (std::vector<double>{1, 3, 2, 4, -5, 70000, 6, 8}));
}

TEST(MatSave, SingleBandImagesAreBytesOnlyWhenEverySampleFitsExactly) {
  const MatPlugin plugin;
  TempDir dir;
  struct Case {
    std::vector<double> samples;  // 3 wide, 2 high
    matio_classes expected_class;
  };
  // The first five samples fit a byte in each case, so the last one decides the class. 255 is the
  // highest that fits; 256 is one too many, -1 is below the range, 0.99 lies inside it but is not
  // whole, and 300.7 fails on both counts. One such sample turns the whole band into doubles.
  const std::vector<Case> cases = {
      {{0, 1, 2, 253, 254, 255}, MAT_C_UINT8},
      {{0, 1, 2, 3, 4, 300.7}, MAT_C_DOUBLE},
      {{0, 1, 2, 3, 4, -1.0}, MAT_C_DOUBLE},
      {{0, 1, 2, 3, 4, 0.99}, MAT_C_DOUBLE},
      {{0, 1, 2, 3, 4, 256}, MAT_C_DOUBLE},
  };
  for (const Case &test : cases) {
    // The expected class does not depend on this flag: for a single band the samples alone decide,
    // unlike the multi-band case, where data_int selects int32.
    for (bool data_int : {false, true}) {
      SCOPED_TRACE(testing::Message() << test.samples.back() << " data_int " << data_int);
      Image image = image_with(3, 2, 1, PV, test.samples);
      ASSERT_EQ(save_file(plugin, dir.file("band.mat"), image.get(), data_int), "");
      const MatVariable saved(dir.file("band.mat"));
      ASSERT_NE(saved.var, nullptr);
      EXPECT_EQ(saved.var->class_type, test.expected_class);
      EXPECT_EQ(saved.dims(), (std::vector<size_t>{2, 3}));
      // The element type has to follow the class, or values() would count the elements wrongly.
      const std::vector<double> values = test.expected_class == MAT_C_UINT8
                                             ? saved.values<uint8_t>()
                                             : saved.values<double>();
      const std::vector<double> &s = test.samples;
      // Row 0 is s[0] to s[2] and row 1 is s[3] to s[5]; reading down the columns pairs s[0] with
      // s[3], and so on.
      EXPECT_EQ(values, (std::vector<double>{s[0], s[3], s[1], s[4], s[2], s[5]}));
      const Loaded loaded = load_file(plugin, dir.file("band.mat"));
      ASSERT_EQ(loaded.status, 0) << loaded.error;
      // The input was PV and the loaded record is BV, but with one band the two orders are the
      // same, so the samples can be compared directly.
      EXPECT_EQ(samples_of(loaded.image.get()), test.samples);
    }
  }
}

TEST(MatSave, RoundTripsAreExact) {
  const MatPlugin plugin;
  TempDir dir;
  // A 0-band image (found by fuzzing: it was written as a 3 x 2 matrix read
  // from a 1-byte buffer) keeps its rows and columns and no samples.
  {
    Image empty = image_with(2, 3, 0, BV, {});
    ASSERT_EQ(save_file(plugin, dir.file("empty.mat"), empty.get()), "");
    const Loaded back = load_file(plugin, dir.file("empty.mat"));
    ASSERT_EQ(back.status, 0) << back.error;
    EXPECT_EQ(get_image_width(back.image.get()), 2u);
    EXPECT_EQ(get_image_height(back.image.get()), 3u);
    EXPECT_EQ(get_image_bands(back.image.get()), 0u);
  }
  // A SciPy cube through the plug-in twice: MAT -> image -> MAT -> image.
  const Loaded first = load_file(plugin, kFixtures + "/scene.mat");
  ASSERT_EQ(first.status, 0) << first.error;
  // The first load gives a BV record, which is saved as it came from the loader. The second load
  // must then agree with the first in shape and in exact samples, so nothing may be lost in either
  // direction.
  ASSERT_EQ(save_file(plugin, dir.file("again.mat"), first.image.get()), "");
  const Loaded second = load_file(plugin, dir.file("again.mat"));
  ASSERT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(get_image_width(second.image.get()), 5u);
  EXPECT_EQ(get_image_height(second.image.get()), 4u);
  EXPECT_EQ(get_image_bands(second.image.get()), 3u);
  EXPECT_EQ(samples_of(second.image.get()), samples_of(first.image.get()));

  // Awkward doubles survive bit for bit, whichever layout the record had.
  std::vector<double> awkward = {0.1, -0.0, 1e-310, -1e300, 3.141592653589793, 1.0 / 3,
                                 std::nan(""), HUGE_VAL, -HUGE_VAL, 42, 7e22, -2.5};
  Image image = image_with(3, 2, 2, PV, awkward);
  ASSERT_EQ(save_file(plugin, dir.file("awkward.mat"), image.get()), "");
  const Loaded back = load_file(plugin, dir.file("awkward.mat"));
  ASSERT_EQ(back.status, 0) << back.error;
  const std::vector<double> got = samples_of(back.image.get());
  ASSERT_EQ(got.size(), awkward.size());
  // The bytes are compared because == cannot do it: NaN differs from itself, and -0.0 equals 0.0.
  // The indices also undo the change of layout from PV to BV with 6 pixels per band: pixel 1 of
  // band 1 is awkward[3], the -1e300, and must come back as got[7].
  for (size_t pixel = 0; pixel < 6; ++pixel)
    for (size_t band = 0; band < 2; ++band)
      EXPECT_EQ(std::memcmp(&got[band * 6 + pixel], &awkward[pixel * 2 + band], 8), 0)
          << pixel << " " << band;
}

TEST(MatSave, FailuresGiveTheirMessagesAndLeaveTheTargetAlone) {
  const MatPlugin plugin;
  TempDir dir;
  Image image = image_with(2, 1, 2, BV, {1, 2, 3, 4});
  // The save does not create folders that are not there; it reports the failure to create the
  // file.
  EXPECT_EQ(save_file(plugin, dir.file("no/such/folder.mat"), image.get()),
            "Error creating MAT file.");

  write_file(dir.file("kept.mat"), "previous contents");
  // A layout that is neither BV nor PV. It has to be rejected before the target is opened for
  // writing, since the old contents of kept.mat are compared byte for byte afterwards.
  set_image_data_type(image.get(), data_type_enum(7));
  const std::string layout_message =
      "El tipo de datos de la imagen debe tener formato Pixel-View o Band-View.";
  // Exactly at the limit of 72 bytes that the loader's messages are held to, so any longer wording
  // fails here.
  EXPECT_EQ(layout_message.size(), 72u);
  EXPECT_EQ(save_file(plugin, dir.file("kept.mat"), image.get()), layout_message);
  EXPECT_EQ(read_file(dir.file("kept.mat")), "previous contents");

  // With a proper layout the same record and the same target work, which shows that an existing
  // file is replaced and that the earlier refusal came from the layout alone.
  set_image_data_type(image.get(), BV);
  ASSERT_EQ(save_file(plugin, dir.file("kept.mat"), image.get()), "");
  EXPECT_NE(MatVariable(dir.file("kept.mat")).var, nullptr);
  // Nothing but the two targets is left in the folder: no temporary files.
  EXPECT_EQ(std::system(("test $(ls -A " + dir.path() + " | wc -l) -eq 1").c_str()), 0);
}

// The first python3 that has SciPy, or "" when none has.
std::string python_with_scipy() {
  // Each candidate is asked to import scipy.io with its output discarded, and the first to exit
  // with 0 is used. The interpreter in /usr/bin comes before the one found through PATH, which may
  // be another installation with other packages.
  for (const char *candidate : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(candidate) + " -c 'import scipy.io' >/dev/null 2>&1").c_str()) ==
        0)
      return candidate;
  return "";
}

TEST(MatSave, SciPyReadsOurFilesWithTheRightClassShapeAndValues) {
  const std::string python = python_with_scipy();
  // A machine without SciPy skips this test instead of failing it; the libmatio tests above do not
  // need Python.
  if (python.empty()) GTEST_SKIP() << "no python3 with SciPy";
  const MatPlugin plugin;
  TempDir dir;
  Image cube = image_with(4, 3, 2, PV, cube_samples(PV));
  ASSERT_EQ(save_file(plugin, dir.file("cube.mat"), cube.get()), "");
  Image whole = image_with(2, 1, 2, BV, {1, -2, 300, 4});
  ASSERT_EQ(save_file(plugin, dir.file("int.mat"), whole.get(), true), "");
  Image labels = image_with(3, 2, 1, BV, {0, 1, 2, 3, 4, 255});
  ASSERT_EQ(save_file(plugin, dir.file("labels.mat"), labels.get()), "");
  Image band = image_with(3, 1, 1, BV, {0.5, 300.7, -1});
  ASSERT_EQ(save_file(plugin, dir.file("band.mat"), band.get()), "");

  // One line per file: the variables with their stored class and shape
  // (whosmat), the array's NumPy type, then the values in row-major order of
  // (row, column, page), each as Python's exact repr.  SciPy hands the
  // int32-class file's doubles over as float64: it types arrays by their
  // stored data, which stay doubles under the integer class.
  const std::string script =
      "import sys, scipy.io\n"
      "for name in sys.argv[1:]:\n"
      "    a = scipy.io.loadmat(name)['Quindor']\n"
      "    print(scipy.io.whosmat(name), a.dtype,\n"
      "          ' '.join(repr(float(x)) for x in a.ravel()))\n";
  write_file(dir.file("read.py"), script);
  // The order of the arguments fixes the order of the output lines, and so which file got[0] to
  // got[3] belong to.
  const std::string command = python + " " + dir.file("read.py") + " " + dir.file("cube.mat") +
                              " " + dir.file("int.mat") + " " + dir.file("labels.mat") + " " +
                              dir.file("band.mat") + " > " + dir.file("out.txt");
  // An exception in the script, such as a file SciPy cannot read or a variable not called Quindor,
  // gives a nonzero exit status and stops the test before the output is examined.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::istringstream lines(read_file(dir.file("out.txt")));
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // The expected text follows ravel(), where the page runs fastest, then the column, then the row.
  // This is neither the order in the MAT file nor the order of the image buffer, so the loops
  // below are nested the other way round from column_major.
  std::string cube_line = "[('Quindor', (3, 4, 2), 'double')] float64";
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 4; ++c)
      for (size_t b = 0; b < 2; ++b) {
        std::ostringstream v;
        // The default stream precision of six digits is enough, because the largest value is
        // 123.25. The quarter also keeps C++ and Python in agreement on the text: a whole number
        // would print as 1 here and as 1.0 there.
        v << grid(r, c, b) + 0.25;
        cube_line += " " + v.str();
      }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], cube_line);
  // Band 0 is 1, -2 and band 1 is 300, 4. Reading the pages of each pixel together gives 1, 300
  // for the first column and -2, 4 for the second.
  EXPECT_EQ(got[1], "[('Quindor', (1, 2, 2), 'int32')] float64 1.0 300.0 -2.0 4.0");
  EXPECT_EQ(got[2], "[('Quindor', (2, 3), 'uint8')] uint8 0.0 1.0 2.0 3.0 4.0 255.0");
  EXPECT_EQ(got[3], "[('Quindor', (1, 3), 'double')] float64 0.5 300.7 -1.0");
}


// A version-5 file of one top-level element, little-endian.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string be32(uint32_t v) { return u32(__builtin_bswap32(v)); }
std::string mat5_file(const std::string &element) {
  std::string header = "MAT-file version 5, written by a test";
  header.resize(116, ' ');
  header += std::string(8, '\0') + std::string("\x00\x01IM", 4);
  return header + element;
}
std::string padded(std::string bytes) {
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  return bytes;
}
// Array flags, dimensions tag with `dims_bytes` and the given values, a
// name tag with `name_bytes` and `name`, then `rest`.
std::string array_header(uint32_t class_type, uint32_t dims_bytes,
                         const std::vector<uint32_t> &dims, uint32_t name_bytes,
                         const std::string &name, const std::string &rest = "") {
  std::string body = u32(6) + u32(8) + u32(class_type) + u32(0);
  std::string values;
  for (uint32_t d : dims) values += u32(d);
  body += u32(5) + u32(dims_bytes) + padded(values);
  body += u32(1) + u32(name_bytes) + padded(name);
  return body + rest;
}
std::string matrix(const std::string &body) { return u32(14) + u32(uint32_t(body.size())) + body; }
std::string compressed(const std::string &plain) {
  uLongf size = compressBound(uLong(plain.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef *>(&out[0]), &size,
           reinterpret_cast<const Bytef *>(plain.data()), uLong(plain.size()));
  out.resize(size);
  return u32(15) + u32(uint32_t(out.size())) + out;
}

// Headers whose declared counts the file cannot back are refused before the
// reader sizes anything from them (one of them, found by fuzzing, made it ask
// for 5.9 GB).
TEST(MatLoad, HostileVariableHeadersAreRefusedBeforeAnythingIsAllocated) {
  const MatPlugin plugin;
  TempDir dir;
  const std::string real = u32(9) + u32(0);
  const std::string bad = "Cabecera de variable MAT no válida.";
  struct Case {
    const char *what;
    std::string bytes, message;
  };
  const std::vector<Case> cases = {
      {"huge dimensions count",
       mat5_file(matrix(array_header(MAT_C_DOUBLE, 0x5910200c, {2, 2}, 1, "a", real))), bad},
      {"dimensions count not whole",
       mat5_file(matrix(array_header(MAT_C_DOUBLE, 6, {2, 2}, 1, "a", real))), bad},
      {"33 dimensions",
       mat5_file(matrix(array_header(MAT_C_DOUBLE, 132, std::vector<uint32_t>(33, 1), 1, "a",
                                     real))), bad},
      {"huge name length",
       mat5_file(matrix(array_header(MAT_C_DOUBLE, 8, {2, 2}, 0x40000000, "a", real))), bad},
      {"compressed huge dimensions count",
       mat5_file(compressed(matrix(array_header(MAT_C_DOUBLE, 0x5910200c, {2, 2}, 1, "a", real)))), bad},
      {"compressed elements beyond what the stream inflates to",
       mat5_file(compressed(matrix(array_header(MAT_C_UINT8, 8, {60000, 60000}, 1, "a",
                                                u32(2) + u32(0))))), bad},
      {"cell of a billion elements in a few bytes",
       mat5_file(matrix(array_header(MAT_C_CELL, 8, {1, 1000000000}, 1, "c"))), bad},
      {"function handle of a billion elements, which the reader sizes as a cell",
       mat5_file(matrix(array_header(MAT_C_FUNCTION, 8, {1, 1000000000}, 1, "f"))), bad},
      // A structure: field-name slot length (a small element), then the
      // names, whose byte count the reader allocates at once.
      {"struct field names beyond the element",
       mat5_file(matrix(array_header(MAT_C_STRUCT, 8, {1, 1}, 1, "s",
                                     u32(4 << 16 | 5) + u32(1) + u32(1) + u32(0x7ffffff8) +
                                         "xxxxxxxx"))),
       bad},
      {"struct with more fields than the element holds",
       mat5_file(matrix(array_header(MAT_C_STRUCT, 8, {1, 1}, 1, "s",
                                     u32(4 << 16 | 5) + u32(1) + u32(1) + u32(64) +
                                         std::string(64, 'f')))),
       bad},
      // The reader takes the flags as 8 bytes and the dimensions from the
      // tag after them; the declared 24 bytes would cover that tag and
      // show a rank-0 array in its place (found by fuzzing: 4 GB asked).
      {"array flags longer than their 8 bytes",
       mat5_file(matrix(u32(6) + u32(24) + u32(MAT_C_DOUBLE) + u32(0) + u32(5) + u32(12) +
                        u32(4) + u32(130990595) + u32(1) + u32(0) + u32(1) + u32(1) +
                        padded("c") + u32(9) + u32(8) + std::string(8, '\0'))),
       bad},
      // Dimensions under another type than miINT32: the reader takes none
      // and reads a name tag right after that tag (2 GB here).
      {"dimensions tag of another type",
       mat5_file(matrix(u32(6) + u32(8) + u32(MAT_C_DOUBLE) + u32(0) + u32(0xf604) + u32(12) +
                        u32(1) + u32(0x7ffa0003) + u32(3) + u32(0) + u32(1) + u32(1) +
                        padded("c") + u32(9) + u32(8) + std::string(8, '\0'))),
       bad},
      {"compressed stream that is no matrix",
       mat5_file(compressed(u32(9) + u32(8) + std::string(8, '\0'))), bad},
      // Empty variables whose other dimensions the element cannot back: the
      // record would still hold a plane per band and a band per page.
      {"no bands of a huge plane",
       mat5_file(matrix(array_header(MAT_C_DOUBLE, 12, {50331650, 33554432, 0}, 1, "a", real))),
       bad},
      {"no columns of four billion pages",
       mat5_file(matrix(array_header(MAT_C_DOUBLE, 12, {131074, 0, 3942645763u}, 1, "a", real))),
       bad},
      // Version 4: a 20-byte description (type, rows, columns, imaginary,
      // name length) that the opening itself trusts.
      {"version 4 name longer than the file",
       u32(10) + u32(1) + u32(1) + u32(0) + u32(0x7243202c) + "ab", bad},
      {"version 4 data beyond the file",
       u32(0) + u32(100000) + u32(100000) + u32(0) + u32(2) + std::string("a\0", 2), bad},
      // The reader finds the type code swapped but reads the counts in the
      // order the code names (0: little endian): a name of 256 MB, where
      // the counts read swapped as well would be a 16-byte name.
      {"version 4 type code and counts in different byte orders",
       be32(1) + u32(1) + u32(0) + u32(0) + u32(0x10000000) + std::string(40, 'n'), bad},
  };
  for (const auto &[what, bytes, message] : cases) {
    SCOPED_TRACE(what);
    write_file(dir.file("hostile.mat"), bytes);
    const Loaded loaded = load_file(plugin, dir.file("hostile.mat"));
    EXPECT_EQ(loaded.status, 1);
    EXPECT_EQ(loaded.error, message);
    EXPECT_EQ(get_image_data(loaded.image.get()), nullptr);
  }
  // The validity test opens a version-4 file, so it must refuse them too.
  for (const auto &[what, bytes, message] : cases) {
    if (std::string(what).rfind("version 4", 0) != 0) continue;
    SCOPED_TRACE(what);
    write_file(dir.file("hostile.mat"), bytes);
    EXPECT_EQ(plugin.is_valid(dir.file("hostile.mat").c_str()), 1);
  }

  // A sound version-4 file of two variables still loads its first.
  {
    mat_t *v4 = Mat_CreateVer(dir.file("v4.mat").c_str(), nullptr, MAT_FT_MAT4);
    ASSERT_NE(v4, nullptr);
    double values[6] = {0, 10, 1, 11, 2, 12};  // 2 x 3, column-major
    size_t dims[2] = {2, 3};
    for (const char *name : {"first", "second"}) {
      matvar_t *variable = Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, values, 0);
      ASSERT_NE(variable, nullptr);
      EXPECT_EQ(Mat_VarWrite(v4, variable, MAT_COMPRESSION_NONE), 0);
      Mat_VarFree(variable);
    }
    Mat_Close(v4);
  }
  EXPECT_EQ(plugin.is_valid(dir.file("v4.mat").c_str()), 0);
  const Loaded v4 = load_file(plugin, dir.file("v4.mat"));
  EXPECT_EQ(v4.status, 0) << v4.error;
  EXPECT_EQ(samples_of(v4.image.get()), (std::vector<double>{0, 1, 2, 10, 11, 12}));

  const Loaded found = load_file(plugin, kFixtures + "/hostile_alloc.mat");
  EXPECT_EQ(found.status, 1);
  EXPECT_EQ(found.error, bad);
  EXPECT_LE(bad.size(), 72u);
  EXPECT_EQ(get_image_data(found.image.get()), nullptr);
}

// Version 4 has no signature: raw samples, such as the data file of a
// one-band 32-bit ENVI label map, can parse as a type code.  The validity
// test leaves them to the other format plug-ins unless the description is
// one a writer could have made.
TEST(MatValidity, RawSamplesAreNoVersion4File) {
  const MatPlugin plugin;
  TempDir dir;
  // Writes 32-bit labels that start again at each multiple of the modulus. With modulus 5 the
  // first five words are 0, 1, 2, 3, 4, which as a version 4 description read as type 0, 1 row, 2
  // columns, imaginary flag 3 and name length 4. Only the flag is impossible there.
  auto counting = [](uint32_t count, uint32_t modulus) {
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i) bytes += u32(i % modulus);
    return bytes;
  };
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"labels 0..4 repeating (imaginary flag 3)", counting(600, 5)},
      {"all zeros (no name)", std::string(2400, '\0')},
      {"labels 0..1 repeating (name without its NUL)", counting(600, 2)},
  };
  for (const auto &[what, bytes] : cases) {
    SCOPED_TRACE(what);
    write_file(dir.file("labels.img"), bytes);
    EXPECT_EQ(plugin.is_valid(dir.file("labels.img").c_str()), 1);
  }
}

// libmatio fills a variable whose data hold fewer values than its
// dimensions promise with zeros; the loader refuses it instead, stored
// plainly or compressed, and also when the compressed stream ends before
// the bytes its matrix tag declares.
TEST(MatLoad, DataShorterThanTheDimensionsAreRefused) {
  const MatPlugin plugin;
  TempDir dir;
  // The samples are 1, 2, 3 and so on, so the value itself tells its position in the stored order.
  auto doubles = [](size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) {
      const double v = double(i + 1);
      bytes.append(reinterpret_cast<const char *>(&v), 8);
    }
    return bytes;
  };
  // A 4 x 3 double matrix whose real part holds `values` values.
  auto body = [&](size_t values) {
    // The data tag is honest about what follows; it is the dimensions that promise more. body(5)
    // declares 40 bytes where 4 x 3 doubles need 96.
    return array_header(MAT_C_DOUBLE, 8, {4, 3}, 1, "a",
                        u32(9) + u32(uint32_t(8 * values)) + doubles(values));
  };
  const std::string whole = body(12);
  // All twelve values are present here, and only the outer tag is wrong: the body is 152 bytes
  // long and the tag claims 216. Looking at the samples alone would not show it; the declared
  // length has to be compared with what the stream really yields.
  const std::string overstated = u32(14) + u32(uint32_t(whole.size() + 64)) + whole;
  const std::string short_message = "La variable tiene menos valores de los que indican sus dimensiones.";
  EXPECT_LE(short_message.size(), 72u);
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"5 of 12 values", mat5_file(matrix(body(5)))},
      {"5 of 12 values, compressed", mat5_file(compressed(matrix(body(5))))},
      {"no values at all, compressed", mat5_file(compressed(matrix(body(0))))},
      {"stream shorter than its matrix tag", mat5_file(compressed(overstated))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.file("short.mat"), c.bytes);
    const Loaded loaded = load_file(plugin, dir.file("short.mat"));
    EXPECT_EQ(loaded.status, 1);
    // The headers are believable in these cases, so the message must be the one about missing
    // values and not the one about an invalid header.
    EXPECT_EQ(loaded.error, short_message);
    EXPECT_EQ(get_image_data(loaded.image.get()), nullptr);
  }
  // All twelve, plainly and compressed: a 3 x 4 image of the values.
  for (const std::string &bytes : {mat5_file(matrix(whole)), mat5_file(compressed(matrix(whole)))}) {
    write_file(dir.file("whole.mat"), bytes);
    const Loaded loaded = load_file(plugin, dir.file("whole.mat"));
    ASSERT_EQ(loaded.status, 0) << loaded.error;
    // The file holds 1 to 4 in its first column, 5 to 8 in the second and 9 to 12 in the third, so
    // the first image row is 1, 5, 9. These files come from the same helpers as the short ones,
    // which shows that the refusals above are not caused by the way the files are built.
    EXPECT_EQ(samples_of(loaded.image.get()),
              (std::vector<double>{1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}));
  }
}

// Version 7.3 MAT files are HDF5 files; Debian's libmatio is built with
// HDF5, so they load as version 5 files do (the first variable, and any
// variable by name through the host), compressed or not.
TEST(MatLoad, Version73FilesLoadLikeVersion5) {
  const MatPlugin plugin;
  TempDir dir;
  const std::string path = dir.file("v73.mat");
  {
    // Gives null when libmatio was built without HDF5, hence the hint in the assertion. The
    // enclosing block ends with Mat_Close, which has to come before the file is read below so that
    // its contents are complete on disk.
    mat_t *file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT73);
    ASSERT_NE(file, nullptr) << "libmatio without HDF5 support";
    const std::vector<double> cube = column_major(4, 5, 3, grid);
    size_t cube_dims[3] = {4, 5, 3};
    matvar_t *variable = Mat_VarCreate("cube", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, cube_dims,
                                       const_cast<double *>(cube.data()), 0);
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(Mat_VarWrite(file, variable, MAT_COMPRESSION_ZLIB), 0);
    Mat_VarFree(variable);
    std::vector<guint16> labels = {1, 2, 3, 4, 5, 6};  // 2 x 3, column-major
    size_t label_dims[2] = {2, 3};
    variable = Mat_VarCreate("labels", MAT_C_UINT16, MAT_T_UINT16, 2, label_dims, labels.data(), 0);
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(variable);
    Mat_Close(file);
  }
  // Confirms that the file really is of version 7.3; otherwise the rest of the test could pass on
  // a version 5 file and prove nothing about HDF5.
  EXPECT_EQ(read_file(path).substr(0, 19), "MATLAB 7.3 MAT-file");
  EXPECT_EQ(plugin.is_valid(path.c_str()), 0);
  const Loaded loaded = load_file(plugin, path);
  ASSERT_EQ(loaded.status, 0) << loaded.error;
  EXPECT_EQ(get_image_width(loaded.image.get()), 5u);
  EXPECT_EQ(get_image_height(loaded.image.get()), 4u);
  EXPECT_EQ(samples_of(loaded.image.get()), band_sequential(4, 5, 3, grid));

  // The direct load above takes the first variable, cube. Going through the registry, the
  // ":labels" suffix after the path selects the other one by name.
  PluginRegistry registry(plugin_dir());
  Image labels = load_image(registry, path + ":labels");
  // Stored by columns as 1, 2 / 3, 4 / 5, 6, the labels form the rows 1, 3, 5 and 2, 4, 6.
  EXPECT_EQ(samples_of(labels.get()), (std::vector<double>{1, 3, 5, 2, 4, 6}));
}

}  // namespace
}  // namespace quindor::test
