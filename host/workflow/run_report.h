/*
 * run_report.h - the record of one classification run beyond its
 * accuracy table: JSON and CSV texts, numbers printed the same in every
 * locale, the confusion matrices, and report.html, one self-contained page
 * (pictures embedded as data: URIs, no network resource) with the tables
 * and the parameters, to open in a browser or attach to notes.
 */
#ifndef QUINDOR_WORKFLOW_RUN_REPORT_H
#define QUINDOR_WORKFLOW_RUN_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "accuracy.h"
#include "svm_classifier.h"
#include "training_split.h"

namespace quindor {

struct StageRecord {
  std::string name;
  double seconds = 0;
  bool has_map = false;
  Accuracy accuracy;  // the first (or only) training draw's
  // With --repeat N > 1: every draw's figures, seeds --seed upwards (the
  // first is `accuracy`); empty otherwise.
  std::vector<Accuracy> draws;
  bool has_svm = false;  // a classifier stage: the pair it used
  SvmReport svm;
};

// A picture of the report; one with no path is left out, and `note` says why.
struct Picture {
  std::string title, path;
  std::string note = "";
};

// Six decimals with a '.', or null when not finite; a JSON string.
std::string json_number(double value);
std::string json_string(const std::string &text);
// 100 x share with two decimals, or "-" when not finite.
std::string percent_text(double share);
// A figure over draws as "97.64 ± 0.41": a share in percent with two
// decimals, else (kappa) with four.
std::string spread_text(const Spread &spread, bool percent);

// The labels of a run's confusion matrices: every class with a labelled
// pixel (training or test).  Rows are these reference classes; columns the
// same predicted classes and a last one, 0, for pixels given no class (or
// a label outside 1..classes).
std::vector<uint32_t> confusion_labels(const TrainingSplit &split);
std::vector<std::vector<size_t>> confusion_rows(const Accuracy &accuracy,
                                                const std::vector<uint32_t> &labels);
std::string confusion_json(const Accuracy &accuracy, const std::vector<uint32_t> &labels);
// With a header of `names[label]`, the labels as the ground truth has them.
std::string confusion_csv(const Accuracy &accuracy, const std::vector<uint32_t> &labels,
                          const std::vector<uint32_t> &names);

struct ReportPage {
  std::string title;
  std::string parameters_json;
  const std::vector<StageRecord> *stages = nullptr;
  const TrainingSplit *split = nullptr;
  std::vector<Picture> pictures;  // PNG files, read and embedded
  std::vector<uint32_t> label_names;  // the label shown for each class number
};
std::string report_html(const ReportPage &page);

}  // namespace quindor

#endif
