// A fitted chain applied to scenes: `quindor predict` with a model written
// by `classify --save-model` gives classify's maps bit for bit on the
// training scene, classifies another scene of the same materials, refuses
// a cube of other bands, and refuses every malformed model file with a
// message.
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "chain_model.h"
#include "image_files.h"
#include "synthetic_scene.h"
#include "test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// A synthetic scene of 24 bands and four materials as dir/NAME.qdr and its
// labels as dir/NAME_gt.qdr; `layout_seed` lays other fields out of the same
// materials, and `bands` other than 24 makes another sensor.
void write_scene(const TempDir &dir, const std::string &name, uint64_t layout_seed = 0,
                 size_t width = 48, size_t height = 40, size_t bands = 24) {
  const PluginRegistry registry(plugin_dir());
  SceneSettings settings;
  settings.width = width;
  settings.height = height;
  settings.bands = bands;
  settings.materials = 4;
  settings.fields = 8;
  settings.layout_seed = layout_seed;
  const Scene scene = make_scene(settings);
  Image cube = make_image(guint32(width), guint32(height), guint32(bands), BV);
  std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()));
  LabelMap truth(width, height);
  std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
  for (size_t p = 0; p < truth.size(); p += 7) truth.data[p] = 0;
  save_image(registry, dir.file(name + ".qdr"), cube.get());
  save_map(registry, dir.file(name + "_gt.qdr"), truth);
}

double stage_figure(const std::string &json, const std::string &stage, const char *figure) {
  const size_t at = json.find("{\"name\": \"" + stage + "\"");
  const size_t value = json.find(std::string("\"") + figure + "\": ", at);
  if (at == std::string::npos || value == std::string::npos) return -1;
  return std::stod(json.substr(value + std::strlen(figure) + 4));
}

ProcessResult quindor_in(const TempDir &dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"--plugins", plugin_dir()});
  return run_quindor(args, dir.path());
}

}  // namespace

// The model's fitted values are the training scene's, so predict repeats
// classify's every map, for the default chain and for chains whose stages
// hand the watershed, the profile and the classifier other cubes.
TEST(Predict, GivesClassifysMapsOnTheTrainingScene) {
  const std::vector<std::vector<std::string>> chains = {
      {},
      {"--watershed-on", "features", "--profile", "3,2,2;5;2", "--smooth", "4,60"},
      {"--steps", "profile,svm,watershed,vote", "--watershed-on", "cube", "--profile", "2,1"},
      {"--steps", "denoise,svm,smooth", "--denoise", "1,40", "--svm-grid"},
  };
  for (const std::vector<std::string> &chain : chains) {
    TempDir dir;
    write_scene(dir, "scene");
    std::vector<std::string> classify = {"classify", "scene.qdr", "scene_gt.qdr", "--out", "c",
                                         "--train", "10%", "--seed", "3", "--save-model",
                                         "scene.model"};
    classify.insert(classify.end(), chain.begin(), chain.end());
    const ProcessResult c = quindor_in(dir, classify);
    ASSERT_EQ(c.status, 0) << c.err << c.out;
    const ProcessResult p = quindor_in(
        dir, {"predict", "scene.qdr", "--model", "scene.model", "--gt", "scene_gt.qdr", "--out", "p"});
    ASSERT_EQ(p.status, 0) << p.err << p.out;
    const std::string trained = read_file(dir.file("c/accuracy.json")),
                      applied = read_file(dir.file("p/accuracy.json"));
    int compared = 0;
    for (const char *map : {"baseline", "svm", "shedvote", "smoothing", "segmentation"}) {
      const std::string file = std::string("/") + map + ".qdr";
      if (read_file(dir.file("c" + file)).empty()) continue;
      ++compared;
      EXPECT_EQ(read_file(dir.file("p" + file)), read_file(dir.file("c" + file))) << map;
    }
    EXPECT_GE(compared, 2) << c.out;
    // The figures differ only by the training pixels, which predict tests too.
    EXPECT_GT(stage_figure(applied, chain.empty() ? "smoothing" : "svm", "oa"), 0.8) << applied;
    EXPECT_NE(applied.find("\"model\": \"scene.model\""), std::string::npos) << applied;
    EXPECT_NE(trained.find("\"training_pixels\""), std::string::npos);
  }
}

// Another scene of the same materials, of another size: the model trained
// on the first classifies it as well as a chain trained on it would; without
// a ground truth it writes the maps and pictures and no accuracy.
TEST(Predict, ClassifiesASecondSceneOfTheSameSensor) {
  TempDir dir;
  write_scene(dir, "first");
  write_scene(dir, "second", 77, 56, 36);
  ASSERT_EQ(quindor_in(dir, {"classify", "first.qdr", "first_gt.qdr", "--out", "c", "--train",
                             "10%", "--save-model", "first.model"})
                .status,
            0);
  const ProcessResult p = quindor_in(
      dir, {"predict", "second.qdr", "--model", "first.model", "--gt", "second_gt.qdr", "--out", "p"});
  ASSERT_EQ(p.status, 0) << p.err << p.out;
  const std::string json = read_file(dir.file("p/accuracy.json"));
  EXPECT_GT(stage_figure(json, "smoothing", "oa"), 0.85) << json;
  EXPECT_NE(read_file(dir.file("first.qdr")), read_file(dir.file("second.qdr")));

  const ProcessResult bare =
      quindor_in(dir, {"predict", "second.qdr", "--model", "first.model", "--out", "q"});
  ASSERT_EQ(bare.status, 0) << bare.err << bare.out;
  EXPECT_EQ(read_file(dir.file("q/smoothing.qdr")), read_file(dir.file("p/smoothing.qdr")));
  EXPECT_FALSE(read_file(dir.file("q/smoothing.png")).empty());
  EXPECT_TRUE(read_file(dir.file("q/accuracy.json")).empty());
  EXPECT_TRUE(read_file(dir.file("q/ground_truth.png")).empty());
  EXPECT_EQ(bare.out.find("OA %"), std::string::npos) << bare.out;
}

TEST(Predict, RefusesACubeOfOtherBandsAndLabelsItHasNoClassFor) {
  TempDir dir;
  write_scene(dir, "scene");
  write_scene(dir, "other", 5, 48, 40, 30);
  ASSERT_EQ(quindor_in(dir, {"classify", "scene.qdr", "scene_gt.qdr", "--out", "c", "--steps",
                             "svm", "--save-model", "scene.model"})
                .status,
            0);
  ProcessResult r = quindor_in(dir, {"predict", "other.qdr", "--model", "scene.model", "--out", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quindor: other.qdr has 30 bands; the model was fitted on a cube of 24 bands\n");
  EXPECT_TRUE(read_file(dir.file("p/svm.qdr")).empty());
  // A ground truth with a class the model never saw.
  const PluginRegistry registry(plugin_dir());
  LabelMap truth = load_map(registry, dir.file("scene_gt.qdr"), "map", 48, 40);
  truth.data[5] = 9;
  save_map(registry, dir.file("nine.qdr"), truth);
  r = quindor_in(dir, {"predict", "scene.qdr", "--model", "scene.model", "--gt", "nine.qdr"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds the label 9, which the model has no class for"), std::string::npos)
      << r.err;
  r = quindor_in(dir, {"predict", "scene.qdr"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--model is required"), std::string::npos) << r.err;
  r = quindor_in(dir, {"classify", "scene.qdr", "scene_gt.qdr", "--dask", "local:1",
                       "--save-model", "m.model"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--save-model is not available with --dask yet"), std::string::npos)
      << r.err;
  // The model file is an output: never written over an input.
  r = quindor_in(dir, {"classify", "scene.qdr", "scene_gt.qdr", "--steps", "svm", "--save-model",
                       "scene_gt.qdr"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("would be written over the input scene_gt.qdr"), std::string::npos)
      << r.err;
}

namespace {

// The model file of a small chain, made once.
const std::string &model_file() {
  static const std::string bytes = [] {
    TempDir dir;
    write_scene(dir, "scene");
    const ProcessResult r =
        quindor_in(dir, {"classify", "scene.qdr", "scene_gt.qdr", "--out", "c", "--profile", "2,2",
                         "--save-model", "scene.model"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir.file("scene.model"));
  }();
  return bytes;
}

// The bytes with the header line of `name` given another count, or an array's
// first value replaced, and the checksum made right again, so that the
// checks behind the checksum are reached.
std::string with_valid_checksum(std::string bytes) {
  const uint32_t crc =
      uint32_t(crc32_z(0, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size() - 4));
  std::memcpy(&bytes[bytes.size() - 4], &crc, 4);
  return bytes;
}

// Where the values of `name` begin in the file.
size_t array_offset(const std::string &bytes, const std::string &name) {
  size_t line = bytes.find('\n') + 1, data = bytes.find("end\n") + 4;
  while (line < data - 4) {
    const size_t end = bytes.find('\n', line);
    std::string entry = bytes.substr(line, end - line);
    const size_t space = entry.find(' '), second = entry.rfind(' ');
    const std::string type = entry.substr(space + 1, second - space - 1);
    if (entry.substr(0, space) == name) return data;
    const size_t size = type == "text" ? 1 : type == "f32" || type == "i32" || type == "u32" ? 4 : 8;
    data += size * std::stoull(entry.substr(second + 1));
    line = end + 1;
  }
  return std::string::npos;
}

template <class T>
std::string with_value(std::string bytes, const std::string &name, T value, size_t index = 0) {
  const size_t at = array_offset(bytes, name);
  EXPECT_NE(at, std::string::npos) << name;
  std::memcpy(&bytes[at + index * sizeof(T)], &value, sizeof value);
  return with_valid_checksum(bytes);
}

std::string with_header_line(std::string bytes, const std::string &line, const std::string &other) {
  const size_t at = bytes.find("\n" + line + "\n");
  EXPECT_NE(at, std::string::npos) << line;
  bytes.replace(at + 1, line.size(), other);
  return with_valid_checksum(bytes);
}

}  // namespace

TEST(ModelFile, ReadsBackBitForBit) {
  const std::string &bytes = model_file();
  ASSERT_EQ(bytes.rfind("QUINDOR MODEL 1\n", 0), 0u);
  const ChainModel model = chain_model_from_bytes(bytes, "m");
  EXPECT_EQ(chain_model_bytes(model), bytes);
  EXPECT_EQ(model.bands, 24u);
  EXPECT_EQ(model.profile.pcas, 2u);
  EXPECT_EQ(model.profile.planes(), 10u);
  EXPECT_EQ(model.classes, (std::vector<uint32_t>{1, 2, 3, 4}));
}

// Every damage is refused with a message naming the file, never a crash:
// cut short anywhere, a flipped byte, and arrays that do not fit together
// behind a checksum that matches.
TEST(ModelFile, MalformedFilesAreRefusedWithAMessage) {
  const std::string &good = model_file();
  std::vector<std::pair<std::string, std::string>> cases;
  for (size_t cut : {size_t(0), size_t(10), size_t(200), good.size() / 2, good.size() - 1})
    cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
  for (size_t at : {size_t(3), size_t(100), good.size() / 3, good.size() - 2}) {
    std::string flipped = good;
    flipped[at] = char(flipped[at] ^ 0x10);
    cases.push_back({"byte " + std::to_string(at) + " flipped", flipped});
  }
  cases.push_back({"one more byte", with_valid_checksum(good.substr(0, good.size() - 4) + "x" +
                                                        good.substr(good.size() - 4))});
  cases.push_back({"no components", with_value<uint32_t>(good, "profile_components", 0)});
  cases.push_back({"more components than bands", with_value<uint32_t>(good, "profile_components", 25)});
  cases.push_back({"element 31", with_value<int32_t>(good, "profile_elements", 31)});
  cases.push_back({"a NaN axis", with_value<float>(good, "profile_axes", std::nanf(""), 3)});
  cases.push_back({"classes out of order", with_value<uint32_t>(good, "classes", 7)});
  cases.push_back({"a class count that misses the vectors",
                   with_value<int32_t>(good, "svm_per_class", 100000)});
  cases.push_back({"a feature index past the features",
                   with_value<int32_t>(good, "svm_node_index", 9999)});
  cases.push_back({"a support vector that starts outside",
                   with_value<uint64_t>(good, "svm_starts", uint64_t(1) << 60, 1)});
  cases.push_back({"a class the model does not list", with_value<int32_t>(good, "svm_labels", 9)});
  cases.push_back({"an unknown step", with_value<char>(good, "steps", 'X')});
  cases.push_back({"a count past the file",
                   with_header_line(good, "bands u64 1", "bands u64 999999999")});
  cases.push_back({"a type it does not know", with_header_line(good, "bands u64 1", "bands u16 1")});
  for (const auto &[what, bytes] : cases) {
    try {
      chain_model_from_bytes(bytes, "broken.model");
      ADD_FAILURE() << what << ": accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()).rfind("broken.model is not a model quindor can use: ", 0), 0u)
          << what << ": " << e.what();
    }
  }
  // Through the command: status 1 and the message, nothing written.
  TempDir dir;
  write_scene(dir, "scene");
  {
    FILE *f = std::fopen(dir.file("cut.model").c_str(), "wb");
    std::fwrite(good.data(), 1, good.size() / 2, f);
    std::fclose(f);
  }
  const ProcessResult r =
      quindor_in(dir, {"predict", "scene.qdr", "--model", "cut.model", "--out", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quindor: cut.model is not a model quindor can use: it is cut short\n");
  EXPECT_TRUE(read_file(dir.file("p/svm.qdr")).empty());
}

// Bytes changed at random behind a checksum made right again: each is read
// back or refused with the message, and one read back still classifies a
// scene of its bands without a fault.
TEST(ModelFile, RandomDamageBehindAValidChecksumIsCaught) {
  const std::string &good = model_file();
  const size_t data = good.find("end\n") + 4;
  std::mt19937_64 rng(11);
  size_t refused = 0, read_back = 0;
  TempDir dir;
  write_scene(dir, "scene");
  for (int trial = 0; trial < 400; ++trial) {
    std::string bytes = good;
    const size_t at = data + rng() % (good.size() - data - 4);
    bytes[at] = char(rng());
    bytes = with_valid_checksum(bytes);
    try {
      const ChainModel model = chain_model_from_bytes(bytes, "m");
      ++read_back;
      if (read_back <= 3) {
        FILE *f = std::fopen(dir.file("changed.model").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        const ProcessResult r = quindor_in(
            dir, {"predict", "scene.qdr", "--model", "changed.model", "--out", "p"});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
      }
    } catch (const std::runtime_error &e) {
      ++refused;
      EXPECT_EQ(std::string(e.what()).rfind("m is not a model quindor can use: ", 0), 0u) << e.what();
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(read_back, 0u);
}
