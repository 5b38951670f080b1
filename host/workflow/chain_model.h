/*
 * chain_model.h - what a classification run fitted, kept so that the same
 * chain can be applied to another scene of the same sensor (`quindor
 * predict`, quindor.predict): the denoising threshold in the cube's units,
 * the profile's shifts, band means and principal axes, the classifiers with
 * their standardisation, the settings of the other stages, the classes and
 * the bands the cube must have.
 *
 * The model file is one file:
 *
 *   QUINDOR MODEL 1\n
 *   NAME TYPE COUNT\n        one line per array, in the order of the data
 *   ...
 *   end\n
 *   the arrays' values, one after another, little-endian, nothing between
 *   the CRC-32 (zlib's) of every byte before it, 4 bytes little-endian
 *
 * TYPE is text (bytes; a list of texts is joined by line breaks), f64, f32,
 * i32, u32 or u64, and COUNT the number of values.  Doubles and floats are
 * their IEEE bits, so every value reads back exactly.  Each stage's arrays
 * are named after it (denoise_threshold, profile_axes, svm_rho, ...; the
 * header lists them all, in plain text).  A model file comes from
 * outside: every size, index and value is checked before it is used, and a
 * file that fails a check is refused with a message.
 */
#ifndef QUINDOR_WORKFLOW_CHAIN_MODEL_H
#define QUINDOR_WORKFLOW_CHAIN_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/workflow/classify_options.h"
#include "host/image_files.h"
#include "pcaprofile/fitted_profile.h"
#include "host/workflow/svm_classifier.h"

namespace quindor {

struct ChainModel {
  std::vector<std::string> steps;
  std::string watershed_on = "input";
  std::vector<std::string> denoise_fields;  // as given to classify (the stage count)
  double denoise_threshold = 0;             // in the cube's units
  std::vector<std::string> profile_fields, smooth_fields;
  pcaprofile::ProfileFit profile;
  TrainedSvm baseline, svm;
  std::vector<uint32_t> classes;  // the original label of each class 1..K, increasing
  uint64_t bands = 0;
  std::vector<double> wavelengths;  // empty: the cube had none

  bool has(const char *step) const;
};

// The file's bytes, and a model from them; `source` names the file in messages.
std::string chain_model_bytes(const ChainModel &model);
ChainModel chain_model_from_bytes(const std::string &bytes, const std::string &source);
ChainModel load_chain_model(const std::string &path);
void save_chain_model_bytes(const std::string &path, const std::string &bytes);

// The options that run `model`'s stages (with the words' --out, --gt,
// --map-format and --picture-scale), for the runner.
ClassifyOptions options_for_model(const ChainModel &model, ClassifyOptions words);

// `quindor predict CUBE --model M [options]`; throws UsageError.
ClassifyOptions parse_predict_options(const std::vector<std::string> &args);

// Refuses a cube that is not of the model's sensor: its band count, and
// its wavelengths where both have them.
void check_model_bands(const ChainModel &model, const std::string &cube, image_struct *image);
// Why `cube`, of `bands` bands, is not of the model's band count, or "".
std::string model_band_count_text(const ChainModel &model, const std::string &cube,
                                  size_t bands);

// Fits the profile step on the cube `image` as the pcaprofile plug-in
// would with `fields` (every field's text): its shift, means, axes and
// plane shifts.  Throws std::runtime_error.
pcaprofile::ProfileFit fit_profile_step(image_struct *image, const std::vector<std::string> &fields);
// The plug-in's result made with `fit` from the image, in a record of its own
// that carries the image's metadata.
Image apply_profile_step(image_struct *image, const pcaprofile::ProfileFit &fit);

// Every pixel of the image's bands classified by `svm`.
void predict_image(const TrainedSvm &svm, image_struct *image, uint32_t *classification);

}  // namespace quindor

#endif
