/*
 * classify.h - the spectral-spatial classification workflow: optional
 * denoising and morphological profile of the cube, a pixel-wise SVM,
 * watershed segmentation, majority vote per region and smoothing, each
 * plug-in stage called the way the application calls it, with the accuracy
 * of every map on the labelled pixels not used for training.
 */
#ifndef QUINDOR_WORKFLOW_CLASSIFY_H
#define QUINDOR_WORKFLOW_CLASSIFY_H

#include <string>
#include <vector>

#include "plugin_registry.h"
#include "svm_classifier.h"
#include "training_split.h"

namespace quindor {

// The workflow's steps in their order, each with the plug-in it runs (none
// for the two SVM steps).  classify and demo both read it.
struct WorkflowStep {
  const char *name;
  const char *plugin;
};
inline constexpr WorkflowStep kWorkflowSteps[] = {
    {"baseline", nullptr},      {"denoise", "denoising"}, {"profile", "pcaprofile"},
    {"svm", nullptr},           {"watershed", "watershed"}, {"vote", "shedvote"},
    {"smooth", "smoothing"}};
// The plug-in `step` runs: nullptr for the SVM steps and for unknown names.
const char *plugin_of_step(const std::string &step);
// Every step name, in order.
std::vector<std::string> all_workflow_steps();

struct ClassifyOptions {
  std::string cube, ground_truth, out = "classify-output";
  // "baseline" is the pixel-wise SVM on the cube as loaded, for comparison;
  // the others are the chain.
  std::vector<std::string> steps = all_workflow_steps();
  std::vector<std::string> denoise, profile, smooth;  // parameter texts, in field order
  double denoise_factor = 1.0;  // threshold = factor x the noise estimate, unless given
  TrainingAmount train;
  std::string train_text = "5%";  // as given, for the record
  std::string train_map;          // a published split: its labelled pixels train
  uint64_t seed = 1;
  SvmSettings svm;
  // What the watershed segments: "input" (the cube as loaded), "cube" (after
  // denoising) or "features" (after the profile too).
  std::string watershed_on = "input";
  // Pictures are enlarged by this whole factor; 0: enough for 512 pixels on the long side.
  size_t picture_scale = 0;
  // The file format of the maps: qdr, mat, or tif / img, which carry the
  // cube's georeferencing and a colour table.
  std::string map_format = "qdr";
  // A caller that holds the scene in memory (the Python module) sets these;
  // they are used instead of reading `cube` and `ground_truth`, which then
  // only name the scene in the reports.  The records stay the caller's.
  image_struct *cube_image = nullptr, *ground_truth_image = nullptr;
};

// Throws UsageError (or HelpRequested) for settings that cannot run; the
// settings that depend on the scene are checked once it is loaded.
ClassifyOptions parse_classify_options(const std::vector<std::string> &args);
// Runs the workflow and writes its pictures, maps and accuracy files.
void run_classification(const PluginRegistry &registry, const ClassifyOptions &options);

}  // namespace quindor

#endif
