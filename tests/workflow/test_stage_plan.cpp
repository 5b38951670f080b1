// The stage plan against what the runner does with it: for every step list
// with and without denoising and the profile, and every --watershed-on, the
// cube the plan names for the watershed and the classifier, and the cube
// they really received in a run (the segmentation equals the watershed
// plug-in's on that cube, made here from the plug-ins directly; the
// classifier's feature count is that cube's band count).
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/workflow/classify.h"
#include "host/workflow/denoise_units.h"
#include "host/options.h"
#include "host/plugin_call.h"
#include "host/workflow/stage_plan.h"
#include "host/synthetic_scene.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// The denoising values are written again by hand in SetUpTestSuite ("2" and 30), while the
// profile's are split from this string, so a change here has to be made there too or the reference
// cubes no longer match the runs.
constexpr const char *kDenoise = "2,30", *kProfile = "3,2";

// The byte count takes each sample to be a double whatever data type the source reports, so only
// images stored as doubles may be passed.
Image copy_of(image_struct *source) {
  Image copy = make_image(get_image_width(source), get_image_height(source),
                          get_image_bands(source), get_image_data_type(source));
  std::memcpy(get_image_data(copy.get()), get_image_data(source),
              size_t(get_image_width(source)) * get_image_height(source) *
                  get_image_bands(source) * sizeof(double));
  return copy;
}

// An owned copy, so that segmentations compare by value and outlast the workspace or result they
// came from.
std::vector<uint32_t> samples_of(const LabelMap &map) {
  return std::vector<uint32_t>(map.data, map.data + map.size());
}

// The plug-in runs are done once for the suite and kept in statics; tests read the cubes and must
// leave them as they are.
class StagePlanRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registry_ = new PluginRegistry(plugin_dir());
    const Scene scene = make_scene({32, 24, 8, 3, 6});
    // The raw pointer takes ownership, and TearDownTestSuite frees it. The dimensions must match
    // the scene's above, since the copy below writes as many values as the scene holds.
    cube_ = make_image(32, 24, 8, BV).release();
    std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube_));
    LabelMap truth(32, 24);
    std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
    truth_ = image_from_map(truth).release();

    // The three cubes, each made by its plug-in from the one before, and
    // the watershed's segmentation of each.
    const InspectionFolder folder = InspectionFolder::temporary();
    Workspace work;
    // The plug-ins replace the working image, so they get a copy: cube_ is needed unchanged for
    // the second profile below and for every run.
    work.image = copy_of(cube_);
    work.ground_truth = copy_of(truth_);
    cubes_["loaded"] = {copy_of(work.image.get()), {}};
    // The plug-in is given the field that belongs to the scaled samples, not 30 itself. The
    // samples are scaled before the call and passed through scale_samples again, with its last
    // argument set, before the snapshot, so that the profile starts from exactly the cube stored
    // as denoised.
    const DenoiseScaling scaling = choose_denoise_scaling(30);
    scale_samples(work.image.get(), scaling.scale);
    call_plugin(registry_->require_processing("denoising"), work, {"2", scaling.field}, folder);
    scale_samples(work.image.get(), scaling.scale, true);
    cubes_["denoised"] = {copy_of(work.image.get()), {}};
    call_plugin(registry_->require_processing("pcaprofile"), work, split_list(kProfile), folder);
    cubes_["features"] = {copy_of(work.image.get()), {}};
    // Back to the cube as loaded: without this the second profile would be made from the first
    // one's output.
    work.image = copy_of(cube_);
    call_plugin(registry_->require_processing("pcaprofile"), work, split_list(kProfile), folder);
    cubes_["features of the loaded cube"] = {copy_of(work.image.get()), {}};
    // Bound by reference, so the segmentation is stored in the map's own entry. A new workspace
    // for each cube keeps one segmentation from reaching the next.
    for (auto &[name, made] : cubes_) {
      Workspace segment;
      segment.image = copy_of(made.cube.get());
      segment.ground_truth = copy_of(truth_);
      call_plugin(registry_->require_processing("watershed"), segment, {}, folder);
      made.segmentation = samples_of(segment.segmentation);
    }
  }
  static void TearDownTestSuite() {
    // Releases the images now; as a static, the map would otherwise hold them until the program
    // exits.
    cubes_.clear();
    free_image(cube_);
    free_image(truth_);
    delete registry_;
  }

  struct Made {
    Image cube;
    // Empty until the last loop of SetUpTestSuite fills it.
    std::vector<uint32_t> segmentation;
  };
  static PluginRegistry *registry_;
  static image_struct *cube_, *truth_;
  static std::map<std::string, Made> cubes_;
};

PluginRegistry *StagePlanRun::registry_ = nullptr;
image_struct *StagePlanRun::cube_ = nullptr;
image_struct *StagePlanRun::truth_ = nullptr;
std::map<std::string, StagePlanRun::Made> StagePlanRun::cubes_;

struct Case {
  const char *steps, *watershed_on;
  const char *watershed_cube;  // the cube the watershed must get, as the plan names it
  CubeSource source;           // and where the runner takes it from
  // Null where the steps have no svm; the check of the classifier's planned cube is then skipped.
  const char *svm_cube;
};

// The cube made here that a planned cube is, given the steps.
std::string made_cube(const std::string &planned, const std::string &steps) {
  // The plan has one name for the profile's output, but its content depends on what went in:
  // "features" with "profile,svm,watershed" becomes "features of the loaded cube", and with
  // "denoise,profile,svm,watershed" stays "features".
  if (planned == "features" && steps.find("denoise") == std::string::npos)
    return "features of the loaded cube";
  return planned;
}

// Written out, not derived: "cube" is the denoised cube when there is one,
// "features" the profile's when there is one, and the cube as loaded is
// read again, the denoised cube kept, whenever the working image has moved
// past the one the watershed wants.
const Case kCases[] = {
    {"denoise,profile,svm,watershed", "input", "loaded", CubeSource::kReloaded, "features"},
    {"denoise,profile,svm,watershed", "cube", "denoised", CubeSource::kKept, "features"},
    {"denoise,profile,svm,watershed", "features", "features", CubeSource::kWorking, "features"},
    {"denoise,svm,watershed", "input", "loaded", CubeSource::kReloaded, "denoised"},
    {"denoise,svm,watershed", "cube", "denoised", CubeSource::kWorking, "denoised"},
    {"denoise,svm,watershed", "features", "denoised", CubeSource::kWorking, "denoised"},
    {"profile,svm,watershed", "input", "loaded", CubeSource::kReloaded, "features"},
    {"profile,svm,watershed", "cube", "loaded", CubeSource::kReloaded, "features"},
    {"profile,svm,watershed", "features", "features", CubeSource::kWorking, "features"},
    {"svm,watershed", "input", "loaded", CubeSource::kWorking, "loaded"},
    {"svm,watershed", "cube", "loaded", CubeSource::kWorking, "loaded"},
    {"svm,watershed", "features", "loaded", CubeSource::kWorking, "loaded"},
    {"baseline,denoise,watershed", "cube", "denoised", CubeSource::kWorking, nullptr},
    {"baseline,profile,watershed", "input", "loaded", CubeSource::kReloaded, nullptr},
};

}  // namespace

TEST_F(StagePlanRun, EachStageGetsTheCubeThePlanNames) {
  // The runs are judged by their segmentation alone, so cubes that could be mistaken for one
  // another must segment differently; otherwise a run on the wrong cube would pass.
  ASSERT_NE(cubes_["loaded"].segmentation, cubes_["denoised"].segmentation);
  ASSERT_NE(cubes_["loaded"].segmentation, cubes_["features"].segmentation);
  ASSERT_NE(cubes_["denoised"].segmentation, cubes_["features"].segmentation);
  ASSERT_NE(cubes_["loaded"].segmentation, cubes_["features of the loaded cube"].segmentation);
  ASSERT_NE(cubes_["features"].segmentation, cubes_["features of the loaded cube"].segmentation);
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.steps) + " --watershed-on " + c.watershed_on);
    // The two positional names only satisfy the parser; the images themselves are set below. Both
    // parameter options are given even when the steps leave their stage out.
    ClassifyOptions o = parse_classify_options({"<array>", "<array>", "--steps", c.steps,
                                                "--watershed-on", c.watershed_on, "--denoise",
                                                kDenoise, "--profile", kProfile});
    o.files = false;
    o.cube_image = cube_;
    o.ground_truth_image = truth_;
    const std::vector<PlannedStage> plan = plan_stages(o);
    const PlannedStage *watershed = planned(plan, Step::kWatershed);
    ASSERT_NE(watershed, nullptr);
    EXPECT_STREQ(stage_cube_name(watershed->input), c.watershed_cube);
    EXPECT_EQ(watershed->source, c.source);
    // The working image is given up exactly when the watershed takes its cube from elsewhere.
    EXPECT_EQ(watershed->releases_working, c.source != CubeSource::kWorking);
    const PlannedStage *denoise = planned(plan, Step::kDenoise);
    if (denoise) {
      // Keeping is expected only if a later stage replaces the denoised cube and the watershed
      // still wants it: with "denoise,profile,svm,watershed" on "cube" it is kept, with
      // "denoise,svm,watershed" it is still the working image.
      EXPECT_EQ(denoise->keeps_output, c.source == CubeSource::kKept);
    }
    if (c.svm_cube) {
      EXPECT_STREQ(stage_cube_name(planned(plan, Step::kSvm)->input), c.svm_cube);
    }

    ClassificationResult result;
    {
      // The inner block ends the capture before the checks below report anything.
      StdoutCapture quiet;
      result = run_classification(*registry_, o);
    }
    // A name missing from the map would add an empty entry here, and the comparison would fail
    // rather than pass unnoticed.
    EXPECT_EQ(samples_of(result.segmentation),
              cubes_[made_cube(c.watershed_cube, c.steps)].segmentation);
    for (const StageRecord &r : result.stages) {
      if (!r.has_svm) continue;
      // The baseline is trained on the loaded cube whatever steps follow. Its cases have a null
      // svm_cube, which must not reach the std::string parameter.
      const std::string cube = r.name == "baseline" ? "loaded" : made_cube(c.svm_cube, c.steps);
      EXPECT_EQ(r.svm.features, get_image_bands(cubes_[cube].cube.get())) << r.name;
    }
    // Stages in the plan's order, under the plan's names.
    ASSERT_EQ(result.stages.size(), plan.size());
    // Indexing both lists is valid only because the sizes were asserted equal first.
    for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(result.stages[i].name, plan[i].name);
  }
}

TEST(StagePlan, StepsThatNeedAnotherAreRefused) {
  // Each list lacks a step that another one builds on: "svm,vote" has no watershed,
  // "watershed,vote" no svm.
  for (const char *steps : {"vote", "smooth", "watershed,vote", "svm,vote", "baseline,smooth"})
    EXPECT_THROW(parse_classify_options({"c", "g", "--steps", steps}), UsageError) << steps;
  // Without --steps all seven stages are planned. Their names differ from the words the option
  // takes: "vote" is planned as "shedvote", "profile" as "pcaprofile".
  const ClassifyOptions every = parse_classify_options({"c", "g"});
  std::vector<std::string> names;
  for (const PlannedStage &s : plan_stages(every)) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"baseline", "denoising", "pcaprofile", "svm",
                                             "watershed", "shedvote", "smoothing"}));
}

TEST(StagePlan, OptionsTravelAsBytesUnchanged) {
  ClassifyOptions o = parse_classify_options(
      {"cube.img", "gt.tif", "--out", "o", "--train", "0.1", "--seed", "7", "--steps",
       "denoise,svm,watershed,vote,smooth", "--denoise", "3", "--denoise-factor", "0.3",
       "--smooth", "4,60", "--svm-c", "12.5", "--svm-gamma", "0.01", "--svm-grid",
       "--watershed-on", "cube", "--map-format", "tif", "--picture-scale", "3"});
  o.files = false;
  o.class_names_file = "names.csv";
  // Keys with a gap between them, a name with bytes outside ASCII and one with a comma and a
  // space, so that an encoding relying on separators or plain text would show.
  o.class_names = {{3, "Ma\xc3\xafs"}, {12, "x, y"}};
  const std::string bytes = options_bytes(o);
  const ClassifyOptions back = options_from_bytes(bytes);
  // Encoding again compares everything the bytes hold, including fields not checked one by one
  // below.
  EXPECT_EQ(options_bytes(back), bytes);
  EXPECT_EQ(back.steps, o.steps);
  EXPECT_EQ(back.svm.C, 12.5);
  // Compared without tolerance: 0.01 has no exact binary form, so a value rounded on the way would
  // fail.
  EXPECT_EQ(back.svm.gamma, 0.01);
  EXPECT_TRUE(back.svm.grid);
  EXPECT_EQ(back.svm.seed, 7u);
  EXPECT_EQ(back.train.share, 0.1);
  EXPECT_EQ(back.watershed_on, "cube");
  EXPECT_FALSE(back.files);
  EXPECT_EQ(back.class_names_file, "names.csv");
  EXPECT_EQ(back.class_names, o.class_names);
  // A single byte cut from the end must be refused, not read as a shorter set of options.
  EXPECT_THROW(options_from_bytes(bytes.substr(0, bytes.size() - 1)), std::invalid_argument);
}
