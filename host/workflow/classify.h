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

struct ClassifyOptions {
  std::string cube, ground_truth, out = "classify-output";
  std::vector<std::string> steps = {"denoise", "profile", "svm", "watershed", "vote", "smooth"};
  std::vector<std::string> denoise, profile, smooth;  // parameter texts, in field order
  TrainingAmount train;
  uint64_t seed = 1;
  SvmSettings svm;
  std::string watershed_on = "cube";  // "cube" (after denoising) or "features"
};

ClassifyOptions parse_classify_options(const std::vector<std::string> &args);
// Runs the workflow and writes its pictures, maps and accuracy files.
void run_classification(const PluginRegistry &registry, const ClassifyOptions &options);

}  // namespace quindor

#endif
