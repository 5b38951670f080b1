/*
 * classify_results.cpp - the report and the files of a classification run:
 * the console tables (McNemar's test between consecutive class maps
 * among them), accuracy.csv, accuracy.json (its `parameters` from
 * the run's stage plan), the confusion tables, report.html, and the maps
 * and pictures (RunWriter, on its writer thread).  A run without files
 * (options.files false) builds accuracy.json's text alone, for the caller.
 */
#include "host/workflow/classify_results.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "host/workflow/accuracy.h"
#include "atomic_file.h"
#include "host/workflow/cube_preparation.h"
#include "host/inspection_check.h"
#include "host/interrupt.h"
#include "host/mat_variables.h"
#include "host/workflow/number_text.h"
#include "host/options.h"
#include "host/plugin_fields.h"

namespace quindor {

// Turns what a classification run computed into its console tables, its files and the
// ClassificationResult handed back. write_classification_results replays the computed stages
// through a RunWriter, which queues maps and pictures as jobs, and measures each stage that has a
// map against the ground truth when there is one. finish_run then drains the queues, has report
// print and write the figures, and closes the manifest, in that order. Inside, classes are dense
// numbers 1 to N; what is shown or saved carries the original labels, so every map must be
// converted exactly once on its way out.
void make_directory(const std::string &path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

// Gives one text per parameter the plug-in declares, in its order. A value missing at the end is
// filled with the parameter's default and surplus values are dropped: with three parameters and
// one value given, the result is that value and the defaults of the second and third. No plug-in
// gives an empty list.
std::vector<std::string> sent_fields(const ProcessingPlugin *plugin,
                                     const std::vector<std::string> &values) {
  std::vector<std::string> fields;
  if (plugin == nullptr) return fields;
  const std::vector<ParameterInfo> info = plugin->parameters();
  for (size_t i = 0; i < info.size(); ++i)
    fields.push_back(i < values.size() ? values[i] : info[i].default_text);
  return fields;
}

namespace {

// The items in order, `separator` between them.
std::string joined(const std::vector<std::string> &items, const std::string &separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

void write_text_file(const std::string &path, const std::string &text) {
  if (!AtomicFile::write_whole(path, text)) throw std::runtime_error("cannot write " + path);
}

// The characters `text` shows (a UTF-8 sequence counts as one).
size_t shown_width(const std::string &text) {
  size_t shown = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so only the first byte
  // of each character counts: the two bytes C2 B1 of '±' give 1. Combining marks still count as
  // characters of their own.
  for (unsigned char c : text) shown += (c & 0xc0) != 0x80;
  return shown;
}

// Text followed by blanks up to `width` characters.
std::string padded(const std::string &text, size_t width) {
  const size_t shown = shown_width(text);
  // The test comes before the subtraction because both numbers are unsigned: text wider than the
  // column would wrap round to an enormous count of blanks. Such text is returned whole, never
  // cut.
  return text + std::string(shown < width ? width - shown : 0, ' ');
}

// McNemar's test between every two consecutive stages with class maps, on
// the test pixels, from the maps in their original labels.
std::vector<StageComparison> compare_stages(const std::vector<StageRecord> &records,
                                            const std::vector<std::pair<std::string, LabelMap>> &maps,
                                            const RunLabels &run) {
  // The truth is copied before it is converted, since the run's own stays in dense numbers for the
  // accuracy figures. The maps passed in already hold original labels, and the test compares label
  // with label, so both sides must use the same numbering.
  std::vector<uint32_t> truth(run.truth.data, run.truth.data + run.truth.size());
  run.labels.to_original(truth.data(), truth.size());
  std::vector<StageComparison> comparisons;
  const LabelMap *previous = nullptr;
  std::string previous_name;
  for (const StageRecord &r : records) {
    // A stage without a class map leaves `previous` as it is, so the maps on either side of it are
    // compared as neighbours. In a run without ground truth has_map is false for all records,
    // which gives no comparisons at all.
    if (!r.has_map) continue;
    const LabelMap *map = nullptr;
    for (const auto &[name, labels] : maps)
      if (name == r.name) map = &labels;
    if (map == nullptr) continue;
    if (previous)
      comparisons.push_back({previous_name, r.name,
                             mcnemar_test(truth.data(), previous->data, map->data, run.split.test)});
    previous = map;
    previous_name = r.name;
  }
  return comparisons;
}

// A class's figure in each draw, or its spread, keyed by its label.
template <typename Figure>
std::string per_class_json(const LabelSet &labels, Figure figure) {
  // `figure` is called with the dense number and must return finished JSON, while the key is the
  // original label: if dense class 2 stands for label 5, the entry is "5" followed by figure(2).
  // The loop starts at 1 because 0 is the unlabelled pixels, not a class.
  std::vector<std::string> entries;
  for (uint32_t c = 1; c <= labels.classes(); ++c)
    entries.push_back("\"" + std::to_string(labels.original(c)) + "\": " + figure(c));
  return "{" + joined(entries, ", ") + "}";
}

std::string spread_json(const Spread &s) {
  return "{\"mean\": " + json_number(s.mean) + ", \"sd\": " + json_number(s.sd) + "}";
}

// A stage's repeated draws: every draw's figures (seeds from `seed` up)
// and their spread.
std::string draws_json(const std::vector<Accuracy> &draws, const LabelSet &labels, uint64_t seed) {
  // The text returned starts with a comma because the caller appends it inside a stage's object
  // that is still open. Draw k is listed with seed + k, so a run with seed 7 and three draws shows
  // the seeds 7, 8 and 9; the draws must therefore stay in the order they were made.
  std::vector<std::string> each;
  for (size_t k = 0; k < draws.size(); ++k) {
    const Accuracy &a = draws[k];
    each.push_back("\n      {\"seed\": " + std::to_string(seed + k) +
                   ", \"oa\": " + json_number(a.overall) + ", \"aa\": " + json_number(a.average) +
                   ", \"kappa\": " + json_number(a.kappa) + ", \"per_class\": " +
                   per_class_json(labels, [&a](uint32_t c) { return json_number(a.per_class[c]); }) +
                   "}");
  }
  const AccuracySpread s = spread_of(draws);
  return ", \"draws\": [" + joined(each, ",") + "],\n     \"spread\": {\"draws\": " +
         std::to_string(s.draws) + ", \"oa\": " + spread_json(s.overall) +
         ", \"aa\": " + spread_json(s.average) + ", \"kappa\": " + spread_json(s.kappa) +
         ", \"per_class\": " +
         per_class_json(labels, [&s](uint32_t c) { return spread_json(s.per_class[c]); }) +
         ", \"users\": " +
         per_class_json(labels, [&s](uint32_t c) { return spread_json(s.users[c]); }) +
         ", \"f1\": " + per_class_json(labels, [&s](uint32_t c) { return spread_json(s.f1[c]); }) +
         "}";
}

// Prints the accuracy tables and returns accuracy.json's text; with
// o.files, writes accuracy.csv, the confusion tables, report.html and, last,
// accuracy.json.
std::string report(const ClassifyOptions &o, RunWriter &writer,
                   const std::vector<StageRecord> &records, const TrainingSplit &split,
                   const LabelSet &labels, const DenoiseScaling *denoised,
                   const std::string &parameters, const std::vector<StageComparison> &comparisons) {
  const ClassNames &names = writer.class_names;
  // Everything below counts in the dense numbers 1..classes and prints the
  // original label values.
  const uint32_t classes = labels.classes();
  // Pointers into `records`, not copies: the vector must keep its size while the tables are built.
  // The index m is shared by `maps` and `spreads` below, so both have to be filled in the same
  // order.
  std::vector<const StageRecord *> maps;
  for (const StageRecord &r : records)
    if (r.has_map) maps.push_back(&r);
  // This branch returns before any of the write calls below, so even with o.files set there is no
  // accuracy.csv, confusion table, report.html or accuracy.json for such a run. The caller still
  // receives the JSON text, with the stages' names and times.
  if (!o.has_ground_truth()) {
    // A model applied without a ground truth: maps and pictures, no figures.
    std::printf("\ntime per stage (s):");
    std::vector<std::string> stage_entries;
    for (const StageRecord &r : records) {
      std::printf(" %s %.3f", r.name.c_str(), r.seconds);
      stage_entries.push_back("\n    {\"name\": " + json_string(r.name) +
                              ", \"seconds\": " + json_number(r.seconds) + "}");
    }
    std::printf("\n");
    return "{\n  \"cube\": " + json_string(o.cube) + ",\n  \"model\": " + json_string(o.model) +
           ",\n  \"parameters\": " + parameters + ",\n  \"stages\": [" +
           joined(stage_entries, ",") + "\n  ]\n}\n";
  }
  // The classes' names, as they are shown: a column of their own in the
  // console's tables, only when some class has one.
  size_t name_width = 0;
  // The width is measured in shown characters, not bytes, to agree with padded(). It stays 0 when
  // no class has a name, and that 0 is what switches the name column off in both the header and
  // the rows.
  for (uint32_t c = 1; c <= classes; ++c)
    name_width = std::max(name_width, shown_width(class_name(names, labels.original(c))));
  // The heading "name" is four characters long, so a column whose longest name is "Oat" is widened
  // from 3 to 4; otherwise the heading would push the columns after it out of line.
  if (name_width) name_width = std::max<size_t>(name_width, 4);
  auto class_cells = [&](uint32_t c) {
    std::string cells = padded(std::to_string(labels.original(c)), 6);
    if (name_width) cells += " " + padded(class_name(names, labels.original(c)), name_width);
    return cells;
  };
  const std::string class_header =
      padded("class", 6) + (name_width ? " " + padded("name", name_width) : "");

  // With repeated draws every figure is "mean ± sd" (the '±' two bytes
  // wide in UTF-8, one column on the terminal).
  const bool spread = !maps.empty() && !maps[0]->draws.empty();
  // One entry for each map even when there are no repeated draws, because class_figure_text is
  // given spreads[m] in either case.
  std::vector<AccuracySpread> spreads;
  for (const StageRecord *r : maps) spreads.push_back(spread_of(r->draws));
  const int wide = spread ? 17 : 8, per_class_wide = spread ? 17 : 10;
  std::printf("\naccuracy on %zu test pixels (%zu training pixels)", split.test.size(),
              split.train.size());
  if (spread)
    std::printf(", mean \u00b1 sample sd over %zu draws (seeds %llu to %llu; maps from the first)",
                maps[0]->draws.size(), static_cast<unsigned long long>(o.seed),
                static_cast<unsigned long long>(o.seed + maps[0]->draws.size() - 1));
  std::printf(":\n%-12s %*s %*s %*s\n", "stage", wide - 1, "OA %", wide - 1, "AA %", wide - 1,
              "kappa");
  for (size_t m = 0; m < maps.size(); ++m) {
    const StageRecord *r = maps[m];
    if (spread)
      std::printf("%-12s %*s %*s %*s\n", r->name.c_str(), wide,
                  spread_text(spreads[m].overall, true).c_str(), wide,
                  spread_text(spreads[m].average, true).c_str(), wide,
                  spread_text(spreads[m].kappa, false).c_str());
    else
      std::printf("%-12s %8s %8s %8.4f\n", r->name.c_str(),
                  percent_text(r->accuracy.overall).c_str(),
                  percent_text(r->accuracy.average).c_str(), r->accuracy.kappa);
  }
  std::printf("\nper class (%%), producer's accuracy (recall):\n%s %8s %6s %6s",
              class_header.c_str(), "pixels", "train", "test");
  // printf pads by bytes, and a "mean ± sd" cell has one byte more than it has columns: 17 bytes
  // show as 16 columns. The plain stage names are therefore padded to 17 - 1 = 16 with draws, and
  // to the full 10 without, where `spread` counts as 0.
  for (const StageRecord *r : maps) std::printf(" %*s", per_class_wide - spread, r->name.c_str());
  std::printf("\n");
  for (uint32_t c = 1; c <= classes; ++c) {
    // The test count is what remains of the class after training: 200 labelled pixels with 10 of
    // them for training show 190. All these arrays are indexed by the dense number; only
    // class_cells turns it into the label shown.
    std::printf("%s %8zu %6zu %6zu", class_cells(c).c_str(), split.pixels_per_class[c],
                split.train_per_class[c], split.pixels_per_class[c] - split.train_per_class[c]);
    for (size_t m = 0; m < maps.size(); ++m)
      std::printf(" %*s", per_class_wide,
                  class_figure_text(*maps[m], spreads[m], kClassFigures[0], c).c_str());
    std::printf("\n");
  }
  // User's accuracy and F1 in the same layout, without the pixel counts.
  const char *more_titles[] = {"user's accuracy (precision)", "F1"};
  // Figure 0, the producer's accuracy, was printed above together with the pixel counts, so the
  // loop starts at 1 and the titles are taken at k - 1.
  for (size_t k = 1; k < 3; ++k) {
    std::printf("\nper class (%%), %s:\n%s", more_titles[k - 1], class_header.c_str());
    for (const StageRecord *r : maps) std::printf(" %*s", per_class_wide - spread, r->name.c_str());
    std::printf("\n");
    for (uint32_t c = 1; c <= classes; ++c) {
      std::printf("%s", class_cells(c).c_str());
      for (size_t m = 0; m < maps.size(); ++m)
        std::printf(" %*s", per_class_wide,
                    class_figure_text(*maps[m], spreads[m], kClassFigures[k], c).c_str());
      std::printf("\n");
    }
  }
  if (labels.absent_count() != 0)
    std::printf("absent from the ground truth: %s (%llu label%s)\n", labels.absent_ranges().c_str(),
                static_cast<unsigned long long>(labels.absent_count()),
                labels.absent_count() == 1 ? "" : "s");
  if (!comparisons.empty())
    std::printf("\nMcNemar's test on the test pixels (chi2 with continuity correction, 1 degree "
                "of freedom):\n");
  // The two counts show which way a stage changed the map: with 40 pixels right only in the first
  // and 90 only in the second, the later stage put 90 pixels right and spoiled 40. Pixels that
  // both maps have right, or both wrong, appear in neither count.
  for (const StageComparison &m : comparisons)
    std::printf("  %s -> %s: right only in %s %zu, only in %s %zu; chi2 %s, p %s\n",
                m.first.c_str(), m.second.c_str(), m.first.c_str(), m.test.first_only,
                m.second.c_str(), m.test.second_only, number_text(m.test.chi2, 2).c_str(),
                p_value_text(m.test.p).c_str());
  std::printf("\ntime per stage (s):");
  for (const StageRecord &r : records) std::printf(" %s %.3f", r.name.c_str(), r.seconds);
  std::printf("\n");

  // Columns class_L (producer's accuracy, as before), users_L and f1_L; a
  // named class's columns carry its name after the key ("class_3 Corn").
  auto column = [&](const char *key, uint32_t c) {
    return csv_field(key + labelled_name(names, labels.original(c)));
  };
  // The heading has 5 + 3 x classes columns, grouped by figure and then by class. The rows below
  // run through the figures and classes in the same order, and a change to one loop needs the same
  // change in the other.
  std::string csv = "stage,seconds,oa,aa,kappa";
  for (const char *key : {"class_", "users_", "f1_"})
    for (uint32_t c = 1; c <= classes; ++c) csv += "," + column(key, c);
  csv += "\n";
  // Every record gets a row of full length. A stage without a map has three empty cells for oa, aa
  // and kappa, then an empty cell for each class figure: with two classes that is 11 fields, of
  // which only the name and the seconds are filled.
  for (const StageRecord &r : records) {
    csv += r.name + "," + number_text(r.seconds, 6);
    if (r.has_map)
      for (double figure : {r.accuracy.overall, r.accuracy.average, r.accuracy.kappa})
        csv += "," + number_text(figure, 6);
    else
      csv += ",,,";
    for (const std::vector<double> Accuracy::*figures :
         {&Accuracy::per_class, &Accuracy::users, &Accuracy::f1})
      for (uint32_t c = 1; c <= classes; ++c) {
        // The comma is written before the test, so a figure that is not a finite number leaves an
        // empty cell and the columns after it keep their places.
        csv += ",";
        if (r.has_map && std::isfinite((r.accuracy.*figures)[c]))
          csv += json_number((r.accuracy.*figures)[c]);
      }
    csv += "\n";
  }
  if (o.files) write_text_file(writer.output_path("accuracy.csv"), csv);

  std::string json = "{\n  \"cube\": " + json_string(o.cube) +
                     ",\n  \"ground_truth\": " + json_string(o.ground_truth) +
                     ",\n  \"seed\": " + std::to_string(o.seed) +
                     ",\n  \"parameters\": " + parameters +
                     ",\n  \"training_pixels\": " + std::to_string(split.train.size()) +
                     ",\n  \"test_pixels\": " + std::to_string(split.test.size()) +
                     ",\n  \"classes\": [";
  std::vector<std::string> class_entries;
  // The name is looked up with count() first because at() throws for a label without one; such a
  // class simply has no "name" key.
  for (uint32_t c = 1; c <= classes; ++c)
    class_entries.push_back(
        "\n    {\"label\": " + std::to_string(labels.original(c)) +
        (names.count(labels.original(c)) ? ", \"name\": " + json_string(names.at(labels.original(c)))
                                         : "") +
        ", \"pixels\": " + std::to_string(split.pixels_per_class[c]) +
        ", \"train\": " + std::to_string(split.train_per_class[c]) + "}");
  json += joined(class_entries, ",");
  // The confusion matrices' classes, as dense numbers and as the labels shown.
  const std::vector<uint32_t> dense = confusion_labels(split);
  // Indexed by dense number, with one slot more than there are classes: slot 0 stays 0 for the
  // unlabelled pixels. The confusion tables and the report page use the same array to get from
  // dense numbers to labels.
  std::vector<uint32_t> label_names(size_t(classes) + 1, 0);
  for (uint32_t c = 1; c <= classes; ++c) label_names[c] = labels.original(c);
  json += "\n  ],\n  \"absent_labels\": " + json_string(labels.absent_ranges());
  // Present only when a denoising stage ran. Readers of accuracy.json have to expect the key to be
  // missing, not null.
  if (denoised) {
    // The threshold in the cube's units, and how the plug-in was given it.
    json += ",\n  \"denoising\": {\"threshold\": " +
            number_text(denoised->threshold, 10, std::chars_format::general) +
            ", \"scale\": " + number_text(denoised->scale, 6, std::chars_format::general) +
            ", \"threshold_field\": " + json_string(denoised->field) + "}";
  }
  std::vector<std::string> shown_labels;
  for (uint32_t c : dense) shown_labels.push_back(std::to_string(label_names[c]));
  json += ",\n  \"confusion_labels\": [" + joined(shown_labels, ", ") + "],\n  \"stages\": [";
  std::vector<std::string> stage_entries;
  for (const StageRecord &r : records) {
    std::string entry = "\n    {\"name\": " + json_string(r.name) +
                        ", \"seconds\": " + json_number(r.seconds);
    if (r.has_map) {
      // By label: per_class (the producer's accuracy), users, f1.
      auto by_label = [&](const std::vector<double> &figures) {
        return per_class_json(labels, [&](uint32_t c) { return json_number(figures[c]); });
      };
      entry += ", \"oa\": " + json_number(r.accuracy.overall) +
               ", \"aa\": " + json_number(r.accuracy.average) +
               ", \"kappa\": " + json_number(r.accuracy.kappa) +
               ", \"per_class\": " + by_label(r.accuracy.per_class) +
               ", \"users\": " + by_label(r.accuracy.users) +
               ", \"f1\": " + by_label(r.accuracy.f1) +
               ", \"confusion\": " + confusion_json(r.accuracy, dense);
      if (!r.draws.empty()) entry += draws_json(r.draws, labels, o.seed);
      // The confusion tables are written while the JSON is still being built, so they exist before
      // accuracy.json does.
      if (o.files)
        write_text_file(writer.output_path("confusion_" + r.name + ".csv"),
                        confusion_csv(r.accuracy, dense, label_names, names));
    }
    // A negative cv_accuracy marks an SVM that has no cross-validation figure; it becomes null so
    // that it cannot be read as an accuracy.
    if (r.has_svm)
      entry += ", \"svm\": {\"C\": " + json_number(r.svm.C) + ", \"gamma\": " +
               json_number(r.svm.gamma) + ", \"features\": " + std::to_string(r.svm.features) +
               ", \"support_vectors\": " + std::to_string(r.svm.support_vectors) +
               ", \"cv_accuracy\": " +
               (r.svm.cv_accuracy >= 0 ? json_number(r.svm.cv_accuracy) : "null") + "}";
    stage_entries.push_back(entry + "}");
  }
  json += joined(stage_entries, ",") + "\n  ]";
  // Between consecutive class maps: pixels right in one only, chi2 and p.
  std::vector<std::string> tests;
  for (const StageComparison &m : comparisons)
    tests.push_back("\n    {\"first\": " + json_string(m.first) + ", \"second\": " +
                    json_string(m.second) + ", \"first_only\": " +
                    std::to_string(m.test.first_only) + ", \"second_only\": " +
                    std::to_string(m.test.second_only) + ", \"chi2\": " +
                    number_text(m.test.chi2, 6, std::chars_format::general) + ", \"p\": " +
                    number_text(m.test.p, 6, std::chars_format::general) + "}");
  json += ",\n  \"mcnemar\": [" + joined(tests, ",") + (tests.empty() ? "]" : "\n  ]");
  json += "\n}\n";
  // A run without files ends here, with the same JSON text a run with files would write. The
  // report page is not even built.
  if (!o.files) return json;

  ReportPage page;
  page.title = "Classification of " + o.cube;
  page.parameters_json = parameters;
  // The page holds pointers to the caller's records and split, not copies; they only need to last
  // until report_html returns a few lines below.
  page.stages = &records;
  page.split = &split;
  page.pictures = writer.pictures;
  page.label_names = label_names;
  page.class_names = names;
  page.comparisons = comparisons;
  page.scene_width = writer.width();
  page.scene_height = writer.height();
  page.picture_scale = writer.picture_scale();
  write_text_file(writer.output_path("report.html"), report_html(page));
  // Last of the results: a folder with accuracy.json holds a finished run
  // (one stopped on the way writes none); only run.json follows.
  stop_if_interrupted();
  write_text_file(writer.output_path("accuracy.json"), json);
  return json;
}

std::string json_list(const std::vector<std::string> &texts) {
  std::vector<std::string> quoted;
  for (const std::string &text : texts) quoted.push_back(json_string(text));
  return "[" + joined(quoted, ", ") + "]";
}

// An input file and, for a MAT file, the variable read: the one named, or
// the file's first.  An image handed over in memory has no file.
std::string input_json(const std::string &reference, bool in_memory) {
  if (in_memory) return "{\"path\": null, \"variable\": null, \"in_memory\": true}";
  std::string file = reference, variable;
  // The MAT file's variables are listed only when the reference itself names none, so a named
  // variable is recorded as given. For any other kind of file, or a MAT file that lists no
  // variables, `variable` stays empty and is written as null.
  if (!split_variable_reference(reference, &file, &variable) && is_mat_file(file)) {
    const std::vector<MatVariableInfo> variables = mat_variables(file);
    if (!variables.empty()) variable = variables[0].name;
  }
  return "{\"path\": " + json_string(file) +
         ", \"variable\": " + (variable.empty() ? "null" : json_string(variable)) + "}";
}

std::string parameters_json(const ClassifyOptions &o, const std::vector<StageRecord> &records,
                            const DenoiseRecord *denoise, const std::vector<std::string> &profile,
                            const std::vector<std::string> &smooth, const std::string &executor,
                            const std::string &preparation) {
  // Optional parts, such as the executor, the bands, the denoising and the profile, are left out
  // when the run did not have them, instead of being written as null. Each optional piece brings
  // its own leading comma, so the text stays valid whichever of them are missing.
  std::string j = "{\n    \"program\": \"quindor\", \"version\": " + json_string(QUINDOR_VERSION) +
                  (executor.empty() ? "" : ",\n    \"executor\": " + executor) +
                  ",\n    \"cube\": " + input_json(o.cube, o.cube_image != nullptr) +
                  ",\n    \"ground_truth\": " +
                  input_json(o.ground_truth, o.ground_truth_image != nullptr) +
                  (preparation.empty() ? "" : ",\n    \"bands\": " + preparation) +
                  ",\n    \"steps\": " + json_list(o.steps) + ",\n    \"training\": ";
  // A training map takes precedence over the amounts in o.train, which are then not recorded
  // because they did not choose the pixels. After that the share and the count per class exclude
  // each other, by o.train.fraction.
  if (!o.train_map.empty())
    j += "{\"map\": " + input_json(o.train_map, o.train_map_image != nullptr) + "}";
  else if (o.train.fraction)
    j += "{\"share\": " + json_number(o.train.share) +
         ", \"minimum_per_class\": " + std::to_string(o.train.minimum) +
         ", \"seed\": " + std::to_string(o.seed) + "}";
  else
    j += "{\"count_per_class\": " + std::to_string(o.train.count) +
         ", \"seed\": " + std::to_string(o.seed) + "}";
  j += ",\n    \"seed\": " + std::to_string(o.seed) + ", \"repeat\": " + std::to_string(o.repeat);
  // This records the settings as asked for: a gamma of 0 or less is written as the text
  // "1/features". The numbers each SVM really ran with, which a grid search may have picked,
  // follow under "used", by stage name.
  j += ",\n    \"svm\": {\"grid\": " + std::string(o.svm.grid ? "true" : "false") +
       ", \"folds\": " + std::to_string(o.svm.folds) + ", \"C\": " + json_number(o.svm.C) +
       ", \"gamma\": " + (o.svm.gamma > 0 ? json_number(o.svm.gamma) : "\"1/features\"") +
       ", \"used\": {";
  std::vector<std::string> used;
  for (const StageRecord &r : records)
    if (r.has_svm)
      used.push_back(json_string(r.name) + ": {\"C\": " + json_number(r.svm.C) +
                     ", \"gamma\": " + json_number(r.svm.gamma) + "}");
  j += joined(used, ", ") + "}}";
  // The fields are read with at(), so a record with no fields throws here instead of writing a
  // wrong number. "fields" keeps the texts as the plug-in got them; the other keys give the same
  // settings in readable form, with where the threshold came from.
  if (denoise)
    j += ",\n    \"denoising\": {\"fields\": " + json_list(denoise->fields) +
         ", \"stages\": " + std::to_string(leading_integer(denoise->fields.at(0))) +
         ", \"threshold\": " + json_number(denoise->threshold) +
         ", \"threshold_from\": " + (denoise->estimated ? "\"noise estimate\"" : "\"--denoise\"") +
         ", \"noise_estimate\": " + json_number(denoise->noise_estimate) +
         ", \"factor\": " + json_number(o.denoise_factor) +
         ", \"cube_scale\": " + json_number(denoise->cube_scale) + "}";
  // An empty list means the run had no profile stage. Otherwise positions 0, 1 and 2 must exist,
  // and their order is that of the plug-in's parameters, as sent_fields lays them out; a plug-in
  // that reorders its parameters changes what these keys say. The smoothing below depends on its
  // fields' order in the same way.
  if (!profile.empty())
    j += ",\n    \"profile\": {\"fields\": " + json_list(profile) +
         ", \"components\": " + std::to_string(leading_integer(profile.at(0))) +
         ", \"openings_closings\": " + std::to_string(leading_integer(profile.at(1))) +
         ", \"radius_range\": " + json_string(profile.at(2)) + "}";
  if (!smooth.empty())
    j += ",\n    \"smoothing\": {\"fields\": " + json_list(smooth) +
         ", \"neighbours\": " + std::to_string(leading_integer(smooth.at(0))) +
         ", \"majority\": " + std::to_string(leading_integer(smooth.at(1))) + "}";
  if (o.fitted) j += ",\n    \"model\": " + json_string(o.model);
  // Only names from --class-names are recorded, as they are a setting of the run; names that came
  // with the ground truth's file are not.
  if (!o.class_names_file.empty()) {
    std::vector<std::string> names;
    for (const auto &[label, name] : o.class_names)
      names.push_back("\"" + std::to_string(label) + "\": " + json_string(name));
    j += ",\n    \"class_names\": {" + joined(names, ", ") + "}";
  }
  j += ",\n    \"watershed_on\": " + json_string(o.watershed_on) +
       ",\n    \"map_format\": " + json_string(o.map_format) + "\n  }";
  return j;
}

}  // namespace

// Sets up all the jobs will need: the picture scale (the one asked for, or one chosen from the
// scene's size when it is 0), the class names, the manifest, and an image of size 0 x 0 that holds
// nothing but the cube's georeferencing for copying onto each map. With `picture_lane` the
// pictures get a queue of their own beside that of the maps.
RunWriter::RunWriter(const PluginRegistry &registry, const ClassifyOptions &o,
                     const RunLabels &run, image_struct *cube, image_struct *truth_image,
                     size_t width, size_t height, bool picture_lane)
    : registry_(registry), o_(o), run_(run), truth_image_(truth_image), width_(width),
      height_(height),
      picture_scale_(o.picture_scale ? o.picture_scale : picture_scale_for(width, height)),
      metadata_(make_image(0, 0, 0, BV)),
      picture_writes_(picture_lane ? std::make_unique<WriteQueue>() : nullptr) {
  if (o.class_names_file.empty()) {
    class_names = class_names_of_image(truth_image);
  } else {
    // Names of labels no pixel holds are warned of, not refused: a list
    // written for a whole series of scenes names classes a crop lacks.
    class_names = o.class_names;
    const std::vector<uint32_t> unknown = unknown_labels(class_names, run.labels.present());
    std::vector<std::string> listed;
    for (uint32_t label : unknown) listed.push_back(std::to_string(label));
    if (!unknown.empty())
      std::fprintf(stderr, "quindor: warning: --class-names %s: no pixel holds label%s %s\n",
                   o.class_names_file.c_str(), unknown.size() == 1 ? "" : "s",
                   joined(listed, ", ").c_str());
  }
  // Without files there is no manifest, and the methods below test for that. An input held in
  // memory is passed as an empty string, because its name then only labels it in the reports and
  // need not be a file to keep.
  if (o.files) {
    // What names the run in its manifest; the parameters follow at the end.
    const std::string identity = "  \"cube\": " + json_string(o.cube) +
                                 ",\n  \"ground_truth\": " + json_string(o.ground_truth) +
                                 ",\n  \"steps\": " + json_list(o.steps) + ",\n";
    // An input the previous run wrote (its map as this run's ground truth) stays.
    manifest_ = std::make_unique<RunManifest>(
        o.out, identity,
        std::vector<std::string>{o.cube_image ? "" : o.cube,
                                 o.ground_truth_image ? "" : o.ground_truth,
                                 o.train_map_image ? "" : o.train_map, o.class_names_file});
  }
  // Without a cube image the metadata image stays empty, and the maps are saved without
  // georeferencing. The names and the manifest above do not depend on the cube and are ready by
  // then.
  if (cube == nullptr) return;
  char error[CUBEDATA_ERROR_SIZE] = "";
  double transform[6];
  if (get_image_geotransform(cube, transform)) set_image_geotransform(metadata_.get(), transform);
  if (set_image_projection(metadata_.get(), get_image_projection(cube), error))
    throw std::runtime_error(error);
}

std::string RunWriter::output_path(const std::string &name) {
  return manifest_ ? manifest_->file(name) : o_.out + "/" + name;
}

// file() is called for its effect on the manifest alone; the paths it returns are not used, since
// this class does not write these images itself.
void RunWriter::list_inspection_images(const char *plugin_id) {
  if (!manifest_ || plugin_id == nullptr) return;
  for (const std::string &name : inspection_images(plugin_id))
    manifest_->file("plugins/output/" + name);
}

void RunWriter::finish_manifest(const std::string &parameters) {
  if (manifest_) manifest_->finish(parameters);
}

// The first entry is the map and the rest are what its format writes beside it. The companions go
// through output_path as well, though their paths are dropped here, so that the manifest hears of
// every file and not only of the one saved by name.
std::string RunWriter::map_path(const std::string &file) {
  const std::vector<std::string> files = map_files(file, o_.map_format);
  for (size_t i = 1; i < files.size(); ++i) output_path(files[i]);
  return output_path(files[0]);
}

// The job runs later on another thread, so it takes the pixels over by move and cannot be left
// with a buffer the caller has freed. The path is worked out and the entry in `pictures` is made
// here, on the caller's thread, which keeps the manifest and the list out of the jobs.
void RunWriter::write_false_colour(std::vector<uint8_t> rgb, const FalseColourChoice &choice) {
  const std::string path = output_path("cube_false_colour.png");
  pictures_lane().post([this, path, rgb = std::move(rgb)] {
    write_rgb_png(path, rgb.data(), width_, height_, picture_scale_);
  });
  pictures.push_back({false_colour_title(choice), path, "", PictureKind::kScene});
}

void RunWriter::write_false_colour(std::shared_ptr<FalseColourPlanes> planes) {
  const std::string path = output_path("cube_false_colour.png");
  pictures_lane().post([this, path, planes] {
    // The planes are looked at only when the job runs, whereas the title below is made from
    // `choice` at once, so the choice must be settled before this call. If plane 0 does not have
    // one value per pixel the picture is all black; planes 1 and 2 must be as long as plane 0, the
    // only one measured.
    const size_t pixels = width_ * height_;
    const std::vector<uint8_t> rgb =
        planes->planes[0].size() == pixels
            ? false_colour({planes->planes[0].data(), planes->planes[1].data(),
                            planes->planes[2].data()},
                           pixels)
            : std::vector<uint8_t>(pixels * 3, 0);
    write_rgb_png(path, rgb.data(), width_, height_, picture_scale_);
  });
  pictures.push_back({false_colour_title(planes->choice), path, "", PictureKind::kScene});
}

// Runs on a writer thread and expects a map already in original labels. With class_map false, as
// for the segmentation, the map gets the georeferencing but neither colours nor names, since its
// numbers are segments and not classes.
void RunWriter::save_labels(const std::string &path, const std::string &file,
                            const LabelMap &map, bool class_map) const {
  Image image = image_from_map(map);
  char error[CUBEDATA_ERROR_SIZE] = "";
  if (copy_image_metadata(image.get(), metadata_.get(), error)) throw std::runtime_error(error);
  if (class_map) {
    // The colour table reaches at least to the run's last class, even when this map does not
    // contain it: with 9 the largest label in the map and 16 that of the last class, entries 0 to
    // 16 are made, 17 in all. Maps of one run thus share their colours, and the table stops at
    // 65536 entries.
    const guint32 largest = std::max(map.largest(), run_.labels.original(run_.labels.classes()));
    std::vector<guint8> palette;
    for (guint32 label = 0; label <= largest && label < 65536; ++label) {
      const std::array<uint8_t, 3> rgb = class_colour(label);
      palette.insert(palette.end(), rgb.begin(), rgb.end());
    }
    std::vector<const gchar *> names;
    std::vector<std::string> given;  // --class-names: index = label, 0 the unlabelled pixels
    if (!o_.class_names_file.empty() && !class_names.empty()) {
      // The list is indexed by label, so it is as long as the highest named label plus one: names
      // for 2 and 5 give six entries, with 1, 3 and 4 empty. `names` only points into these
      // strings, so the pointers are taken after the last assignment, and `given` must live until
      // the names have been set on the image.
      given.assign(size_t(class_names.rbegin()->first) + 1, "");
      given[0] = "unlabelled";
      for (const auto &[label, name] : class_names) given[label] = name;
      for (const std::string &name : given) names.push_back(name.c_str());
    }
    // The names in the ground truth's file are used only when no --class-names file was given. The
    // two sources are never mixed, as the second would otherwise be appended behind the first and
    // its indexes would no longer match the labels.
    const guint32 named =
        truth_image_ && o_.class_names_file.empty() ? get_image_class_names_number(truth_image_) : 0;
    for (guint32 i = 0; i < named; ++i) names.push_back(get_image_class_name(truth_image_, i));
    if (set_image_colour_table(image.get(), palette.data(), guint32(palette.size() / 3), error) ||
        set_image_class_names(image.get(), names.data(), guint32(names.size()), error))
      throw std::runtime_error(error);
  }
  // A MAT map's variable is named after its stage, as its file is.
  save_image(registry_, path, image.get(), false, file);
}

void RunWriter::write_map_picture(const std::string &file, const LabelMap &map,
                                  bool with_file) {
  // One converted copy serves both jobs, the picture's and the map file's. They may run at the
  // same time on two threads, which works because neither changes it; the shared pointer frees it
  // after the later one. `map` must be in dense numbers and have the scene's size.
  auto original = std::make_shared<LabelMap>(width_, height_);
  std::copy(map.data, map.data + map.size(), original->data);
  run_.labels.to_original(original->data, original->size());
  const std::string picture = output_path(file + ".png");
  pictures_lane().post([this, picture, original] {
    write_class_map_png(picture, original->data, width_, height_, picture_scale_, class_names);
  });
  if (!with_file) return;
  const std::string path = map_path(file);
  writes_.post([this, path, file, original] { save_labels(path, file, *original, true); });
}

// Both queues are drained even if the first one fails: its error is held back until the map files
// are done, and then thrown. If writing the maps fails too, that error leaves from
// writes_.finish() and the picture's is not reported.
void RunWriter::finish() {
  std::exception_ptr failed;
  if (picture_writes_) {
    try {
      picture_writes_->finish();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  writes_.finish();
  if (failed) std::rethrow_exception(failed);
}

void RunWriter::write_truth_pictures() {
  if (!o_.files || !o_.has_ground_truth()) return;
  // With a training map the picture shows the test pixels' truth, because the training pixels get
  // a picture of their own below. Both maps are passed in dense numbers, as write_map_picture does
  // the conversion.
  write_map_picture("ground_truth", o_.train_map.empty() ? run_.truth : run_.test_truth, false);
  pictures.push_back({"ground truth", o_.out + "/ground_truth.png", "", PictureKind::kTruth});
  if (!o_.train_map.empty()) {
    LabelMap train_only(width_, height_);
    for (size_t p : run_.split.train) train_only.data[p] = run_.truth.data[p];
    write_map_picture("training_map", train_only, false);
    pictures.push_back({"training map", o_.out + "/training_map.png"});
  }
}

void RunWriter::write_split() {
  if (!o_.files) return;
  // Saves the split as two label maps, so that a later run can train on the same pixels. These
  // maps do not go through write_map_picture, so they are converted to original labels here, and
  // they get no picture.
  for (const auto &[file, pixels] : {std::make_pair("train", &run_.split.train),
                                     std::make_pair("test", &run_.split.test)}) {
    auto original = std::make_shared<LabelMap>(width_, height_);
    for (size_t p : *pixels) original->data[p] = run_.truth.data[p];
    run_.labels.to_original(original->data, original->size());
    const std::string path = map_path(file);
    writes_.post([this, path, file = std::string(file), original] {
      save_labels(path, file, *original, true);
    });
  }
}

// Takes the map in dense numbers and leaves it unchanged. Without files nothing is queued and no
// picture is listed either.
void RunWriter::write_class_map(const std::string &file, const LabelMap &map) {
  if (!o_.files) return;
  write_map_picture(file, map, true);
  pictures.push_back({file + " class map", o_.out + "/" + file + ".png", "", PictureKind::kClassMap});
}

void RunWriter::write_segmentation(const LabelMap &segmentation,
                                   std::vector<uint8_t> *gradient) {
  // The segmentation is copied because the job outlives this call. The gradient is swapped out
  // instead, which saves a copy but leaves the caller's vector empty. This method does not look at
  // o_.files, so it is for the caller to call it only in a run that writes files.
  auto copy = std::make_shared<LabelMap>(segmentation.width, segmentation.height);
  std::copy(segmentation.data, segmentation.data + segmentation.size(), copy->data);
  auto relief = std::make_shared<std::vector<uint8_t>>();
  if (gradient) relief->swap(*gradient);
  const std::string path = map_path("segmentation");
  writes_.post([this, path, copy] { save_labels(path, "segmentation", *copy, false); });
  if (gradient == nullptr) return;
  const std::string picture = output_path("watershed_gradient.png");
  pictures_lane().post([this, picture, relief] {
    stretch_contrast(relief->data(), relief->size());
    write_grey_png(picture, relief->data(), width_, height_, picture_scale_);
  });
  pictures.push_back({"watershed gradient", o_.out + "/watershed_gradient.png"});
}

ClassificationResult finish_run(const PluginRegistry &registry, const ClassifyOptions &o,
                                const std::vector<PlannedStage> &plan, const RunLabels &run,
                                RunWriter &writer, std::vector<StageRecord> records,
                                const DenoiseRecord *denoise, const DenoiseScaling *denoise_used,
                                std::vector<std::pair<std::string, LabelMap>> maps,
                                LabelMap segmentation, const std::string &executor) {
  // A step the plan does not have gives an empty list, which parameters_json takes as the sign to
  // leave that section out.
  auto fields_of = [&](Step step) {
    const PlannedStage *s = planned(plan, step);
    return s ? sent_fields(&registry.require_processing(s->plugin), s->fields)
             : std::vector<std::string>();
  };
  ClassificationResult result;
  result.parameters_json =
      parameters_json(o, records, denoise, fields_of(Step::kProfile), fields_of(Step::kSmooth),
                      executor, writer.preparation_json);
  // Must come before the report: finish() waits for the queued jobs and throws if one failed, so
  // accuracy.json, the mark of a finished run, is not written over missing maps. The manifest is
  // closed only after the report has named its own files.
  writer.finish();
  result.accuracy_json =
      report(o, writer, records, run.split, run.labels, denoise_used, result.parameters_json,
             compare_stages(records, maps, run));
  writer.finish_manifest(result.parameters_json);
  if (o.files)
    std::printf("pictures, maps%s in %s/\n", o.has_ground_truth() ? " and accuracy files" : "",
                o.out.c_str());
  // The records and maps are moved into the result only now, because the report and the stage
  // comparisons above still read them.
  result.stages = std::move(records);
  result.train_pixels = run.split.train;
  result.maps = std::move(maps);
  result.segmentation = std::move(segmentation);
  return result;
}

ClassificationResult write_classification_results(const PluginRegistry &registry,
                                                  const ClassifyOptions &o, LabelMap truth,
                                                  const ComputedRun &computed) {
  // The size is read first because `truth` is moved away below, and a model applied without ground
  // truth is given an empty map, from which no size could be taken.
  const size_t width = truth.width, height = truth.height;
  const std::vector<PlannedStage> plan = plan_stages(o);
  // Checked before the folder is made and anything is written, so a run that would overwrite its
  // own input stops with that input intact.
  if (o.files) refuse_outputs_over_inputs(o);
  const bool has_truth = o.has_ground_truth();
  const RunLabels run = o.fitted ? predicted_labels(*o.fitted, o.ground_truth,
                                                    has_truth ? std::move(truth) : LabelMap(),
                                                    width, height, &computed.preparation)
                                 : label_run(registry, o, std::move(truth), &computed.preparation);
  // Made only after the labels have been worked out, so a ground truth that cannot be used leaves
  // no new folder behind. It has to come before the writer, which sets up its manifest for this
  // folder.
  if (o.files) make_directory(o.out);
  // Every map and picture is handed over at once here: two writer threads.
  RunWriter writer(registry, o, run, computed.cube_metadata.get(), computed.truth_image.get(),
                   width, height, true);
  // Has to be set before finish_run, which copies it into the parameters as the "bands" part.
  writer.preparation_json = preparation_json(computed.preparation, o);
  if (o.files && computed.false_colour_planes[0].size() == width * height)
    writer.write_false_colour(false_colour({computed.false_colour_planes[0].data(),
                                            computed.false_colour_planes[1].data(),
                                            computed.false_colour_planes[2].data()},
                                           width * height),
                              computed.false_colour_choice);
  writer.write_truth_pictures();
  // A model that is applied draws no training pixels, so there is no split to save.
  if (!o.fitted) writer.write_split();
  std::vector<StageRecord> records;
  std::vector<std::pair<std::string, LabelMap>> maps;
  for (const ComputedStage &stage : computed.stages) {
    records.push_back(StageRecord());
    // The reference holds for this pass of the loop only: the next push_back may move the records.
    StageRecord &r = records.back();
    r.name = stage.name;
    r.seconds = stage.seconds;
    r.has_svm = stage.has_svm;
    r.svm = stage.svm;
    // A stage that made no class map still keeps its record with name, time and SVM settings, so
    // it appears in the timings and the CSV.
    if (!stage.map.data) continue;
    r.has_map = has_truth;  // a model applied without a ground truth has no figures
    // The accuracy is measured while truth and map are both in dense numbers. Measuring against
    // the converted copy made below would compare different numberings wherever the labels have
    // gaps.
    if (has_truth)
      r.accuracy =
          measure_accuracy(run.truth.data, stage.map.data, run.split.test, run.labels.classes());
    writer.write_class_map(stage.name, stage.map);
    // The writer was given the dense map and converts it for itself; this second copy is for the
    // result and the stage comparisons. If the labels are 2, 5 and 9, a pixel of dense class 2
    // becomes 5 here. Handing this copy to the writer would convert it twice.
    LabelMap original(width, height);
    std::copy(stage.map.data, stage.map.data + original.size(), original.data);
    run.labels.to_original(original.data, original.size());
    maps.emplace_back(stage.name, std::move(original));
  }
  LabelMap segmentation;
  if (computed.segmentation.data) {
    // A copy, because `computed` is const and write_segmentation empties the vector it is given.
    // An empty gradient is passed as nullptr, so the segmentation is saved without a gradient
    // picture.
    std::vector<uint8_t> relief = computed.gradient;
    if (o.files)
      writer.write_segmentation(computed.segmentation, relief.empty() ? nullptr : &relief);
    segmentation = LabelMap(width, height);
    std::copy(computed.segmentation.data, computed.segmentation.data + segmentation.size(),
              segmentation.data);
  }
  DenoiseRecord denoise_record;
  if (computed.denoised) {
    const PlannedStage *denoise = planned(plan, Step::kDenoise);
    // A computed denoising stage without a planned one means that the results and the options come
    // from different runs; it is refused, as there would be no plug-in to name the fields by.
    if (!denoise) throw std::invalid_argument("a denoising stage the options do not have");
    denoise_record.fields =
        sent_fields(&registry.require_processing(denoise->plugin), computed.denoise.values);
    denoise_record.threshold = computed.denoise.scaling.threshold;
    denoise_record.cube_scale = computed.denoise.scaling.scale;
    denoise_record.estimated = computed.denoise.estimated;
    // A threshold the user gave has no estimate behind it, and NAN says so where 0 would look like
    // a cube without noise.
    denoise_record.noise_estimate =
        computed.denoise.estimated ? computed.denoise.noise_estimate : NAN;
  }
  // The two pointers are null when no denoising ran, which leaves its sections out of the
  // parameters and of accuracy.json. denoise_record is local, and the pointer to it is used only
  // during this call.
  return finish_run(registry, o, plan, run, writer, std::move(records),
                    computed.denoised ? &denoise_record : nullptr,
                    computed.denoised ? &computed.denoise.scaling : nullptr, std::move(maps),
                    std::move(segmentation), computed.executor_json);
}

}  // namespace quindor
