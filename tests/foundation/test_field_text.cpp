// The host and the plug-ins read a parameter field's number the same way:
// whatever the host says a plug-in will use for a text, the plug-in run
// with that value gives the very bytes it gives with the text itself.  And
// the host counts a text as in range only when the plug-in's reading takes
// all of it.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <random>

#include "denoising/denoising_fields.h"
#include "pcaprofile/parameters.h"
#include "pcaprofile/pcaprofile_fields.h"
#include "host/plugin_call.h"
#include "host/plugin_fields.h"
#include "smoothing/smoothing_fields.h"
#include "tests/support/test_support.h"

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

// What a run leaves: the image's samples and the classification map as
// bytes, the image's band count and what the plug-in printed.
struct RunResult {
  std::string bytes, printed;
  size_t bands = 0;
};

RunResult run_scene(const ProcessingPlugin &plugin, const std::vector<std::string> &values) {
  Workspace work = scene();
  const InspectionFolder folder = InspectionFolder::temporary();
  StdoutCapture quiet;
  call_plugin(plugin, work, values, folder);
  RunResult result;
  result.printed = quiet.finish();
  image_struct *image = work.image.get();
  result.bands = get_image_bands(image);
  const size_t samples = size_t(get_image_width(image)) * get_image_height(image) * result.bands;
  result.bytes.assign(reinterpret_cast<const char *>(get_image_data(image)),
                      samples * sizeof(double));
  if (work.classification.data)
    result.bytes.append(reinterpret_cast<const char *>(work.classification.data),
                        work.classification.size() * sizeof(guint32));
  return result;
}

std::string run_bytes(const ProcessingPlugin &plugin, const std::vector<std::string> &values) {
  return run_scene(plugin, values).bytes;
}

// The number printed after `label` in a run's messages; -1 when absent.
int printed_number(const std::string &printed, const std::string &label) {
  const size_t at = printed.find(label);
  return at == std::string::npos ? -1 : std::atoi(printed.c_str() + at + label.size());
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

// Each whole-number field at the edges of the range its plug-in declares,
// just past them, and at 0, -1 and the default: the host's check says "in
// range" exactly for the declared range, the host announces the value the
// declaration gives, the plug-in uses that very value (shown in what it
// prints or makes), and so does the reading _blocks calls for pcaprofile.
TEST(FieldText, HostPluginAndBlocksFollowEachFieldsOneDeclaration) {
  const PluginRegistry registry(plugin_dir());
  const SceneSize size{kWidth, kHeight, kBands};
  // Which value a run shows it used; the denoising stages show only in the
  // bytes, matched against runs with each stage count of the range.
  std::vector<std::string> stage_runs;
  const ProcessingPlugin &denoising = registry.require_processing("denoising");
  const int stage_limit = denoising::kStagesField.limit(kWidth, kHeight, kBands);
  for (int stages = 1; stages <= stage_limit; ++stages)
    stage_runs.push_back(run_bytes(denoising, {std::to_string(stages), "1"}));
  ASSERT_EQ(std::set<std::string>(stage_runs.begin(), stage_runs.end()).size(), stage_runs.size())
      << "every stage count in range must change the result";
  const auto shown_stages = [&](const RunResult &r) {
    for (size_t i = 0; i < stage_runs.size(); ++i)
      if (stage_runs[i] == r.bytes) return int(i) + 1;
    return -1;
  };
  // The component count with 7 openings/closings: 15 planes a component.
  const auto shown_components = [](const RunResult &r) { return int(r.bands - kBands) / 15; };
  const auto blocks_reading = [](const std::string &components, std::string openings) {
    std::string radii;
    StdoutCapture quiet;  // the "Inicio" line
    return pcaprofile::read_profile_fields(components.c_str(), &openings[0], &radii[0], kBands);
  };
  const auto blocks_components = [&](const std::string &text) {
    return blocks_reading(text, "7").pcas;
  };
  const auto blocks_openings = [&](const std::string &text) {
    return blocks_reading("7", text).num_open_clos;
  };
  const struct {
    const char *plugin;
    size_t index;
    const field_text::WholeField &field;
    std::function<int(const RunResult &)> shown;
    std::function<int(const std::string &)> blocks;  // empty: _blocks runs the plug-in itself
  } fields[] = {
      {"smoothing", 0, smoothing::kNeighboursField,
       [](const RunResult &r) { return printed_number(r.printed, "Number of neighbors = "); },
       {}},
      {"smoothing", 1, smoothing::kMajorityField,
       [](const RunResult &r) { return printed_number(r.printed, "% for majority = "); }, {}},
      {"denoising", 0, denoising::kStagesField, shown_stages, {}},
      {"pcaprofile", 0, pcaprofile::kComponentsField, shown_components, blocks_components},
      {"pcaprofile", 1, pcaprofile::kOpeningsField,
       [](const RunResult &r) { return printed_number(r.printed, "total "); }, blocks_openings},
  };
  for (const auto &f : fields) {
    const ProcessingPlugin &plugin = registry.require_processing(f.plugin);
    const std::vector<ParameterInfo> info = plugin.parameters();
    ASSERT_EQ(info[f.index].width, f.field.width) << f.plugin;
    ASSERT_EQ(info[f.index].default_text, f.field.default_text) << f.plugin;
    const int limit = f.field.limit(kWidth, kHeight, kBands);
    const int low = f.field.low;
    const std::set<int> values = {low - 1, low,  low + 1, limit - 1, limit, limit + 1,
                                  0,       -1,   field_text::parse_int(f.field.default_text)};
    std::vector<std::string> texts;
    for (const ParameterInfo &p : info) texts.push_back(p.default_text);
    for (const int value : values) {
      const std::string text = std::to_string(value);
      const std::string where = std::string(f.plugin) + " " + f.field.name + " " + text;
      const bool in_range = f.field.choices ? value == low || value == limit
                                            : value >= low && value <= limit;
      const int used = f.field.use(value, limit);
      if (in_range) {
        EXPECT_EQ(used, value) << where;
      }
      const FieldReading host = read_plugin_field(f.plugin, f.index, text, size);
      EXPECT_EQ(host.in_range, in_range) << where;
      EXPECT_EQ(host.uses, std::to_string(used)) << where;
      texts[f.index] = text;
      EXPECT_EQ(f.shown(run_scene(plugin, texts)), used) << where;
      if (f.blocks) {
        EXPECT_EQ(f.blocks(text), used) << where;
      }
    }
  }
}

// The radius range: in range exactly when the plug-in makes its list as
// written, and the list _blocks reads is the one the plug-in runs with.
TEST(FieldText, RadiusRangeReadTheSameByHostPluginAndBlocks) {
  const PluginRegistry registry(plugin_dir());
  const ProcessingPlugin &plugin = registry.require_processing("pcaprofile");
  const struct {
    const char *text;
    bool in_range;
    int elements;  // with 7 openings/closings
  } cases[] = {
      {"1;30;1", true, 30},  {"2;19;2", true, 9},  {"5;5;3", true, 1},   {"30;1;1", true, 30},
      {"0;30;1", false, 30}, {"1;31;1", false, 30}, {"1;30;0", false, 7}, {"4;9", false, 7},
      {"", true, 7},
  };
  for (const auto &c : cases) {
    const FieldReading host =
        read_plugin_field("pcaprofile", 2, c.text, SceneSize{kWidth, kHeight, kBands});
    EXPECT_EQ(host.in_range, c.in_range) << c.text;
    std::string openings = "7", radii = c.text;
    StdoutCapture quiet;
    const pcaprofile::ProfileSettings blocks =
        pcaprofile::read_profile_fields("1", &openings[0], &radii[0], kBands);
    quiet.finish();
    EXPECT_EQ(blocks.num_open_clos, c.elements) << c.text;
    const RunResult run = run_scene(plugin, {"1", "7", c.text});
    EXPECT_EQ(printed_number(run.printed, "total "), c.elements) << c.text;
    EXPECT_EQ(run.bands, kBands + 2 * size_t(c.elements) + 1) << c.text;
  }
}
