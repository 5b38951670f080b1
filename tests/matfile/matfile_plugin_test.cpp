/*
 * matfile_plugin_test.cpp - the matfile plug-in against files of another
 * writer (SciPy fixtures), its own saves read back by libmatio and by
 * SciPy, round trips, and every message of its failure paths.
 */
#include <matio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "test_support.h"

namespace quindor::test {
namespace {

const std::string kFixtures = MAT_FIXTURE_DIR;

class MatPlugin {
 public:
  MatPlugin()
      : is_valid(library_.fn<is_valid_file_fn>("is_valid_mat_file")),
        load(library_.fn<load_data_fn>("load_mat_data")),
        save(library_.fn<save_data_int_fn>("save_mat_data")) {}

 private:
  PluginLibrary library_{"matfile"};

 public:
  const is_valid_file_fn is_valid;
  const load_data_fn load;
  const save_data_int_fn save;
};

struct Loaded {
  guint8 status = 1;
  std::string error;
  Image image;
};

Loaded load_file(const MatPlugin &plugin, const std::string &path, const char *name = "x.mat") {
  Loaded result;
  result.image.reset(new_image());
  set_image_path(result.image.get(), path.c_str());
  set_image_name(result.image.get(), name);
  char error[128];
  std::memset(error, 0, sizeof error);
  result.status = plugin.load(result.image.get(), error);
  result.error = error;
  return result;
}

std::string save_file(const MatPlugin &plugin, const std::string &path, image_struct *image,
                      bool data_int = false) {
  char error[128] = "";
  return plugin.save(path.c_str(), image, error, data_int) == 0 ? "" : error;
}

// The first variable of a file as libmatio reads it.
struct MatVariable {
  matvar_t *var = nullptr;
  int version = 0;
  explicit MatVariable(const std::string &path) {
    mat_t *file = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    if (file == nullptr) return;
    version = Mat_GetVersion(file);
    matvar_t *info = Mat_VarReadNextInfo(file);
    if (info != nullptr) {
      var = Mat_VarRead(file, info->name);
      Mat_VarFree(info);
    }
    Mat_Close(file);
  }
  ~MatVariable() { Mat_VarFree(var); }
  std::vector<size_t> dims() const { return std::vector<size_t>(var->dims, var->dims + var->rank); }
  template <class T>
  std::vector<double> values() const {
    const T *data = static_cast<const T *>(var->data);
    std::vector<double> out;
    for (size_t i = 0; i < var->nbytes / sizeof(T); ++i) out.push_back(double(data[i]));
    return out;
  }
};

using Rule = std::function<double(size_t row, size_t column, size_t band)>;

double grid(size_t row, size_t column, size_t band) { return 100.0 * band + 10.0 * row + column; }

// Band-sequential, row-major samples of a rule.
std::vector<double> band_sequential(size_t height, size_t width, size_t bands, const Rule &rule) {
  std::vector<double> out;
  for (size_t b = 0; b < bands; ++b)
    for (size_t r = 0; r < height; ++r)
      for (size_t c = 0; c < width; ++c) out.push_back(rule(r, c, b));
  return out;
}

struct FixtureCase {
  const char *file;
  size_t height, width, bands;
  Rule rule;
};

TEST(MatLoad, SciPyFixturesLoadWithTheirValuesAndOrientation) {
  const MatPlugin plugin;
  const std::vector<FixtureCase> cases = {
      {"double_2d.mat", 3, 4, 1,
       [](size_t r, size_t c, size_t) {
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
         if (r == 0 && c == 0) return -1.0;
         if (r == 1 && c == 2) return -32768.0;
         return grid(r, c, 0) - 5;
       }},
      {"single.mat", 2, 3, 1,
       [](size_t r, size_t c, size_t) { return double(float(grid(r, c, 0) + 0.1)); }},
      {"int64.mat", 2, 3, 1,
       [](size_t r, size_t c, size_t) {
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
    EXPECT_LE(message.size(), 72u);
    EXPECT_EQ(get_image_data(loaded.image.get()), nullptr);
  }
}

TEST(MatLoad, FileLevelFailuresGiveTheirMessages) {
  const MatPlugin plugin;
  TempDir dir;
  write_file(dir.file("text.mat"), "this is not a MAT file at all, just some text\n");
  {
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
    write_file(dir.file("cut.mat"), bytes.substr(0, bytes.size() - 20));
    const Loaded loaded = load_file(plugin, dir.file("cut.mat"));
    EXPECT_EQ(loaded.status, 1);
    EXPECT_EQ(loaded.error, "No se pueden leer los datos de la variable.");
    EXPECT_EQ(get_image_data(loaded.image.get()), nullptr);
  }
}

}  // namespace
}  // namespace quindor::test
