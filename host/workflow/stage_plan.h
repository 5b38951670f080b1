/*
 * stage_plan.h - the stages of a classification run, worked out once from
 * its options: their order, names and plug-ins, the cube each one works
 * on, the fields it is given, and what the runner keeps or gives back
 * around it.  The single-process runner walks this list, and the Dask
 * runner walks the same list (through the _blocks extension), so the two
 * cannot come to differ on which stage runs, under what name or on which
 * cube.  The report's stage count and the outputs' names come from it too.
 */
#ifndef QUINDOR_WORKFLOW_STAGE_PLAN_H
#define QUINDOR_WORKFLOW_STAGE_PLAN_H

#include <string>
#include <vector>

#include "host/workflow/classify_options.h"

namespace quindor {

enum class Step { kBaseline, kDenoise, kProfile, kSvm, kWatershed, kVote, kSmooth };

// The cube a stage works on: as loaded, after denoising, or the feature
// cube after the profile; kNone for the stages that work on maps only.
// Each is what the run holds at that point: without a denoising stage the
// "denoised" cube is the cube as loaded, and so on.
enum class StageCube { kNone, kLoaded, kDenoised, kFeatures };

// Where the runner takes a stage's cube from: the working image (which the
// stages before have made), a copy kept since the stage that made it, or
// the cube as loaded read again (keeping it through the other stages would
// hold a second cube all along).
enum class CubeSource { kNone, kWorking, kKept, kReloaded };

struct PlannedStage {
  Step step = Step::kBaseline;
  const char *step_name = nullptr;  // as --steps takes it
  const char *name = nullptr;       // the record's: console lines, accuracy.json, its map's files
  const char *plugin = nullptr;     // nullptr: the host's classifier
  StageCube input = StageCube::kNone;
  CubeSource source = CubeSource::kNone;
  // The texts given for the plug-in's fields, in field order (the plug-in's
  // defaults fill the others); the denoising always has its stage count,
  // and its threshold is worked out when the stage runs unless given.
  std::vector<std::string> fields;
  bool classifier = false;    // trains and applies the SVM
  bool class_map = false;     // leaves a class map, measured and written
  bool segmentation = false;  // leaves the segmentation
  // A copy of the cube this stage leaves is kept for a later stage.
  bool keeps_output = false;
  // The working image's samples are given back before this stage: no later
  // stage reads them (only its size).
  bool releases_working = false;
};

// The stages `o` asks for, in order.  Throws UsageError for steps that
// need a step that is not there (the vote and smoothing need the
// classifier, the vote the watershed).
std::vector<PlannedStage> plan_stages(const ClassifyOptions &o);

// "loaded", "denoised", "features" (or "none").
const char *stage_cube_name(StageCube cube);

// The planned stage of `step`, or nullptr.
const PlannedStage *planned(const std::vector<PlannedStage> &plan, Step step);

}  // namespace quindor

#endif
