/*
 * classify.h - the spectral-spatial classification workflow: optional
 * denoising and morphological profile of the cube, a pixel-wise SVM,
 * watershed segmentation, majority vote per region and smoothing, each
 * plug-in stage called the way the application calls it, with the accuracy
 * of every map on the labelled pixels not used for training.
 */
#ifndef QUINDOR_WORKFLOW_CLASSIFY_H
#define QUINDOR_WORKFLOW_CLASSIFY_H

#include <array>
#include <string>
#include <vector>

#include "denoise_units.h"
#include "image_files.h"
#include "label_set.h"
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
  // A Dask scheduler's address, or local:N for N local worker processes:
  // the chain runs through the quindor.dask Python module there.
  std::string dask;
};

// Throws UsageError (or HelpRequested) for settings that cannot run; the
// settings that depend on the scene are checked once it is loaded.
ClassifyOptions parse_classify_options(const std::vector<std::string> &args);
// Runs the workflow and writes its pictures, maps and accuracy files.
void run_classification(const PluginRegistry &registry, const ClassifyOptions &options);

// The labels of a run: the classes present (in the training map too)
// numbered 1..K, the training and test pixels, and the ground truth in those
// numbers (with a training map, every labelled pixel the run uses).
struct RunLabels {
  LabelSet labels;
  TrainingSplit split;
  LabelMap truth;
  LabelMap test_truth;  // with a training map: the ground truth as given, in dense numbers
};
// From the ground truth as given (its original labels) and the options'
// --train or --train-map; checks what run_classification checks.
RunLabels label_run(const PluginRegistry &registry, const ClassifyOptions &options,
                    LabelMap truth);
// Refuses settings that do not suit a scene of this size (the plug-ins'
// fields, the picture scale) and outputs over inputs; throws UsageError.
void check_run(const ClassifyOptions &options, size_t width, size_t height, size_t bands);
// The refusal of a cube with NaN or infinite samples, named by `cube`.
std::string non_finite_text(const std::string &cube, const NonFinite &found, size_t width);

// A stage computed elsewhere (quindor.dask, block by block): its time,
// the classifier's figures for the classifier stages and, for the
// classifier, vote and smoothing stages, its class map in dense numbers.
struct ComputedStage {
  std::string name;
  double seconds = 0;
  bool has_svm = false;
  SvmReport svm;
  LabelMap map;  // no data: the stage leaves no class map
};
// What the denoising stage computed elsewhere used.
struct ComputedDenoise {
  std::vector<std::string> values;  // the fields given to the plug-in (threshold as handed over)
  DenoiseScaling scaling;
  double noise_estimate = 0;
  bool estimated = false;
};
// What the results take from the cube and the ground truth besides their
// samples, each of them optional: a record without samples holding the
// cube's georeferencing, the ground truth's record (its class names), and
// the planes of the cube's false-colour bands (false_colour_bands).
struct ResultSources {
  image_struct *cube_metadata = nullptr;
  image_struct *truth_image = nullptr;
  std::array<const double *, 3> false_colour_planes{};
  std::array<size_t, 3> false_colour_bands{};
};
// What run_classification writes after its stages, for stages computed
// elsewhere: the false-colour picture, every class map's picture, file and
// accuracy, the segmentation and its gradient picture (either may be
// null), and the accuracy table, report and files.  `truth` is the ground
// truth as given.
void write_classification_results(const PluginRegistry &registry, const ClassifyOptions &options,
                                  LabelMap truth, const std::vector<ComputedStage> &stages,
                                  const ComputedDenoise *denoise, const LabelMap *segmentation,
                                  const uint8_t *gradient, const ResultSources &sources = {});

}  // namespace quindor

#endif
