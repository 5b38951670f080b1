/*
 * classify.cpp - `quindor classify`: the stages in order, their timing, the
 * accuracy table and the files of a run.
 *
 * Every plug-in stage goes through call_plugin, exactly as the application
 * drives a plug-in.  The image the watershed segments is, by default, the
 * spectral cube after denoising (the profile bands serve the classifier);
 * --watershed-on features segments the classifier's feature cube instead.
 */
#include "classify.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "accuracy.h"
#include "atomic_file.h"
#include "commands.h"
#include "image_files.h"
#include "noise_estimate.h"
#include "number_text.h"
#include "pictures.h"
#include "plugin_call.h"

namespace quindor {

namespace {

constexpr const char kUsage[] =
    "usage: quindor classify CUBE GT [--out DIR] [--train SHARE%|SHARE|COUNT] [--seed N]\n"
    "         [--steps baseline,denoise,profile,svm,watershed,vote,smooth] [--denoise V,V]\n"
    "         [--denoise-factor F]\n"
    "         [--profile V,V,V] [--smooth V,V] [--svm-c C] [--svm-gamma G] [--svm-grid]\n"
    "         [--watershed-on input|cube|features] [--map-format tif|img|mat|qdr]";


std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) parts.push_back(part);
  if (!text.empty() && text.back() == ',') parts.push_back("");
  return parts;
}

double parse_number(const std::string &flag, const std::string &text) {
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0)
    throw UsageError(flag + " takes a positive number, not \"" + text + "\"");
  return value;
}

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

struct StageRecord {
  std::string name;
  double seconds = 0;
  bool has_map = false;
  Accuracy accuracy;
};

class StageTimer {
 public:
  StageTimer(std::vector<StageRecord> &records, const std::string &name, int number, int total)
      : records_(records), number_(number), total_(total), start_(Clock::now()) {
    records_.push_back({name, 0, false, {}});
    std::printf("[%d/%d] %s: started\n", number, total, name.c_str());
    std::fflush(stdout);
  }
  StageRecord &finish() {
    // What the stage freed goes back to the system before the next stage
    // allocates: the runtime keeps blocks freed by worker threads in
    // per-thread pools otherwise (about 1.6 MB each after the profile).
    malloc_trim(0);
    StageRecord &record = records_.back();
    record.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::printf("[%d/%d] %s: done in %.3f s\n", number_, total_, record.name.c_str(),
                record.seconds);
    std::fflush(stdout);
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

std::string percent(double share) {
  if (std::isnan(share)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", 100 * share);
  return text;
}

// With a '.' in every locale (number_text.h).
std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  return number_text(value, 6);
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else out += c;
  }
  return out + "\"";
}

void report(const ClassifyOptions &o, const std::vector<StageRecord> &records,
            const TrainingSplit &split, uint32_t classes) {
  std::vector<const StageRecord *> maps;
  for (const StageRecord &r : records)
    if (r.has_map) maps.push_back(&r);

  std::printf("\naccuracy on %zu test pixels (%zu training pixels):\n", split.test.size(),
              split.train.size());
  std::printf("%-12s %8s %8s %8s\n", "stage", "OA %", "AA %", "kappa");
  for (const StageRecord *r : maps)
    std::printf("%-12s %8s %8s %8.4f\n", r->name.c_str(), percent(r->accuracy.overall).c_str(),
                percent(r->accuracy.average).c_str(), r->accuracy.kappa);
  std::printf("\nper class (%%):\n%-6s %8s %6s %6s", "class", "pixels", "train", "test");
  for (const StageRecord *r : maps) std::printf(" %10s", r->name.c_str());
  std::printf("\n");
  std::string absent;
  for (uint32_t c = 1; c <= classes; ++c) {
    if (split.pixels_per_class[c] == 0) {
      absent += (absent.empty() ? "" : ", ") + std::to_string(c);
      continue;
    }
    std::printf("%-6u %8zu %6zu %6zu", c, split.pixels_per_class[c], split.train_per_class[c],
                split.pixels_per_class[c] - split.train_per_class[c]);
    for (const StageRecord *r : maps)
      std::printf(" %10s", percent(r->accuracy.per_class[c]).c_str());
    std::printf("\n");
  }
  if (!absent.empty()) std::printf("absent from the ground truth: %s\n", absent.c_str());
  std::printf("\ntime per stage (s):");
  for (const StageRecord &r : records) std::printf(" %s %.3f", r.name.c_str(), r.seconds);
  std::printf("\n");

  std::string csv = "stage,seconds,oa,aa,kappa";
  for (uint32_t c = 1; c <= classes; ++c)
    if (split.pixels_per_class[c]) csv += ",class_" + std::to_string(c);
  csv += "\n";
  for (const StageRecord &r : records) {
    csv += r.name + "," + number_text(r.seconds, 6);
    if (r.has_map)
      for (double figure : {r.accuracy.overall, r.accuracy.average, r.accuracy.kappa})
        csv += "," + number_text(figure, 6);
    else
      csv += ",,,";
    for (uint32_t c = 1; c <= classes; ++c) {
      if (!split.pixels_per_class[c]) continue;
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
                     ",\n  \"training_pixels\": " + std::to_string(split.train.size()) +
                     ",\n  \"test_pixels\": " + std::to_string(split.test.size()) +
                     ",\n  \"classes\": [";
  bool first = true;
  for (uint32_t c = 1; c <= classes; ++c) {
    json += std::string(first ? "\n" : ",\n") + "    {\"label\": " + std::to_string(c) +
            ", \"pixels\": " + std::to_string(split.pixels_per_class[c]) +
            ", \"train\": " + std::to_string(split.train_per_class[c]) +
            ", \"absent\": " + (split.pixels_per_class[c] ? "false" : "true") + "}";
    first = false;
  }
  json += "\n  ],\n  \"stages\": [";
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
        if (!split.pixels_per_class[c]) continue;
        json += std::string(first_class ? "" : ", ") + "\"" + std::to_string(c) +
                "\": " + json_number(r.accuracy.per_class[c]);
        first_class = false;
      }
      json += "}";
    }
    json += "}";
    first = false;
  }
  json += "\n  ]\n}\n";
  write_text_file(o.out + "/accuracy.json", json);
}

}  // namespace

ClassifyOptions parse_classify_options(const std::vector<std::string> &args) {
  ClassifyOptions o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &flag = args[i];
    if (flag.rfind("--", 0) != 0) {
      positional.push_back(flag);
      continue;
    }
    if (flag == "--svm-grid") {
      o.svm.grid = true;
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError("missing value after " + flag + "\n" + kUsage);
    const std::string &value = args[++i];
    if (flag == "--out") o.out = value;
    else if (flag == "--train") {
      try {
        o.train = parse_training_amount(value);
      } catch (const std::runtime_error &e) {
        throw UsageError(e.what());
      }
    } else if (flag == "--seed") o.seed = uint64_t(parse_number(flag, value == "0" ? "1" : value));
    else if (flag == "--steps") {
      o.steps = split_list(value);
      for (const std::string &s : o.steps) {
        bool known = false;
        for (const WorkflowStep &step : kWorkflowSteps) known = known || s == step.name;
        if (!known) throw UsageError("unknown step \"" + s + "\"\n" + kUsage);
      }
    } else if (flag == "--denoise") o.denoise = split_list(value);
    else if (flag == "--profile") o.profile = split_list(value);
    else if (flag == "--smooth") o.smooth = split_list(value);
    else if (flag == "--denoise-factor") o.denoise_factor = parse_number(flag, value);
    else if (flag == "--svm-c") o.svm.C = parse_number(flag, value);
    else if (flag == "--svm-gamma") o.svm.gamma = parse_number(flag, value);
    else if (flag == "--watershed-on") {
      if (value != "input" && value != "cube" && value != "features")
        throw UsageError("--watershed-on takes input, cube or features");
      o.watershed_on = value;
    } else if (flag == "--map-format") {
      if (value != "tif" && value != "img" && value != "mat" && value != "qdr")
        throw UsageError("--map-format takes tif, img, mat or qdr");
      o.map_format = value;
    } else throw UsageError("unknown option " + flag + "\n" + kUsage);
  }
  if (positional.size() != 2) throw UsageError(kUsage);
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
  // The ground truth's image is kept for the class names it may carry.
  const Image truth_image = o.ground_truth_image ? copy_image(o.ground_truth_image)
                                                 : load_image(registry, o.ground_truth);
  const LabelMap truth =
      map_from_image(truth_image.get(), "ground truth " + o.ground_truth, width, height);
  const uint32_t classes = truth.largest();
  if (classes == 0) throw std::runtime_error(o.ground_truth + " has no labelled pixel");
  make_directory(o.out);
  for (const char *name : {"accuracy.csv", "accuracy.json"})
    for (const std::string *in : {&o.cube, &o.ground_truth})
      if (same_file(o.out + "/" + name, *in))
        throw UsageError("refusing to write " + o.out + "/" + name + " over an input");

  const TrainingSplit split = draw_training_pixels(truth.data, truth.size(), classes, o.train, o.seed);
  std::printf("%s: %zu x %zu pixels, %u bands; %u classes, %zu training and %zu test pixels\n",
              o.cube.c_str(), width, height, get_image_bands(work.image.get()), classes,
              split.train.size(), split.test.size());
  for (uint32_t c = 1; c <= classes; ++c)
    if (split.pixels_per_class[c] == 0) std::printf("class %u: absent\n", c);

  std::array<size_t, 3> rgb_bands{};
  const std::vector<uint8_t> rgb = false_colour(work.image.get(), &rgb_bands);
  write_rgb_png(o.out + "/cube_false_colour.png", rgb.data(), width, height);
  write_class_map_png(o.out + "/ground_truth.png", truth.data, width, height);
  work.ground_truth = image_from_map(truth);

  int total = 0, number = 0;
  for (bool on : {baseline, denoise, profile, svm, watershed, vote, smooth}) total += on;
  std::vector<StageRecord> records;
  // Maps in the chosen format; where it can hold them, with the cube's
  // georeferencing, and class maps with the pictures' palette and the
  // ground truth's class names.
  const Image map_metadata = make_image(0, 0, 0, BV);
  {
    char error[CUBEDATA_ERROR_SIZE] = "";
    double transform[6];
    if (get_image_geotransform(work.image.get(), transform))
      set_image_geotransform(map_metadata.get(), transform);
    if (set_image_projection(map_metadata.get(), get_image_projection(work.image.get()), error))
      throw std::runtime_error(error);
  }
  auto save_labels = [&](const std::string &file, const LabelMap &map, bool class_map) {
    Image image = image_from_map(map);
    char error[CUBEDATA_ERROR_SIZE] = "";
    if (copy_image_metadata(image.get(), map_metadata.get(), error)) throw std::runtime_error(error);
    if (class_map) {
      const guint32 largest = std::max(map.largest(), classes);
      std::vector<guint8> palette;
      for (guint32 label = 0; label <= largest && label < 65536; ++label) {
        const std::array<uint8_t, 3> rgb = class_colour(label);
        palette.insert(palette.end(), rgb.begin(), rgb.end());
      }
      std::vector<const gchar *> names;
      for (guint32 i = 0; i < get_image_class_names_number(truth_image.get()); ++i)
        names.push_back(get_image_class_name(truth_image.get(), i));
      if (set_image_colour_table(image.get(), palette.data(), guint32(palette.size() / 3), error) ||
          set_image_class_names(image.get(), names.data(), guint32(names.size()), error))
        throw std::runtime_error(error);
    }
    save_image(registry, o.out + "/" + file + "." + o.map_format, image.get());
  };
  auto measure = [&](StageRecord &r, const std::string &file) {
    r.has_map = true;
    r.accuracy = measure_accuracy(truth.data, work.classification.data, split.test, classes);
    write_class_map_png(o.out + "/" + file + ".png", work.classification.data, width, height);
    save_labels(file, work.classification, true);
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
        });
    std::printf("  SVM: %zu features, C = %g, gamma = %g, %zu support vectors", r.features, r.C,
                r.gamma, r.support_vectors);
    if (r.cv_accuracy >= 0) std::printf(", cross-validated accuracy %.2f %%", 100 * r.cv_accuracy);
    std::printf("\n");
    measure(t.finish(), name);
  };
  // The pixel-wise classifier on the spectra alone, with the same training pixels.
  if (baseline) svm_stage("baseline");

  // The watershed's own image: the cube as loaded is read again from its
  // file when the stage comes (keeping a copy through the other stages would
  // hold a second cube all along), the denoised cube is copied when it is
  // there, and otherwise the working image itself is lent.
  Image watershed_input;
  if (denoise) {
    StageTimer t(records, "denoising", ++number, total);
    std::vector<std::string> values = o.denoise;
    if (values.size() < 2) {
      // A fixed threshold suits one value range only; take it from the noise.
      const double sigma = estimate_noise(work.image.get());
      if (values.empty()) values.push_back("2");
      values.push_back(short_number(o.denoise_factor * sigma));
      std::printf("  threshold %s from the noise estimate %.4g\n", values[1].c_str(), sigma);
    }
    call_plugin(*denoising, work, values);
    t.finish();
  }
  if (watershed && o.watershed_on == "cube" && profile) watershed_input = copy_image(work.image.get());
  if (profile) {
    StageTimer t(records, "pcaprofile", ++number, total);
    call_plugin(*pcaprofile, work, o.profile);
    t.finish();
  }
  if (svm) svm_stage("svm");
  if (watershed) {
    Workspace segment;
    const bool reload = o.watershed_on == "input" && (denoise || profile);
    const bool lend = !watershed_input && !reload;
    if (!lend) {
      // The features are no longer needed: only the image's size is, by the smoothing.
      free_image_data(work.image.get());
      segment.image = watershed_input ? std::move(watershed_input) : load_cube();
    } else {
      segment.image = std::move(work.image);
    }
    StageTimer t(records, "watershed", ++number, total);
    segment.ground_truth = image_from_map(truth);
    call_plugin(*shed, segment, {});
    work.segmentation = std::move(segment.segmentation);
    if (lend) work.image = std::move(segment.image);
    t.finish();
    save_labels("segmentation", work.segmentation, false);
    size_t gw = 0, gh = 0;
    std::vector<uint8_t> gradient;
    if (read_pgm("plugins/output/watershed.pgm", &gw, &gh, &gradient) && gw == width && gh == height)
      write_grey_png(o.out + "/watershed_gradient.png", gradient.data(), gw, gh);
  }
  if (vote) {
    StageTimer t(records, "shedvote", ++number, total);
    call_plugin(*shedvote, work, {});
    measure(t.finish(), "shedvote");
  }
  if (smooth) {
    StageTimer t(records, "smoothing", ++number, total);
    call_plugin(*smoothing, work, o.smooth);
    measure(t.finish(), "smoothing");
  }
  report(o, records, split, classes);
  std::printf("pictures, maps and accuracy files in %s/\n", o.out.c_str());
}

int command_classify(const PluginRegistry &registry, const Arguments &args) {
  run_classification(registry, parse_classify_options(args));
  return 0;
}

}  // namespace quindor
