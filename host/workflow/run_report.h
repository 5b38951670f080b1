/*
 * run_report.h - the record of one classification run beyond its
 * accuracy table: JSON and CSV texts, numbers printed the same in every
 * locale, the confusion matrices, the charts (inline SVG, from values
 * alone) and report.html, one self-contained page (pictures embedded as
 * data: URIs, no network resource): the maps first, beside the ground truth
 * and the false colour, then the charts, then the tables and the
 * parameters, to open in a browser or attach to notes.
 */
#ifndef QUINDOR_WORKFLOW_RUN_REPORT_H
#define QUINDOR_WORKFLOW_RUN_REPORT_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host/workflow/accuracy.h"
#include "host/workflow/class_names.h"
#include "host/workflow/svm_classifier.h"
#include "host/workflow/training_split.h"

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
// `kind` orders the report's pictures: the scene, the ground truth, the
// class maps (in stage order), then the rest.
enum class PictureKind { kScene, kTruth, kClassMap, kOther };
struct Picture {
  std::string title, path;
  std::string note = "";
  PictureKind kind = PictureKind::kOther;
};

// McNemar's test between two consecutive stages with class maps.
struct StageComparison {
  std::string first, second;
  McNemar test;
};

// Six decimals with a '.', or null when not finite; a JSON string.
std::string json_number(double value);
std::string json_string(const std::string &text);
// 100 x share with two decimals, or "-" when not finite.
std::string percent_text(double share);
// A p-value: four decimals, or two significant digits in scientific form below 0.001.
std::string p_value_text(double p);
// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string &text);
// A figure over draws as "97.64 ± 0.41": a share in percent with two
// decimals, else (kappa) with four.
std::string spread_text(const Spread &spread, bool percent);

// The per-class figures the tables show, in their order: producer's
// accuracy, user's accuracy and F1, each with its spread over draws.
struct ClassFigure {
  std::vector<double> Accuracy::*figures;
  std::vector<Spread> AccuracySpread::*spread;
};
inline constexpr ClassFigure kClassFigures[] = {
    {&Accuracy::per_class, &AccuracySpread::per_class},
    {&Accuracy::users, &AccuracySpread::users},
    {&Accuracy::f1, &AccuracySpread::f1}};
// Class c's figure of a stage as a table shows it: in percent, or "mean ±
// sd" when the stage has draws (`spread` is their spread); "-" past the
// figures.
std::string class_figure_text(const StageRecord &record, const AccuracySpread &spread,
                              const ClassFigure &figure, uint32_t c);

// The labels of a run's confusion matrices: every class with a labelled
// pixel (training or test).  Rows are these reference classes; columns the
// same predicted classes and a last one, 0, for pixels given no class (or
// a label outside 1..classes).
std::vector<uint32_t> confusion_labels(const TrainingSplit &split);
std::vector<std::vector<size_t>> confusion_rows(const Accuracy &accuracy,
                                                const std::vector<uint32_t> &labels);
std::string confusion_json(const Accuracy &accuracy, const std::vector<uint32_t> &labels);
// With a header of `originals[label]`, the labels as the ground truth has
// them; with class names, a column `name` after the reference label.
std::string confusion_csv(const Accuracy &accuracy, const std::vector<uint32_t> &labels,
                          const std::vector<uint32_t> &originals, const ClassNames &names = {});

// A chart's value: a mean and, where there are several draws, their
// standard deviation (NaN: none, no error bar).  A NaN mean is no point.
struct ChartValue {
  double mean = NAN, sd = NAN;
};
// One series: its name and a value for every category of the chart.
struct ChartSeries {
  std::string name;
  std::vector<ChartValue> values;
};
// Points over categories, a colour per series, each with its error bar;
// `join` draws a line through a series' points, `zoom` starts the value
// axis at a round value below the lowest point instead of 0.  Values are
// shares (the axis ends at 1).
struct DotChart {
  std::string id, title;
  std::vector<std::string> categories;
  std::vector<ChartSeries> series;
  bool join = false, zoom = false;
};
// The chart as an <svg> element: values in, SVG text out.
std::string svg_dot_chart(const DotChart &chart);
// OA, AA and kappa of every stage with a class map, and every class's F1 by
// stage (categories: the classes, by label and name).
DotChart accuracy_chart(const std::vector<StageRecord> &stages);
DotChart f1_chart(const std::vector<StageRecord> &stages, const std::vector<uint32_t> &labels,
                  const std::vector<uint32_t> &originals, const ClassNames &names);

struct ReportPage {
  std::string title;
  std::string parameters_json;
  const std::vector<StageRecord> *stages = nullptr;
  const TrainingSplit *split = nullptr;
  std::vector<Picture> pictures;  // PNG files, read and embedded
  std::vector<uint32_t> label_names;  // the label shown for each class number
  ClassNames class_names;              // by original label; may be empty
  std::vector<StageComparison> comparisons;
  // The scene's size in pixels and the pictures' enlargement: the page
  // shows every map at one whole-factor size, its legend cut off, beside
  // one legend for all.
  size_t scene_width = 0, scene_height = 0, picture_scale = 1;
};
std::string report_html(const ReportPage &page);

}  // namespace quindor

#endif
