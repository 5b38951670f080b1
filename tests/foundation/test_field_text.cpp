// The host and the plug-ins read a parameter field's number the same way:
// whatever the host says a plug-in will use for a text, the plug-in run
// with that value gives the very bytes it gives with the text itself.  And
// the host counts a text as in range only when the plug-in's reading takes
// all of it.
#include <cstring>
#include <random>

#include "plugin_call.h"
#include "plugin_fields.h"
#include "test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

constexpr guint32 kWidth = 16, kHeight = 12, kBands = 3;

// A small cube with detail at every scale (samples 0..100), a noisy
// three-class map and its ground truth: enough for every field tried here
// to change the result when its value changes.
Workspace scene() {
  Workspace work;
  work.image = make_image(kWidth, kHeight, kBands, BV);
  std::mt19937 random(7);
  double *samples = get_image_data(work.image.get());
  for (size_t i = 0; i < size_t(kWidth) * kHeight * kBands; ++i)
    samples[i] = double(random() % 10000) / 100;
  work.classification = LabelMap(kWidth, kHeight);
  for (size_t p = 0; p < work.classification.size(); ++p)
    work.classification.data[p] =
        random() % 5 == 0 ? 1 + guint32(random() % 3) : 1 + guint32(p / 64);
  work.ground_truth = synthetic_ground_truth(kWidth, kHeight, 3);
  return work;
}

// The bytes a run leaves: the image's samples and the classification map.
std::string run_bytes(const ProcessingPlugin &plugin, const std::vector<std::string> &values) {
  Workspace work = scene();
  const InspectionFolder folder = InspectionFolder::temporary();
  StdoutCapture quiet;
  call_plugin(plugin, work, values, folder);
  quiet.finish();
  image_struct *image = work.image.get();
  const size_t samples =
      size_t(get_image_width(image)) * get_image_height(image) * get_image_bands(image);
  std::string bytes(reinterpret_cast<const char *>(get_image_data(image)),
                    samples * sizeof(double));
  if (work.classification.data)
    bytes.append(reinterpret_cast<const char *>(work.classification.data),
                 work.classification.size() * sizeof(guint32));
  return bytes;
}

}  // namespace

// "0x10" as the denoising threshold was announced as 0 while the plug-in
// used 16; every text here is a way the two readings could part.
TEST(FieldText, TheValueTheHostAnnouncesIsTheValueThePluginUses) {
  const PluginRegistry registry(plugin_dir());
  const std::pair<const char *, size_t> fields[] = {
      {"smoothing", 0},  {"smoothing", 1},  {"denoising", 0},
      {"denoising", 1},  {"pcaprofile", 0}, {"pcaprofile", 1},
  };
  const char *texts[] = {"0x10", "1e1", " 7", "+3", "7abc", "inf", "nan", "-0", "",
                         "-0x8", ".5e1", "0x1p"};
  const SceneSize size{kWidth, kHeight, kBands};
  for (const auto &[id, index] : fields) {
    const ProcessingPlugin &plugin = registry.require_processing(id);
    const std::vector<ParameterInfo> info = plugin.parameters();
    // The fields before this one keep their defaults.
    std::vector<std::string> values;
    for (size_t i = 0; i < index; ++i) values.push_back(info[i].default_text);
    values.push_back("");
    for (const char *text : texts) {
      const FieldReading reading = read_plugin_field(id, index, text, size);
      const std::string where = std::string(id) + " field " + std::to_string(index) + " \"" + text +
                                "\" (announced as " + reading.uses + ")";
      ASSERT_LE(reading.uses.size(), info[index].width) << where;
      values.back() = text;
      const std::string given = run_bytes(plugin, values);
      values.back() = reading.uses;
      EXPECT_TRUE(given == run_bytes(plugin, values)) << where;
    }
  }
}

// In range means the plug-in's reading takes the whole text and lands in
// the range: no warning for what the plug-in reads as a valid value, one
// for anything it would cut short, bring into range or cannot read.
TEST(FieldText, InRangeOnlyWhenThePluginReadsTheWholeText) {
  const struct {
    const char *plugin;
    size_t field;
    const char *text;
    bool in_range;
  } cases[] = {
      // clang-format off
      {"denoising", 1, "0x10", true},   // hexadecimal is a number to the plug-in
      {"denoising", 1, "1e1", true},
      {"denoising", 1, "+3", true},
      {"denoising", 1, " 7", true},     // blanks around a number change nothing
      {"denoising", 1, "7abc", false},  // read as 7, the rest dropped
      {"denoising", 1, "inf", false},
      {"denoising", 1, "nan", false},
      {"denoising", 1, "-1", false},
      {"denoising", 1, "", false},
      {"denoising", 0, "1e1", false},   // a whole number reads as 1
      {"denoising", 0, "0x2", false},   // and as 0 here
      {"smoothing", 0, "+4", true},
      {"smoothing", 1, "75%", false},
      {"smoothing", 1, "-0", false},
      {"pcaprofile", 2, "2;19;2", true},
      {"pcaprofile", 2, "2;19x;2", false},
      // clang-format on
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_plugin_field(c.plugin, c.field, c.text, SceneSize{64, 64, 3}).in_range,
              c.in_range)
        << c.plugin << " field " << c.field << " \"" << c.text << "\"";
}
