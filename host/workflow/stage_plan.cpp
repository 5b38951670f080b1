/*
 * stage_plan.cpp - which stages a run has and which cube each one gets.
 *
 * The working image goes from the cube as loaded to the denoised cube to
 * the feature cube as the stages go; a stage that wants the cube the
 * working image holds gets it lent, the watershed may want an earlier one:
 * the denoised cube is copied when the denoising leaves it (it cannot be
 * had again without denoising again), the cube as loaded is read again.
 */
#include "host/workflow/stage_plan.h"

#include <algorithm>

#include "denoising/denoising_fields.h"
#include "host/options.h"

namespace quindor {

namespace {

const WorkflowStep &step_entry(Step step) { return kWorkflowSteps[int(step)]; }

}  // namespace

const char *stage_cube_name(StageCube cube) {
  switch (cube) {
    case StageCube::kLoaded: return "loaded";
    case StageCube::kDenoised: return "denoised";
    case StageCube::kFeatures: return "features";
    case StageCube::kNone: break;
  }
  return "none";
}

const PlannedStage *planned(const std::vector<PlannedStage> &plan, Step step) {
  for (const PlannedStage &s : plan)
    if (s.step == step) return &s;
  return nullptr;
}

std::vector<PlannedStage> plan_stages(const ClassifyOptions &o) {
  auto wanted = [&o](Step step) {
    return std::find(o.steps.begin(), o.steps.end(), step_entry(step).name) != o.steps.end();
  };
  const bool denoise = wanted(Step::kDenoise), profile = wanted(Step::kProfile),
             svm = wanted(Step::kSvm), watershed = wanted(Step::kWatershed),
             vote = wanted(Step::kVote), smooth = wanted(Step::kSmooth);
  if ((vote || smooth) && !svm) throw UsageError("the vote and smooth steps need the svm step");
  if (vote && !watershed) throw UsageError("the vote step needs the watershed step");

  // What the working image holds after each cube-making stage.
  const StageCube denoised = denoise ? StageCube::kDenoised : StageCube::kLoaded;
  const StageCube features = profile ? StageCube::kFeatures : denoised;
  StageCube segmented = StageCube::kLoaded;
  if (o.watershed_on == "cube") segmented = denoised;
  if (o.watershed_on == "features") segmented = features;

  std::vector<PlannedStage> plan;
  StageCube working = StageCube::kLoaded;
  for (int i = 0; i <= int(Step::kSmooth); ++i) {
    const Step step = Step(i);
    if (!wanted(step)) continue;
    const WorkflowStep &entry = step_entry(step);
    PlannedStage s;
    s.step = step;
    s.step_name = entry.name;
    s.name = entry.record;
    s.plugin = entry.plugin;
    StageCube leaves = working;
    switch (step) {
      case Step::kBaseline:
        s.input = StageCube::kLoaded;
        s.classifier = s.class_map = true;
        break;
      case Step::kDenoise:
        s.input = StageCube::kLoaded;
        // The stage count is always sent (the plug-in's default unless
        // given); a threshold only when given, else it comes from the noise.
        s.fields = o.denoise;
        if (s.fields.empty()) s.fields.push_back(denoising::kStagesField.default_text);
        // The watershed wants the denoised cube after the profile has
        // replaced it.
        s.keeps_output = watershed && segmented == StageCube::kDenoised && profile;
        leaves = StageCube::kDenoised;
        break;
      case Step::kProfile:
        s.input = denoised;
        s.fields = o.profile;
        leaves = StageCube::kFeatures;
        break;
      case Step::kSvm:
        s.input = features;
        s.classifier = s.class_map = true;
        break;
      case Step::kWatershed:
        s.input = segmented;
        s.segmentation = true;
        break;
      case Step::kVote:
        s.class_map = true;
        break;
      case Step::kSmooth:
        s.fields = o.smooth;
        s.class_map = true;
        break;
    }
    if (s.input != StageCube::kNone) {
      if (s.input == working)
        s.source = CubeSource::kWorking;
      else
        s.source = s.input == StageCube::kLoaded ? CubeSource::kReloaded : CubeSource::kKept;
      // Only the watershed can want another cube than the working image,
      // and no stage after it reads the working image's samples (the vote
      // and the smoothing work on maps): they are given back before it.
      s.releases_working = s.source != CubeSource::kWorking;
    }
    working = leaves;
    plan.push_back(std::move(s));
  }
  return plan;
}

}  // namespace quindor
