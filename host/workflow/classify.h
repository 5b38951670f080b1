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
#include <functional>
#include <string>
#include <vector>

#include "host/workflow/accuracy.h"
#include "host/workflow/classify_options.h"
#include "host/workflow/cube_preparation.h"
#include "host/workflow/denoise_units.h"
#include "host/image_files.h"
#include "host/workflow/label_set.h"
#include "host/workflow/pictures.h"
#include "host/plugin_registry.h"
#include "host/workflow/run_report.h"
#include "host/workflow/stage_plan.h"
#include "host/workflow/svm_classifier.h"
#include "host/workflow/training_split.h"

namespace quindor {

// What a run leaves besides its files: every stage's record (its time,
// accuracy and confusion, the classifier's figures), every class map in the
// original labels by stage name, the segmentation as the watershed wrote it
// (root positions), and the text of accuracy.json (the parameters and
// figures, which the files hold too).
struct ClassificationResult {
  std::vector<StageRecord> stages;
  std::vector<std::pair<std::string, LabelMap>> maps;
  LabelMap segmentation;  // no data: no watershed stage
  std::string parameters_json, accuracy_json;
  std::vector<size_t> train_pixels;  // the (first draw's) training pixels, in increasing order
  std::string model;  // with options.fit_model: the model file's bytes (chain_model.h)
};

// A cube the caller made for this run alone (the Python module's copy of
// its array): the run works in it rather than in a copy of its own, and
// `again` gives the cube as loaded once more when a later stage wants it.
// options.cube_image then only marks the cube as one held in memory.
struct OwnCube {
  Image cube;
  std::function<Image()> again;
};

// Runs the workflow; with options.files, writes its pictures, maps and
// accuracy files into options.out as well.
ClassificationResult run_classification(const PluginRegistry &registry,
                                        const ClassifyOptions &options, OwnCube own = {});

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
// --train or --train-map; checks what run_classification checks.  The
// no-data pixels of `prepared` are left out of both maps.
RunLabels label_run(const PluginRegistry &registry, const ClassifyOptions &options,
                    LabelMap truth, const CubePreparation *prepared = nullptr);
// The labels of a run that applies `model` (quindor predict): its classes,
// no training pixel, and every labelled pixel of `truth`, when it has data,
// a test pixel; a label the model has no class for is refused (`name`
// names the ground truth).
RunLabels predicted_labels(const ChainModel &model, const std::string &name, LabelMap truth,
                           size_t width, size_t height,
                           const CubePreparation *prepared = nullptr);
// Refuses settings that do not suit a scene of this size (the plug-ins'
// fields, the picture scale) and, for a run that writes files, outputs over
// inputs; throws UsageError.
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
// A run whose stages were computed elsewhere (quindor.dask, block by
// block), as the results writer takes it: the stages in the plan's order,
// what the denoising used, the segmentation and its gradient (empty when
// there is none), and what the files take from the cube and the ground
// truth besides their samples, each optional: a record without samples
// holding the cube's georeferencing, the ground truth's record (its class
// names) and the planes of the cube's false-colour bands.
struct ComputedRun {
  std::vector<ComputedStage> stages;
  bool denoised = false;
  ComputedDenoise denoise;
  LabelMap segmentation;
  std::vector<uint8_t> gradient;
  Image cube_metadata, truth_image;
  std::array<std::vector<double>, 3> false_colour_planes;
  FalseColourChoice false_colour_choice;  // their bands, and the wavelengths that chose them
  // What was done to the cube before the stages (quindor.dask drops bad
  // bands and refuses no-data pixels).
  CubePreparation preparation;
  // Where the stages ran, as a JSON value: recorded in `parameters`.
  std::string executor_json;
};
// What run_classification does after its stages, for stages computed
// elsewhere: every class map's accuracy, the pictures and files (with
// options.files) and the report.  `truth` is the ground truth as given.
ClassificationResult write_classification_results(const PluginRegistry &registry,
                                                  const ClassifyOptions &options, LabelMap truth,
                                                  const ComputedRun &computed);

}  // namespace quindor

#endif
