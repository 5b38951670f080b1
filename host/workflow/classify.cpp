/*
 * classify.cpp - `quindor classify`: the stages in order, their timing, the
 * accuracy table and the files of a run.
 *
 * Every plug-in stage goes through call_plugin, exactly as the application
 * drives a plug-in, with --out as the plug-ins' working directory so their
 * inspection images stay with the run.  The image the watershed segments
 * is, by default, the cube as loaded; --watershed-on cube takes it after
 * denoising, features the classifier's feature cube.  The ground truth's
 * labels are numbered 1..K for the work (label_set.h) and every map is
 * written with the original values.
 */
#include "classify.h"

#include <glob.h>
#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "accuracy.h"
#include "atomic_file.h"
#include "background_release.h"
#include "commands.h"
#include "image_files.h"
#include "interrupt.h"
#include "denoise_units.h"
#include "inspection_check.h"
#include "label_set.h"
#include "mat_variables.h"
#include "noise_estimate.h"
#include "progress.h"
#include "number_text.h"
#include "options.h"
#include "pictures.h"
#include "plugin_call.h"
#include "plugin_fields.h"
#include "run_report.h"
#include "segmentation_forms.h"
#include "write_queue.h"

namespace quindor {

namespace {

constexpr const char kUsage[] =
    "usage: quindor classify CUBE GT [--out DIR] [--train SHARE%|SHARE|COUNT] [--seed N]\n"
    "         [--train-map TRAIN]\n"
    "         [--steps baseline,denoise,profile,svm,watershed,vote,smooth] [--denoise V,V]\n"
    "         [--denoise-factor F]\n"
    "         [--profile V,V,V] [--smooth V,V] [--svm-c C] [--svm-gamma G] [--svm-grid]\n"
    "         [--watershed-on input|cube|features] [--map-format tif|img|mat|qdr]\n"
    "         [--picture-scale N] [--dask ADDRESS|local:N]\n"
    "GT's labelled pixels are the test pixels and the training pixels drawn from them,\n"
    "or, with --train-map, TRAIN's labelled pixels train.  quindor plugins NAME explains\n"
    "the fields of --denoise (denoising), --profile (pcaprofile) and --smooth (smoothing).\n";


void make_directory(const std::string &path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

void write_text_file(const std::string &path, const std::string &text) {
  AtomicFile file(path);
  if (!file.ok() || std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size() ||
      !file.commit())
    throw std::runtime_error("cannot write " + path);
}

bool has_step(const ClassifyOptions &o, const char *step) {
  for (const std::string &s : o.steps)
    if (s == step) return true;
  return false;
}

using Clock = std::chrono::steady_clock;

constexpr size_t kLongestPicture = 16384;

class StageTimer {
 public:
  StageTimer(std::vector<StageRecord> &records, const std::string &name, int number, int total)
      : records_(records), number_(number), total_(total), start_(Clock::now()) {
    stop_if_interrupted();  // stages are where an embedding's interrupt is seen
    records_.push_back(StageRecord());
    records_.back().name = name;
    std::printf("[%d/%d] %s: started\n", number, total, name.c_str());
    std::fflush(stdout);
    report_stage(number, total, name.c_str(), false);
  }
  StageRecord &finish() {
    // What the stage freed goes back to the system before the next stage
    // allocates: the runtime keeps blocks freed by worker threads in
    // per-thread pools otherwise (about 1.6 MB each after the profile).
    malloc_trim(0);
    StageRecord &record = records_.back();
    record.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    stop_if_interrupted();
    std::printf("[%d/%d] %s: done in %.3f s\n", number_, total_, record.name.c_str(),
                record.seconds);
    std::fflush(stdout);
    report_stage(number_, total_, record.name.c_str(), true);
    return record;
  }

 private:
  std::vector<StageRecord> &records_;
  int number_, total_;
  Clock::time_point start_;
};

Image copy_image(image_struct *source) {
  Image copy = make_image(get_image_width(source), get_image_height(source),
                          get_image_bands(source), get_image_data_type(source));
  const size_t count =
      size_t(get_image_width(source)) * get_image_height(source) * get_image_bands(source);
  std::memcpy(get_image_data(copy.get()), get_image_data(source), count * sizeof(double));
  return copy;
}

void report(const ClassifyOptions &o, const std::vector<StageRecord> &records,
            const TrainingSplit &split, const LabelSet &labels, const DenoiseScaling *denoised,
            const std::string &parameters, const std::vector<Picture> &pictures) {
  // Everything below counts in the dense numbers 1..classes and prints the
  // original label values.
  const uint32_t classes = labels.classes();
  std::vector<const StageRecord *> maps;
  for (const StageRecord &r : records)
    if (r.has_map) maps.push_back(&r);

  std::printf("\naccuracy on %zu test pixels (%zu training pixels):\n", split.test.size(),
              split.train.size());
  std::printf("%-12s %8s %8s %8s\n", "stage", "OA %", "AA %", "kappa");
  for (const StageRecord *r : maps)
    std::printf("%-12s %8s %8s %8.4f\n", r->name.c_str(), percent_text(r->accuracy.overall).c_str(),
                percent_text(r->accuracy.average).c_str(), r->accuracy.kappa);
  std::printf("\nper class (%%):\n%-6s %8s %6s %6s", "class", "pixels", "train", "test");
  for (const StageRecord *r : maps) std::printf(" %10s", r->name.c_str());
  std::printf("\n");
  for (uint32_t c = 1; c <= classes; ++c) {
    std::printf("%-6u %8zu %6zu %6zu", labels.original(c), split.pixels_per_class[c],
                split.train_per_class[c],
                split.pixels_per_class[c] - split.train_per_class[c]);
    for (const StageRecord *r : maps)
      std::printf(" %10s", percent_text(r->accuracy.per_class[c]).c_str());
    std::printf("\n");
  }
  if (labels.absent_count() != 0)
    std::printf("absent from the ground truth: %s (%llu label%s)\n", labels.absent_ranges().c_str(),
                static_cast<unsigned long long>(labels.absent_count()),
                labels.absent_count() == 1 ? "" : "s");
  std::printf("\ntime per stage (s):");
  for (const StageRecord &r : records) std::printf(" %s %.3f", r.name.c_str(), r.seconds);
  std::printf("\n");

  std::string csv = "stage,seconds,oa,aa,kappa";
  for (uint32_t c = 1; c <= classes; ++c) csv += ",class_" + std::to_string(labels.original(c));
  csv += "\n";
  for (const StageRecord &r : records) {
    csv += r.name + "," + number_text(r.seconds, 6);
    if (r.has_map)
      for (double figure : {r.accuracy.overall, r.accuracy.average, r.accuracy.kappa})
        csv += "," + number_text(figure, 6);
    else
      csv += ",,,";
    for (uint32_t c = 1; c <= classes; ++c) {
      csv += ",";
      if (r.has_map && std::isfinite(r.accuracy.per_class[c]))
        csv += json_number(r.accuracy.per_class[c]);
    }
    csv += "\n";
  }
  write_text_file(o.out + "/accuracy.csv", csv);

  std::string json = "{\n  \"cube\": " + json_string(o.cube) +
                     ",\n  \"ground_truth\": " + json_string(o.ground_truth) +
                     ",\n  \"seed\": " + std::to_string(o.seed) +
                     ",\n  \"parameters\": " + parameters +
                     ",\n  \"training_pixels\": " + std::to_string(split.train.size()) +
                     ",\n  \"test_pixels\": " + std::to_string(split.test.size()) +
                     ",\n  \"classes\": [";
  bool first = true;
  for (uint32_t c = 1; c <= classes; ++c) {
    json += std::string(first ? "\n" : ",\n") + "    {\"label\": " +
            std::to_string(labels.original(c)) +
            ", \"pixels\": " + std::to_string(split.pixels_per_class[c]) +
            ", \"train\": " + std::to_string(split.train_per_class[c]) + "}";
    first = false;
  }
  // The confusion matrices' classes, as dense numbers and as the labels shown.
  const std::vector<uint32_t> dense = confusion_labels(split);
  std::vector<uint32_t> label_names(size_t(classes) + 1, 0);
  for (uint32_t c = 1; c <= classes; ++c) label_names[c] = labels.original(c);
  json += "\n  ],\n  \"absent_labels\": " + json_string(labels.absent_ranges());
  if (denoised) {
    // The threshold in the cube's units, and how the plug-in was given it.
    json += ",\n  \"denoising\": {\"threshold\": " +
            number_text(denoised->threshold, 10, std::chars_format::general) +
            ", \"scale\": " + number_text(denoised->scale, 6, std::chars_format::general) +
            ", \"threshold_field\": " + json_string(denoised->field) + "}";
  }
  json += ",\n  \"confusion_labels\": [";
  for (size_t i = 0; i < dense.size(); ++i) json += (i ? ", " : "") + std::to_string(label_names[dense[i]]);
  json += "],\n  \"stages\": [";
  first = true;
  for (const StageRecord &r : records) {
    json += std::string(first ? "\n" : ",\n") + "    {\"name\": " + json_string(r.name) +
            ", \"seconds\": " + json_number(r.seconds);
    if (r.has_map) {
      json += ", \"oa\": " + json_number(r.accuracy.overall) +
              ", \"aa\": " + json_number(r.accuracy.average) +
              ", \"kappa\": " + json_number(r.accuracy.kappa) + ", \"per_class\": {";
      bool first_class = true;
      for (uint32_t c = 1; c <= classes; ++c) {
        json += std::string(first_class ? "" : ", ") + "\"" + std::to_string(labels.original(c)) +
                "\": " + json_number(r.accuracy.per_class[c]);
        first_class = false;
      }
      json += "}, \"confusion\": " + confusion_json(r.accuracy, dense);
      write_text_file(o.out + "/confusion_" + r.name + ".csv",
                      confusion_csv(r.accuracy, dense, label_names));
    }
    if (r.has_svm)
      json += ", \"svm\": {\"C\": " + json_number(r.svm.C) + ", \"gamma\": " +
              json_number(r.svm.gamma) + ", \"features\": " + std::to_string(r.svm.features) +
              ", \"support_vectors\": " + std::to_string(r.svm.support_vectors) +
              ", \"cv_accuracy\": " + (r.svm.cv_accuracy >= 0 ? json_number(r.svm.cv_accuracy) : "null") +
              "}";
    json += "}";
    first = false;
  }
  json += "\n  ]\n}\n";

  ReportPage page;
  page.title = "Classification of " + o.cube;
  page.parameters_json = parameters;
  page.stages = &records;
  page.split = &split;
  page.pictures = pictures;
  page.label_names = label_names;
  write_text_file(o.out + "/report.html", report_html(page));
  // Last: a folder with accuracy.json holds a finished run (one stopped
  // on the way writes none).
  stop_if_interrupted();
  write_text_file(o.out + "/accuracy.json", json);
}

// --denoise, --profile and --smooth: their plug-in, and how many fields.
struct FieldOption {
  const char *option, *step;
  size_t fields;
  std::vector<std::string> ClassifyOptions::*values;
};
const FieldOption kFieldOptions[] = {
    {"--denoise", "denoise", 2, &ClassifyOptions::denoise},
    {"--profile", "profile", 3, &ClassifyOptions::profile},
    {"--smooth", "smooth", 2, &ClassifyOptions::smooth},
};

// Every value within what its plug-in takes; the limits that come from the
// scene (stages, components) only once it is known.
void check_field_values(const ClassifyOptions &o, const SceneSize &scene) {
  for (const FieldOption &f : kFieldOptions) {
    const std::vector<std::string> &values = o.*f.values;
    for (size_t i = 0; i < values.size(); ++i) {
      const FieldReading r = read_plugin_field(plugin_of_step(f.step), i, values[i], scene);
      if (!r.in_range)
        throw UsageError(std::string(f.option) + ": the " + r.name + " must be " + r.allowed +
                         ", not \"" + values[i] + "\"");
    }
  }
}

// The files a run writes into --out.
std::vector<std::string> output_names(const ClassifyOptions &o) {
  std::vector<std::string> names = {"accuracy.csv", "accuracy.json", "report.html",
                                    "cube_false_colour.png", "ground_truth.png",
                                    "training_map.png", "watershed_gradient.png"};
  // Maps in --map-format; an ENVI map has its header beside it.
  std::vector<std::string> map_endings = {"." + o.map_format};
  if (o.map_format == "img") map_endings.push_back(".hdr");
  for (const char *map : {"baseline", "svm", "shedvote", "smoothing", "segmentation"})
    for (const std::string &ending : map_endings) names.push_back(map + ending);
  for (const char *stage : {"baseline", "svm", "shedvote", "smoothing"})
    names.push_back(std::string(stage) + ".png");
  for (const char *stage : {"baseline", "svm", "shedvote", "smoothing"})
    names.push_back(std::string("confusion_") + stage + ".csv");
  for (std::string &name : names) name = o.out + "/" + name;
  return names;
}

// No output may be one of the inputs, by name, symbolic link or hard link.
void refuse_outputs_over_inputs(const ClassifyOptions &o) {
  for (const std::string &output : output_names(o))
    for (const std::string *input : {&o.cube, &o.ground_truth, &o.train_map})
      if (!input->empty() && same_file(output, *input))
        throw UsageError("refusing to run: " + output + " would be written over the input " +
                         *input + "; choose another --out");
}

// The fields a plug-in receives: `values` over its defaults.
std::vector<std::string> sent_fields(const ProcessingPlugin *plugin,
                                     const std::vector<std::string> &values) {
  std::vector<std::string> fields;
  if (plugin == nullptr) return fields;
  const std::vector<ParameterInfo> info = plugin->parameters();
  for (size_t i = 0; i < info.size(); ++i)
    fields.push_back(i < values.size() ? values[i] : info[i].default_text);
  return fields;
}

std::string json_list(const std::vector<std::string> &texts) {
  std::string json = "[";
  for (size_t i = 0; i < texts.size(); ++i) json += (i ? ", " : "") + json_string(texts[i]);
  return json + "]";
}

// What the denoising stage used; `cube_scale` is the factor the cube was
// multiplied by before the plug-in ran (1: as loaded), so the threshold in
// the cube's units is the field's value divided by it.
struct DenoiseRecord {
  std::vector<std::string> fields;
  double threshold = 0, cube_scale = 1, noise_estimate = NAN;
  bool estimated = false;
};

// An input file and, for a MAT file, the variable read: the one named, or
// the file's first.  An image handed over in memory has no file.
std::string input_json(const std::string &reference, bool in_memory) {
  if (in_memory) return "{\"path\": null, \"variable\": null, \"in_memory\": true}";
  std::string file = reference, variable;
  if (!split_variable_reference(reference, &file, &variable) && is_mat_file(file)) {
    const std::vector<MatVariableInfo> variables = mat_variables(file);
    if (!variables.empty()) variable = variables[0].name;
  }
  return "{\"path\": " + json_string(file) +
         ", \"variable\": " + (variable.empty() ? "null" : json_string(variable)) + "}";
}

std::string parameters_json(const ClassifyOptions &o, const std::vector<StageRecord> &records,
                            const DenoiseRecord *denoise, const std::vector<std::string> &profile,
                            const std::vector<std::string> &smooth) {
  std::string j = "{\n    \"program\": \"quindor\", \"version\": " + json_string(QUINDOR_VERSION) +
                  ",\n    \"cube\": " + input_json(o.cube, o.cube_image != nullptr) +
                  ",\n    \"ground_truth\": " +
                  input_json(o.ground_truth, o.ground_truth_image != nullptr) +
                  ",\n    \"steps\": " + json_list(o.steps) + ",\n    \"training\": ";
  if (!o.train_map.empty())
    j += "{\"map\": " + input_json(o.train_map, false) + "}";
  else if (o.train.fraction)
    j += "{\"share\": " + json_number(o.train.share) + ", \"seed\": " + std::to_string(o.seed) + "}";
  else
    j += "{\"count_per_class\": " + std::to_string(o.train.count) +
         ", \"seed\": " + std::to_string(o.seed) + "}";
  j += ",\n    \"seed\": " + std::to_string(o.seed);
  j += ",\n    \"svm\": {\"grid\": " + std::string(o.svm.grid ? "true" : "false") +
       ", \"folds\": " + std::to_string(o.svm.folds) + ", \"C\": " + json_number(o.svm.C) +
       ", \"gamma\": " + (o.svm.gamma > 0 ? json_number(o.svm.gamma) : "\"1/features\"") +
       ", \"used\": {";
  bool first = true;
  for (const StageRecord &r : records) {
    if (!r.has_svm) continue;
    j += std::string(first ? "" : ", ") + json_string(r.name) + ": {\"C\": " + json_number(r.svm.C) +
         ", \"gamma\": " + json_number(r.svm.gamma) + "}";
    first = false;
  }
  j += "}}";
  if (denoise)
    j += ",\n    \"denoising\": {\"fields\": " + json_list(denoise->fields) +
         ", \"stages\": " + std::to_string(leading_integer(denoise->fields.at(0))) +
         ", \"threshold\": " + json_number(denoise->threshold) +
         ", \"threshold_from\": " + (denoise->estimated ? "\"noise estimate\"" : "\"--denoise\"") +
         ", \"noise_estimate\": " + json_number(denoise->noise_estimate) +
         ", \"factor\": " + json_number(o.denoise_factor) +
         ", \"cube_scale\": " + json_number(denoise->cube_scale) + "}";
  if (!profile.empty())
    j += ",\n    \"profile\": {\"fields\": " + json_list(profile) +
         ", \"components\": " + std::to_string(leading_integer(profile.at(0))) +
         ", \"openings_closings\": " + std::to_string(leading_integer(profile.at(1))) +
         ", \"radius_range\": " + json_string(profile.at(2)) + "}";
  if (!smooth.empty())
    j += ",\n    \"smoothing\": {\"fields\": " + json_list(smooth) +
         ", \"neighbours\": " + std::to_string(leading_integer(smooth.at(0))) +
         ", \"majority\": " + std::to_string(leading_integer(smooth.at(1))) + "}";
  j += ",\n    \"watershed_on\": " + json_string(o.watershed_on) +
       ",\n    \"map_format\": " + json_string(o.map_format) + "\n  }";
  return j;
}


// Where a run's maps, pictures and reports go.  Class maps are written, and
// drawn, with their original labels; maps in the chosen format, where it can
// hold them with the cube's georeferencing, and class maps with the
// pictures' palette and the ground truth's class names.  `cube` (for its
// georeferencing) and `truth_image` (for class names) may be null.  Maps and
// pictures are written on the writer thread from copies of the maps, while
// the stages go on; finish() waits for them (and throws a failed write).
class RunWriter {
 public:
  RunWriter(const PluginRegistry &registry, const ClassifyOptions &o, const RunLabels &run,
            image_struct *cube, image_struct *truth_image, size_t width, size_t height)
      : registry_(registry), o_(o), run_(run), truth_image_(truth_image), width_(width),
        height_(height),
        picture_scale_(o.picture_scale ? o.picture_scale : picture_scale_for(width, height)),
        metadata_(make_image(0, 0, 0, BV)) {
    if (cube == nullptr) return;
    char error[CUBEDATA_ERROR_SIZE] = "";
    double transform[6];
    if (get_image_geotransform(cube, transform)) set_image_geotransform(metadata_.get(), transform);
    if (set_image_projection(metadata_.get(), get_image_projection(cube), error))
      throw std::runtime_error(error);
  }

  std::vector<Picture> pictures;

  void write_false_colour(std::vector<uint8_t> rgb, const std::array<size_t, 3> &bands) {
    const std::string path = o_.out + "/cube_false_colour.png";
    writes_.post([this, path, rgb = std::move(rgb)] {
      write_rgb_png(path, rgb.data(), width_, height_, picture_scale_);
    });
    pictures.push_back({"false colour of the cube (bands " + std::to_string(bands[0]) + ", " +
                            std::to_string(bands[1]) + ", " + std::to_string(bands[2]) + ")",
                        path});
  }
  // The same from copies of the three bands, stretched on the writer thread.
  void write_false_colour(std::shared_ptr<FalseColourPlanes> planes) {
    const std::string path = o_.out + "/cube_false_colour.png";
    const std::array<size_t, 3> bands = planes->bands;
    writes_.post([this, path, planes] {
      const size_t pixels = width_ * height_;
      const std::vector<uint8_t> rgb =
          planes->planes[0].size() == pixels
              ? false_colour({planes->planes[0].data(), planes->planes[1].data(),
                              planes->planes[2].data()},
                             pixels)
              : std::vector<uint8_t>(pixels * 3, 0);
      write_rgb_png(path, rgb.data(), width_, height_, picture_scale_);
    });
    pictures.push_back({"false colour of the cube (bands " + std::to_string(bands[0]) + ", " +
                            std::to_string(bands[1]) + ", " + std::to_string(bands[2]) + ")",
                        path});
  }

  void save_labels(const std::string &file, const LabelMap &map, bool class_map) const {
    Image image = image_from_map(map);
    char error[CUBEDATA_ERROR_SIZE] = "";
    if (copy_image_metadata(image.get(), metadata_.get(), error)) throw std::runtime_error(error);
    if (class_map) {
      const guint32 largest = std::max(map.largest(), run_.labels.original(run_.labels.classes()));
      std::vector<guint8> palette;
      for (guint32 label = 0; label <= largest && label < 65536; ++label) {
        const std::array<uint8_t, 3> rgb = class_colour(label);
        palette.insert(palette.end(), rgb.begin(), rgb.end());
      }
      std::vector<const gchar *> names;
      const guint32 named = truth_image_ ? get_image_class_names_number(truth_image_) : 0;
      for (guint32 i = 0; i < named; ++i) names.push_back(get_image_class_name(truth_image_, i));
      if (set_image_colour_table(image.get(), palette.data(), guint32(palette.size() / 3), error) ||
          set_image_class_names(image.get(), names.data(), guint32(names.size()), error))
        throw std::runtime_error(error);
    }
    save_image(registry_, o_.out + "/" + file + "." + o_.map_format, image.get());
  }

  // A class map in dense numbers: its picture and, with `with_file`, its file.
  void write_map_picture(const std::string &file, const LabelMap &map, bool with_file) {
    auto original = std::make_shared<LabelMap>(width_, height_);
    std::copy(map.data, map.data + map.size(), original->data);
    run_.labels.to_original(original->data, original->size());
    writes_.post([this, file, original] {
      write_class_map_png(o_.out + "/" + file + ".png", original->data, width_, height_,
                          picture_scale_);
    });
    if (with_file) writes_.post([this, file, original] { save_labels(file, *original, true); });
  }

  // The ground truth's picture and, with --train-map, the training map's.
  void write_truth_pictures() {
    write_map_picture("ground_truth", o_.train_map.empty() ? run_.truth : run_.test_truth, false);
    pictures.push_back({"ground truth", o_.out + "/ground_truth.png"});
    if (!o_.train_map.empty()) {
      LabelMap train_only(width_, height_);
      for (size_t p : run_.split.train) train_only.data[p] = run_.truth.data[p];
      write_map_picture("training_map", train_only, false);
      pictures.push_back({"training map", o_.out + "/training_map.png"});
    }
  }

  void measure(StageRecord &r, const std::string &file, const LabelMap &map) {
    r.has_map = true;
    r.accuracy =
        measure_accuracy(run_.truth.data, map.data, run_.split.test, run_.labels.classes());
    write_map_picture(file, map, true);
    pictures.push_back({file + " class map", o_.out + "/" + file + ".png"});
  }

  // The segmentation's file and the gradient's picture, its contrast stretched.
  void write_segmentation(const LabelMap &segmentation, std::vector<uint8_t> *gradient) {
    auto copy = std::make_shared<LabelMap>(segmentation.width, segmentation.height);
    std::copy(segmentation.data, segmentation.data + segmentation.size(), copy->data);
    auto relief = std::make_shared<std::vector<uint8_t>>();
    if (gradient) relief->swap(*gradient);
    writes_.post([this, copy] { save_labels("segmentation", *copy, false); });
    if (gradient == nullptr) return;
    writes_.post([this, relief] {
      stretch_contrast(relief->data(), relief->size());
      write_grey_png(o_.out + "/watershed_gradient.png", relief->data(), width_, height_,
                     picture_scale_);
    });
    pictures.push_back({"watershed gradient", o_.out + "/watershed_gradient.png"});
  }

  // A plug-in picture this run did not get: the report says so in its place.
  void leave_out(const std::string &title, const std::string &why) {
    pictures.push_back({title, "", why});
  }

  // Waits for every map and picture handed over; throws the first failed write.
  void finish() { writes_.finish(); }

 private:
  const PluginRegistry &registry_;
  const ClassifyOptions &o_;
  const RunLabels &run_;
  image_struct *truth_image_;
  const size_t width_, height_, picture_scale_;
  const Image metadata_;
  WriteQueue writes_;  // last: its thread ends before the members its jobs read
};

}  // namespace

RunLabels label_run(const PluginRegistry &registry, const ClassifyOptions &o, LabelMap truth) {
  const size_t width = truth.width, height = truth.height;
  LabelMap train;
  if (!o.train_map.empty()) {
    train = load_map(registry, o.train_map, "training map", width, height);
    if (train.largest() == 0) throw std::runtime_error(o.train_map + " has no labelled pixel");
  }
  // The classes present (in the training map too), numbered 1..K for all
  // the work; every map written and every figure shown carries the
  // original labels again.
  LabelMap all(width, height);
  for (size_t p = 0; p < all.size(); ++p)
    all.data[p] = train.data && train.data[p] ? train.data[p] : truth.data[p];
  RunLabels run{LabelSet(all.data, all.size()), {}, {}, {}};
  const LabelSet &labels = run.labels;
  const uint32_t classes = labels.classes();
  if (classes == 0) throw std::runtime_error(o.ground_truth + " has no labelled pixel");
  labels.to_dense(truth.data, truth.size());
  if (!o.train_map.empty()) {
    // From here on `truth` holds every labelled pixel the run uses.
    labels.to_dense(train.data, train.size());
    try {
      run.split = split_from_maps(train.data, truth.data, all.size(), classes, all.data);
    } catch (const std::invalid_argument &e) {
      throw std::runtime_error(std::string("refusing the split: ") + e.what());
    }
    if (run.split.test.empty()) throw std::runtime_error(o.ground_truth + " has no labelled pixel");
    run.test_truth = std::move(truth);
    run.truth = std::move(all);
  } else {
    try {
      run.split = draw_training_pixels(truth.data, truth.size(), classes, o.train, o.seed);
    } catch (const std::invalid_argument &e) {
      throw UsageError("--train " + o.train_text + ": " + e.what() +
                       "; it takes a share or a count per class that leaves every class a test "
                       "pixel");
    }
    run.truth = std::move(truth);
  }
  return run;
}

void check_run(const ClassifyOptions &o, size_t width, size_t height, size_t bands) {
  const size_t picture_scale = o.picture_scale ? o.picture_scale : picture_scale_for(width, height);
  if (std::max(width, height) * picture_scale > kLongestPicture)
    throw UsageError("--picture-scale " + std::to_string(picture_scale) + " makes pictures " +
                     std::to_string(std::max(width, height) * picture_scale) +
                     " pixels long; at most " + std::to_string(kLongestPicture));
  check_field_values(o, SceneSize{width, height, bands});
  refuse_outputs_over_inputs(o);
}

std::string non_finite_text(const std::string &cube, const NonFinite &found, size_t width) {
  return cube + ": " + std::to_string(found.pixels) + " pixel" + (found.pixels == 1 ? "" : "s") +
         " (the first at x " + std::to_string(found.first_pixel % width) + ", y " +
         std::to_string(found.first_pixel / width) + ") hold " + std::to_string(found.samples) +
         " NaN or infinite samples; mend or crop the cube first";
}

namespace {

void print_stage_results(const ClassifyOptions &o, const RunLabels &run, RunWriter &writer,
                         const std::vector<StageRecord> &records, const DenoiseRecord *denoise,
                         const DenoiseScaling *denoise_used, const ProcessingPlugin *pcaprofile,
                         const ProcessingPlugin *smoothing) {
  const std::string parameters = parameters_json(o, records, denoise, sent_fields(pcaprofile, o.profile),
                                                 sent_fields(smoothing, o.smooth));
  writer.finish();
  report(o, records, run.split, run.labels, denoise_used, parameters, writer.pictures);
  std::printf("pictures, maps and accuracy files in %s/\n", o.out.c_str());
}

}  // namespace

ClassifyOptions parse_classify_options(const std::vector<std::string> &args) {
  ClassifyOptions o;
  bool train_given = false;
  auto list_into = [&o](std::vector<std::string> ClassifyOptions::*field, const char *option,
                        size_t most) {
    return [&o, field, option, most](const std::string &v) {
      o.*field = split_list(v);
      if ((o.*field).empty() || (o.*field).size() > most)
        throw UsageError(std::string(option) + " takes 1 to " + std::to_string(most) +
                         " comma-separated values, not \"" + v + "\"");
    };
  };
  std::vector<Option> table = {
      {"--out", "DIR", [&](const std::string &v) { o.out = v; }},
      {"--train", "SHARE%|SHARE|COUNT",
       [&](const std::string &v) {
         try {
           o.train = parse_training_amount(v);
         } catch (const std::runtime_error &e) {
           throw UsageError(e.what());
         }
         o.train_text = v;
         train_given = true;
       }},
      {"--train-map", "TRAIN", [&](const std::string &v) { o.train_map = v; }},
      {"--seed", "N",
       [&](const std::string &v) { o.seed = uint64_t(integer_option("--seed", v, 0, INT64_MAX)); }},
      {"--steps", "LIST",
       [&](const std::string &v) {
         o.steps = split_list(v);
         if (o.steps.empty())
           throw UsageError("--steps takes a comma-separated list of baseline, denoise, profile, "
                            "svm, watershed, vote, smooth, not \"\"");
         for (const std::string &step : o.steps) {
           bool known = false;
           for (const WorkflowStep &s : kWorkflowSteps) known = known || step == s.name;
           if (!known)
             throw UsageError("unknown step \"" + step + "\": --steps takes baseline, denoise, "
                              "profile, svm, watershed, vote, smooth");
         }
       }},
      {"--denoise-factor", "F",
       [&](const std::string &v) { o.denoise_factor = positive_option("--denoise-factor", v); }},
      {"--svm-c", "C", [&](const std::string &v) { o.svm.C = positive_option("--svm-c", v); }},
      {"--svm-gamma", "G",
       [&](const std::string &v) { o.svm.gamma = positive_option("--svm-gamma", v); }},
      {"--svm-grid", "", [&](const std::string &) { o.svm.grid = true; }},
      {"--watershed-on", "input|cube|features",
       [&](const std::string &v) {
         if (v != "input" && v != "cube" && v != "features")
           throw UsageError("--watershed-on takes input, cube or features, not \"" + v + "\"");
         o.watershed_on = v;
       }},
      {"--picture-scale", "N",
       [&](const std::string &v) {
         o.picture_scale = size_t(integer_option("--picture-scale", v, 1, 64));
       }},
      {"--dask", "ADDRESS|local:N",
       [&](const std::string &v) {
         if (v.empty()) throw UsageError("--dask takes a scheduler address or local:N");
         o.dask = v;
       }},
      {"--map-format", "tif|img|mat|qdr",
       [&](const std::string &v) {
         if (v != "tif" && v != "img" && v != "mat" && v != "qdr")
           throw UsageError("--map-format takes tif, img, mat or qdr, not \"" + v + "\"");
         o.map_format = v;
       }},
  };
  for (const FieldOption &f : kFieldOptions)
    table.push_back({f.option, "V,V", list_into(f.values, f.option, f.fields)});
  const std::vector<std::string> positional = parse_arguments(args, table, kUsage, 2, 2);
  if (train_given && !o.train_map.empty())
    throw UsageError("--train and --train-map exclude each other: the training pixels are drawn "
                     "or read from a map");
  check_field_values(o, SceneSize());
  o.cube = positional[0];
  o.ground_truth = positional[1];
  o.svm.seed = o.seed;
  return o;
}

const char *plugin_of_step(const std::string &step) {
  for (const WorkflowStep &s : kWorkflowSteps)
    if (step == s.name) return s.plugin;
  return nullptr;
}

std::vector<std::string> all_workflow_steps() {
  std::vector<std::string> names;
  for (const WorkflowStep &s : kWorkflowSteps) names.push_back(s.name);
  return names;
}

void run_classification(const PluginRegistry &registry, const ClassifyOptions &o) {
  // Resolve every plug-in first, so a missing one stops the run before any work.
  const bool baseline = has_step(o, "baseline"), denoise = has_step(o, "denoise"), profile = has_step(o, "profile"),
             svm = has_step(o, "svm"), watershed = has_step(o, "watershed"),
             vote = has_step(o, "vote"), smooth = has_step(o, "smooth");
  if ((vote || smooth) && !svm) throw UsageError("the vote and smooth steps need the svm step");
  if (vote && !watershed) throw UsageError("the vote step needs the watershed step");
  auto plugin_for = [&](bool wanted, const char *step) {
    return wanted ? &registry.require_processing(plugin_of_step(step)) : nullptr;
  };
  const ProcessingPlugin *denoising = plugin_for(denoise, "denoise");
  const ProcessingPlugin *pcaprofile = plugin_for(profile, "profile");
  const ProcessingPlugin *shed = plugin_for(watershed, "watershed");
  const ProcessingPlugin *shedvote = plugin_for(vote, "vote");
  const ProcessingPlugin *smoothing = plugin_for(smooth, "smooth");
  refuse_outputs_over_inputs(o);

  BackgroundRelease released;  // the watershed's cube, freed beside the last stages
  Workspace work;
  // The cube as loaded, read again for the watershed: from the caller's
  // record when it gave one.
  auto load_cube = [&] {
    return o.cube_image ? copy_image(o.cube_image) : load_image(registry, o.cube);
  };
  work.image = load_cube();
  const size_t width = get_image_width(work.image.get()), height = get_image_height(work.image.get());
  if (width == 0 || height == 0 || get_image_bands(work.image.get()) == 0)
    throw std::runtime_error(o.cube + " holds no samples");
  // A NaN or infinite sample spreads through the wavelets, the principal
  // components and the classifier's standardisation: the whole chain would
  // be computed from it.  Stand-in values would decide the result instead,
  // so such a cube is refused and the pixels named.
  const NonFinite non_finite = count_non_finite(work.image.get());
  if (non_finite.samples != 0) throw std::runtime_error(non_finite_text(o.cube, non_finite, width));
  check_run(o, width, height, get_image_bands(work.image.get()));
  // The ground truth's image is kept for the class names it may carry.
  const Image truth_image = o.ground_truth_image ? copy_image(o.ground_truth_image)
                                                 : load_image(registry, o.ground_truth);
  const RunLabels run = label_run(
      registry, o,
      map_from_image(truth_image.get(), "ground truth " + o.ground_truth, width, height));
  const LabelSet &labels = run.labels;
  const uint32_t classes = labels.classes();
  const TrainingSplit &split = run.split;
  const LabelMap &truth = run.truth;
  make_directory(o.out);
  // The plug-ins work in --out: their inspection images stay with the run.
  const InspectionFolder folder(o.out);

  std::printf("%s: %zu x %zu pixels, %u bands; %u classes, %zu training and %zu test pixels\n",
              o.cube.c_str(), width, height, get_image_bands(work.image.get()), classes,
              split.train.size(), split.test.size());
  for (uint32_t c = 1; c <= classes; ++c)
    if (split.train_per_class[c] == 0) std::printf("class %u: no training pixel\n", labels.original(c));

  RunWriter writer(registry, o, run, work.image.get(), truth_image.get(), width, height);
  writer.write_false_colour(std::make_shared<FalseColourPlanes>(false_colour_planes(work.image.get())));
  work.ground_truth = image_from_map(truth);

  int total = 0, number = 0;
  for (bool on : {baseline, denoise, profile, svm, watershed, vote, smooth}) total += on;
  std::vector<StageRecord> records;
  writer.write_truth_pictures();
  auto measure = [&](StageRecord &r, const std::string &file) {
    writer.measure(r, file, work.classification);
  };

  auto svm_stage = [&](const char *name) {
    StageTimer t(records, name, ++number, total);
    work.classification = LabelMap(width, height);
    std::printf("  training on %zu pixels, %u features%s; then predicting %zu pixels\n",
                split.train.size(), get_image_bands(work.image.get()),
                o.svm.grid ? " (cross-validated grid of C and gamma first)" : "", width * height);
    std::fflush(stdout);
    const SvmReport r = classify_pixels(
        work.image.get(), truth.data, split.train, o.svm, work.classification.data,
        [](double share) {
          std::printf("  predicting: %.0f %%\n", 100 * share);
          std::fflush(stdout);
        },
        [](const GridPoint &g) {
          stop_if_interrupted();
          std::printf("  grid %zu/%zu: C = %g, gamma = %g: cross-validated accuracy %.2f %%\n",
                      g.number, g.total, g.C, g.gamma, 100 * g.accuracy);
          std::fflush(stdout);
        });
    if (r.grid_skipped)
      std::printf("  (no grid: %d folds need at least %d training pixels)\n", o.svm.folds,
                  2 * o.svm.folds);
    std::printf("  SVM: %zu features, C = %g, gamma = %g, %zu support vectors", r.features, r.C,
                r.gamma, r.support_vectors);
    if (r.cv_accuracy >= 0) std::printf(", cross-validated accuracy %.2f %%", 100 * r.cv_accuracy);
    std::printf("\n");
    StageRecord &record = t.finish();
    record.has_svm = true;
    record.svm = r;
    measure(record, name);
  };
  // The pixel-wise classifier on the spectra alone, with the same training pixels.
  if (baseline) svm_stage("baseline");

  // The watershed's own image: the cube as loaded is read again from its
  // file when the stage comes (keeping a copy through the other stages would
  // hold a second cube all along), the denoised cube is copied when it is
  // there, and otherwise the working image itself is lent.
  Image watershed_input;
  DenoiseScaling denoise_used;
  DenoiseRecord denoise_record;
  if (denoise) {
    StageTimer t(records, "denoising", ++number, total);
    std::vector<std::string> values = o.denoise;
    if (values.empty()) values.push_back("2");
    double threshold = 0;
    if (values.size() < 2) {
      // A fixed threshold suits one value range only; take it from the noise.
      const double sigma = estimate_noise(work.image.get());
      threshold = o.denoise_factor * sigma;
      std::printf("  noise estimate %.4g, times %g\n", sigma, o.denoise_factor);
      values.resize(2);
      denoise_record.estimated = true;
      denoise_record.noise_estimate = sigma;
    } else {
      threshold = denoise_threshold_value(values[1]);
    }
    denoise_used = choose_denoise_scaling(threshold);
    values[1] = denoise_used.field;
    std::printf("  threshold %.4g in the cube's units (the plug-in works on the cube x %g, "
                "threshold %s)\n",
                denoise_used.threshold, denoise_used.scale, denoise_used.field.c_str());
    denoise_record.fields = sent_fields(denoising, values);
    denoise_record.threshold = denoise_used.threshold;
    denoise_record.cube_scale = denoise_used.scale;
    scale_samples(work.image.get(), denoise_used.scale);
    call_plugin(*denoising, work, values, folder);
    scale_samples(work.image.get(), denoise_used.scale, true);
    t.finish();
  }
  if (watershed && o.watershed_on == "cube" && profile) watershed_input = copy_image(work.image.get());
  if (profile) {
    StageTimer t(records, "pcaprofile", ++number, total);
    call_plugin(*pcaprofile, work, o.profile, folder);
    t.finish();
  }
  if (svm) svm_stage("svm");
  if (watershed) {
    Workspace segment;
    const bool reload = o.watershed_on == "input" && (denoise || profile);
    const bool lend = !watershed_input && !reload;
    if (!lend) {
      // The features are no longer needed: only the image's size is, by the smoothing.
      BackgroundRelease::free_samples_now(work.image.get());
      segment.image = watershed_input ? std::move(watershed_input) : load_cube();
    } else {
      segment.image = std::move(work.image);
    }
    StageTimer t(records, "watershed", ++number, total);
    segment.ground_truth = image_from_map(truth);
    // The plug-in goes on without its gradient file; an earlier one in --out
    // must not be drawn as this run's.
    const PictureCheck gradient_file(folder, {"watershed.pgm"});
    call_plugin(*shed, segment, {}, folder);
    work.segmentation = std::move(segment.segmentation);
    if (lend)
      work.image = std::move(segment.image);
    else
      released.release(std::move(segment.image));
    t.finish();
    const bool fresh =
        warn_missing_pictures(gradient_file, "the report leaves the watershed gradient out")
            .empty();
    size_t gw = 0, gh = 0;
    std::vector<uint8_t> gradient;
    const bool drawn = fresh &&
                       read_pgm(folder.output_file("watershed.pgm"), &gw, &gh, &gradient) &&
                       gw == width && gh == height;
    if (!fresh) {
      std::remove((o.out + "/watershed_gradient.png").c_str());  // an earlier run's
      writer.leave_out("watershed gradient", gradient_file.not_written_text("watershed.pgm"));
    }
    writer.write_segmentation(work.segmentation, drawn ? &gradient : nullptr);
  }
  if (vote) {
    StageTimer t(records, "shedvote", ++number, total);
    std::printf("  %s\n", describe_segmentation(prepare_segmentation(work.segmentation,
                                                                      RootOrder::kRowMajor),
                                                 RootOrder::kRowMajor).c_str());
    const PictureCheck label_map_file(folder, {"majorityVote.pgm"});
    call_plugin(*shedvote, work, {}, folder);
    if (!warn_missing_pictures(label_map_file, "the report notes it").empty())
      writer.leave_out("the vote's label map",
                       label_map_file.not_written_text("majorityVote.pgm"));
    measure(t.finish(), "shedvote");
  }
  if (smooth) {
    StageTimer t(records, "smoothing", ++number, total);
    call_plugin(*smoothing, work, o.smooth, folder);
    measure(t.finish(), "smoothing");
  }
  print_stage_results(o, run, writer, records, denoise ? &denoise_record : nullptr,
                      denoise ? &denoise_used : nullptr, pcaprofile, smoothing);
}

void write_classification_results(const PluginRegistry &registry, const ClassifyOptions &o,
                                  LabelMap truth, const std::vector<ComputedStage> &stages,
                                  const ComputedDenoise *denoise, const LabelMap *segmentation,
                                  const uint8_t *gradient, const ResultSources &sources) {
  const size_t width = truth.width, height = truth.height;
  const ProcessingPlugin *pcaprofile =
      has_step(o, "profile") ? &registry.require_processing(plugin_of_step("profile")) : nullptr;
  const ProcessingPlugin *smoothing =
      has_step(o, "smooth") ? &registry.require_processing(plugin_of_step("smooth")) : nullptr;
  const ProcessingPlugin *denoising =
      denoise ? &registry.require_processing(plugin_of_step("denoise")) : nullptr;
  refuse_outputs_over_inputs(o);
  const RunLabels run = label_run(registry, o, std::move(truth));
  make_directory(o.out);
  RunWriter writer(registry, o, run, sources.cube_metadata, sources.truth_image, width, height);
  if (sources.false_colour_planes[0])
    writer.write_false_colour(false_colour(sources.false_colour_planes, width * height),
                              sources.false_colour_bands);
  writer.write_truth_pictures();
  std::vector<StageRecord> records;
  for (const ComputedStage &stage : stages) {
    records.push_back(StageRecord());
    StageRecord &r = records.back();
    r.name = stage.name;
    r.seconds = stage.seconds;
    r.has_svm = stage.has_svm;
    r.svm = stage.svm;
    if (stage.map.data) writer.measure(r, stage.name, stage.map);
  }
  if (segmentation) {
    std::vector<uint8_t> relief;
    if (gradient) relief.assign(gradient, gradient + segmentation->size());
    writer.write_segmentation(*segmentation, gradient ? &relief : nullptr);
  }
  DenoiseRecord denoise_record;
  if (denoise) {
    denoise_record.fields = sent_fields(denoising, denoise->values);
    denoise_record.threshold = denoise->scaling.threshold;
    denoise_record.cube_scale = denoise->scaling.scale;
    denoise_record.estimated = denoise->estimated;
    denoise_record.noise_estimate = denoise->estimated ? denoise->noise_estimate : NAN;
  }
  print_stage_results(o, run, writer, records, denoise ? &denoise_record : nullptr,
                      denoise ? &denoise->scaling : nullptr, pcaprofile, smoothing);
}

namespace {

bool is_folder(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder holding the quindor Python package: beside the program in the
// build tree, or the installed dist-packages folder under the prefix.
std::string python_package_parent() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  self[length] = '\0';
  std::string prefix(self);
  prefix = prefix.substr(0, prefix.find_last_of('/')) + "/..";
  if (is_folder(prefix + "/python/quindor")) return prefix + "/python";
  for (const char *lib : {"/lib/", "/" QUINDOR_LIBDIR "/"}) {
    glob_t found = {};
    const std::string pattern = prefix + lib + "python3*/dist-packages";
    std::string folder;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
      for (size_t i = 0; i < found.gl_pathc && folder.empty(); ++i)
        if (is_folder(std::string(found.gl_pathv[i]) + "/quindor")) folder = found.gl_pathv[i];
    globfree(&found);
    if (!folder.empty()) return folder;
  }
  return "";
}

// `quindor classify ... --dask WHERE`: the same words to quindor.dask's
// command, in the Python interpreter, with the program's plug-ins.
int classify_on_dask(const PluginRegistry &registry, const Arguments &args) {
  const std::string parent = python_package_parent();
  if (parent.empty())
    throw std::runtime_error("--dask needs the quindor Python module, which is not installed "
                             "beside this program");
  const char *old_path = std::getenv("PYTHONPATH");
  const std::string path = parent + (old_path && *old_path ? ":" + std::string(old_path) : "");
  setenv("PYTHONPATH", path.c_str(), 1);
  setenv("QUINDOR_PLUGIN_PATH", registry.directory().c_str(), 1);
  const char *chosen = std::getenv("QUINDOR_PYTHON");
  const std::string python = chosen && *chosen ? chosen
                             : access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3"
                                                                     : "python3";
  std::vector<std::string> words = {python, "-m", "quindor.dask"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::fflush(nullptr);
  restore_signals_for_exec();  // the Python run handles them itself
  execvp(argv[0], argv.data());
  throw std::runtime_error("cannot start " + python + ": " + std::strerror(errno));
}

}  // namespace

int command_classify(const PluginRegistry &registry, const Arguments &args) {
  const ClassifyOptions options = parse_classify_options(args);
  if (!options.dask.empty()) return classify_on_dask(registry, args);
  run_classification(registry, options);
  return 0;
}

}  // namespace quindor
