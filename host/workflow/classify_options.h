/*
 * classify_options.h - the settings of one classification run, read once
 * from the command's words and handed as they are to every part of the run:
 * the single-process runner, the training split, the classifier and the
 * results writer, and (as bytes) the Python module and the Dask workers, so
 * no part reads the words again or fills in defaults of its own.
 */
#ifndef QUINDOR_WORKFLOW_CLASSIFY_OPTIONS_H
#define QUINDOR_WORKFLOW_CLASSIFY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/workflow/class_names.h"
#include "cubedata.h"
#include "host/options.h"
#include "host/workflow/svm_classifier.h"
#include "host/workflow/training_split.h"

namespace quindor {

struct ChainModel;

// The workflow's steps in their order: the name --steps takes, the plug-in
// it runs (none for the two classifier steps) and the name of its record
// (its console lines, its entry in accuracy.json, its map's files).
struct WorkflowStep {
  const char *name;
  const char *plugin;
  const char *record;
};
inline constexpr WorkflowStep kWorkflowSteps[] = {
    {"baseline", nullptr, "baseline"},        {"denoise", "denoising", "denoising"},
    {"profile", "pcaprofile", "pcaprofile"},  {"svm", nullptr, "svm"},
    {"watershed", "watershed", "watershed"},  {"vote", "shedvote", "shedvote"},
    {"smooth", "smoothing", "smoothing"}};
// The plug-in `step` runs: nullptr for the SVM steps and for unknown names.
const char *plugin_of_step(const std::string &step);
// Every step name, in order.
std::vector<std::string> all_workflow_steps();

// Where a run's no-data value comes from: the cube file's (an ENVI data
// ignore value, a GeoTIFF band's nodata), --nodata VALUE, or none at all.
enum class NoDataChoice : uint8_t { kFile = 0, kGiven = 1, kNone = 2 };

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
  // Training draws: seeds seed .. seed + repeat - 1, each through the
  // classifier, vote and smoothing stages; the first is the run's maps.
  size_t repeat = 1;
  SvmSettings svm;
  // What the watershed segments: "input" (the cube as loaded), "cube" (after
  // denoising) or "features" (after the profile too).
  std::string watershed_on = "input";
  // Pictures are enlarged by this whole factor; 0: enough for 512 pixels on the long side.
  size_t picture_scale = 0;
  // The file format of the maps: qdr, mat, or tif / img, which carry the
  // cube's georeferencing and a colour table.
  std::string map_format = "qdr";
  // Bands the cube's bad-band list marks are dropped before any stage unless kept.
  bool keep_bad_bands = false;
  // A pixel with any sample at the no-data value is neither trained on nor
  // tested, and 0 in every class map.
  NoDataChoice nodata = NoDataChoice::kFile;
  double nodata_value = 0;  // with kGiven; NaN matches NaN samples
  // A Dask scheduler's address, or local:N for N local worker processes:
  // the chain runs through the quindor.dask Python module there.
  std::string dask;
  // --class-names FILE, read when the options are: the classes' names by
  // label, used instead of any the ground truth's file carries.
  std::string class_names_file;
  ClassNames class_names;
  // false: the run writes nothing (no `out` folder); its results are only
  // what run_classification returns.
  bool files = true;
  // A caller that holds the scene in memory (the Python module) sets these;
  // they are used instead of reading `cube`, `ground_truth` and `train_map`,
  // which then only name them in the reports.  The records stay the
  // caller's and do not travel with the options' bytes.
  image_struct *cube_image = nullptr, *ground_truth_image = nullptr, *train_map_image = nullptr;
  // --save-model: the file the fitted chain is written to.  fit_model: the
  // run keeps what it fitted (the result's model) even without a file.
  std::string save_model;
  bool fit_model = false;
  // `quindor predict`: the model file (for the reports) and the model the
  // run applies instead of fitting (the caller's; not carried as bytes).
  // The ground truth is then optional and wholly test pixels.
  std::string model;
  const ChainModel *fitted = nullptr;

  // Whether the run has a ground truth: always when it fits, and a model
  // applied has one only when it is given (as a file or a record).
  bool has_ground_truth() const { return !fitted || !ground_truth.empty() || ground_truth_image; }
};

// Throws UsageError (or HelpRequested) for settings that cannot run,
// the steps' dependencies included; the settings that depend on the scene
// are checked once it is loaded.
ClassifyOptions parse_classify_options(const std::vector<std::string> &args);
// The options classify and predict share, --picture-scale, --dask and
// --map-format, read into `o` (which must outlive them) by the same rules
// for both commands; the helps say what each command's format and Dask
// run are.
std::vector<Option> output_options(ClassifyOptions &o, const char *map_help,
                                   const char *dask_help);

// The options as bytes and back, every setting exactly (numbers by their
// bits); the records held in memory are not carried.
std::string options_bytes(const ClassifyOptions &o);
ClassifyOptions options_from_bytes(const std::string &bytes);

// Every value of --denoise, --profile and --smooth within what its plug-in
// takes; the limits that come from the scene (0: not known yet) only once
// it is known.  Throws UsageError.
void check_field_values(const ClassifyOptions &o, size_t width, size_t height, size_t bands);
// The files of the map `stem` in --map-format `format`: the map and what
// its format writes beside it (an ENVI header, the side file in which GDAL
// keeps a GeoTIFF's class names).
std::vector<std::string> map_files(const std::string &stem, const std::string &format);
// No file the run writes may be one of its inputs (by name, symbolic link
// or hard link); throws UsageError.
void refuse_outputs_over_inputs(const ClassifyOptions &o);

}  // namespace quindor

#endif
