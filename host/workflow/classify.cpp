/*
 * classify.cpp - the single-process runner of the classification workflow:
 * the stage plan walked in order, each stage timed, the cube each one asks
 * for lent, kept or read again; the results go to classify_results.
 *
 * Every plug-in stage goes through call_plugin, exactly as the application
 * drives a plug-in, with --out as the plug-ins' working directory so their
 * inspection images stay with the run.  The image the watershed segments
 * is, by default, the cube as loaded; --watershed-on cube takes it after
 * denoising, features the classifier's feature cube.  The ground truth's
 * labels are numbered 1..K for the work (label_set.h) and every map is
 * written with the original values.
 */
#include "host/workflow/classify.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "host/workflow/accuracy.h"
#include "host/workflow/background_release.h"
#include "host/workflow/chain_model.h"
#include "host/workflow/classify_results.h"
#include "host/workflow/cube_preparation.h"
#include "host/image_files.h"
#include "host/workflow/denoise_units.h"
#include "host/interrupt.h"
#include "host/inspection_check.h"
#include "host/workflow/label_set.h"
#include "host/workflow/noise_estimate.h"
#include "host/progress.h"
#include "host/options.h"
#include "host/workflow/pictures.h"
#include "host/plugin_call.h"
#include "host/segmentation_forms.h"

namespace quindor {

namespace {

using Clock = std::chrono::steady_clock;

// Limit on the longer side of a picture after scaling, in picture pixels. For a scene 610 rows
// high a scale of 26 gives 15860 and passes, while 27 gives 16470 and is refused.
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
  // Borrowed from run_classification, whose vector must outlive the timer.
  std::vector<StageRecord> &records_;
  int number_, total_;
  Clock::time_point start_;
};

// Makes an image of the same size and layout with samples of its own, so that a plug-in can
// overwrite one while the other keeps its values. The equal layout is what allows the samples to
// be copied as one block.
Image copy_image(image_struct *source) {
  Image copy = make_image(get_image_width(source), get_image_height(source),
                          get_image_bands(source), get_image_data_type(source));
  // The first factor is widened before multiplying, so the product does not wrap at 32 bits: 50000
  // x 50000 x 2 is 5,000,000,000 samples.
  const size_t count =
      size_t(get_image_width(source)) * get_image_height(source) * get_image_bands(source);
  std::memcpy(get_image_data(copy.get()), get_image_data(source), count * sizeof(double));
  return copy;
}

}  // namespace

RunLabels predicted_labels(const ChainModel &model, const std::string &name, LabelMap truth,
                           size_t width, size_t height, const CubePreparation *prepared) {
  RunLabels run{LabelSet(model.classes.data(), model.classes.size()), {}, {}, {}};
  const uint32_t classes = run.labels.classes();
  run.split.pixels_per_class.assign(size_t(classes) + 1, 0);
  run.split.train_per_class.assign(size_t(classes) + 1, 0);
  if (!truth.data) truth = LabelMap(width, height);
  if (prepared) clear_nodata(truth.data, *prepared);  // no spectrum to test
  for (size_t p = 0; p < truth.size(); ++p) {
    const uint32_t label = truth.data[p];
    if (label == 0) continue;
    const uint32_t dense = run.labels.dense(label);
    if (dense == 0)
      throw std::runtime_error(name + " holds the label " + std::to_string(label) +
                               ", which the model has no class for");
    truth.data[p] = dense;
    run.split.test.push_back(p);
    ++run.split.pixels_per_class[dense];
  }
  run.truth = std::move(truth);
  return run;
}

RunLabels label_run(const PluginRegistry &registry, const ClassifyOptions &o, LabelMap truth,
                    const CubePreparation *prepared) {
  const size_t width = truth.width, height = truth.height;
  LabelMap train;
  if (o.train_map_image) {
    train = map_from_image(o.train_map_image, "training map " + o.train_map, width, height);
    if (train.largest() == 0) throw std::runtime_error(o.train_map + " has no labelled pixel");
  } else if (!o.train_map.empty()) {
    train = load_map(registry, o.train_map, "training map", width, height);
    if (train.largest() == 0) throw std::runtime_error(o.train_map + " has no labelled pixel");
  }
  // A no-data pixel has no spectrum to train on or to test.
  if (prepared) {
    clear_nodata(truth.data, *prepared);
    if (train.data) clear_nodata(train.data, *prepared);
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
    } catch (const ClassTooSmall &e) {
      // Named by its label as the ground truth has it.
      const std::string too_small =
          "--train " + o.train_text + ": class " + std::to_string(labels.original(e.class_number)) +
          " would keep no test pixel (it has " + std::to_string(e.pixels) + " labelled pixel" +
          (e.pixels == 1 ? "" : "s");
      if (e.by_minimum)
        throw UsageError(too_small + ", and --train-min is " + std::to_string(o.train.minimum) +
                         "); a smaller --train-min (at most " + std::to_string(e.pixels - 1) +
                         ") leaves it one");
      throw UsageError(too_small +
                       "); it takes a share or a count per class that leaves every class a test "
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
  check_field_values(o, width, height, bands);
  if (o.files) refuse_outputs_over_inputs(o);
}

std::string non_finite_text(const std::string &cube, const NonFinite &found, size_t width) {
  return cube + ": " + std::to_string(found.pixels) + " pixel" + (found.pixels == 1 ? "" : "s") +
         " (the first at x " + std::to_string(found.first_pixel % width) + ", y " +
         std::to_string(found.first_pixel / width) + ") hold " + std::to_string(found.samples) +
         " NaN or infinite samples; mend or crop the cube first";
}

ClassificationResult run_classification(const PluginRegistry &registry, const ClassifyOptions &o,
                                        OwnCube own) {
  const std::vector<PlannedStage> plan = plan_stages(o);
  // Resolve every plug-in first, so a missing one stops the run before any work.
  std::vector<const ProcessingPlugin *> plugins;
  for (const PlannedStage &s : plan)
    plugins.push_back(s.plugin ? &registry.require_processing(s.plugin) : nullptr);
  if (o.files) refuse_outputs_over_inputs(o);

  BackgroundRelease released;  // the watershed's cube, freed beside the last stages
  Workspace work;
  // The cube as loaded, read again for the watershed: from the caller's
  // record when it gave one.
  auto load_loaded = [&] {
    if (own.again) return own.again();
    return o.cube_image ? copy_image(o.cube_image) : load_image(registry, o.cube);
  };
  work.image = own.cube ? std::move(own.cube) : load_loaded();
  const size_t width = get_image_width(work.image.get()), height = get_image_height(work.image.get());
  if (width == 0 || height == 0 || get_image_bands(work.image.get()) == 0)
    throw std::runtime_error(o.cube + " holds no samples");
  // Bad bands go and no-data pixels take their nearest valid spectrum before anything
  // looks at the samples; every later copy of the cube as loaded alike.
  const CubePreparation prepared = prepare_cube(work.image, o);
  auto load_cube = [&] { return apply_preparation(load_loaded(), prepared); };
  // A NaN or infinite sample spreads through the wavelets, the principal
  // components and the classifier's standardisation: the whole chain would
  // be computed from it.  Stand-in values would decide the result instead,
  // so such a cube is refused and the pixels named.
  const NonFinite non_finite = count_non_finite(work.image.get());
  if (non_finite.samples != 0) throw std::runtime_error(non_finite_text(o.cube, non_finite, width));
  const ChainModel *fitted = o.fitted;  // applied instead of fitting
  if (fitted) check_model_bands(*fitted, o.cube, work.image.get());
  check_run(o, width, height, get_image_bands(work.image.get()));
  // What the run fits, kept when asked for: the cube's bands first.
  ChainModel fitting;
  if (o.fit_model) {
    fitting.bands = get_image_bands(work.image.get());
    guint32 count = 0;
    const gdouble *wavelengths = get_image_wavelengths(work.image.get(), &count);
    if (wavelengths && count == fitting.bands) fitting.wavelengths.assign(wavelengths, wavelengths + count);
    fitting.steps = o.steps;
    fitting.watershed_on = o.watershed_on;
  }
  // The ground truth's image is kept for the class names it may carry.
  const bool has_truth = o.has_ground_truth();
  const Image truth_image = !has_truth              ? Image()
                            : o.ground_truth_image ? copy_image(o.ground_truth_image)
                                                   : load_image(registry, o.ground_truth);
  LabelMap truth_map = has_truth ? map_from_image(truth_image.get(),
                                                  "ground truth " + o.ground_truth, width, height)
                                 : LabelMap();
  const RunLabels run = fitted ? predicted_labels(*fitted, o.ground_truth, std::move(truth_map),
                                                  width, height, &prepared)
                               : label_run(registry, o, std::move(truth_map), &prepared);
  if (o.fit_model)
    for (uint32_t c = 1; c <= run.labels.classes(); ++c)
      fitting.classes.push_back(run.labels.original(c));
  const LabelSet &labels = run.labels;
  const uint32_t classes = labels.classes();
  const TrainingSplit &split = run.split;
  const LabelMap &truth = run.truth;
  if (o.files) make_directory(o.out);
  // The plug-ins work in --out: their inspection images stay with the run.
  // A run that writes no files gives them a folder of their own, removed after.
  const InspectionFolder folder = o.files ? InspectionFolder(o.out) : InspectionFolder::temporary();

  if (fitted)
    std::printf("%s: %s; the model %s: %u classes; %zu test pixels\n", o.cube.c_str(),
                size_text(height, width, get_image_bands(work.image.get())).c_str(),
                o.model.c_str(), classes, split.test.size());
  else
    std::printf("%s: %s; %u classes, %zu training and %zu test pixels\n", o.cube.c_str(),
                size_text(height, width, get_image_bands(work.image.get())).c_str(), classes,
                split.train.size(), split.test.size());
  for (uint32_t c = 1; c <= classes && !fitted; ++c)
    if (split.train_per_class[c] == 0) std::printf("class %u: no training pixel\n", labels.original(c));
  std::fputs(preparation_text(prepared).c_str(), stdout);

  RunWriter writer(registry, o, run, work.image.get(), truth_image.get(), width, height);
  writer.preparation_json = preparation_json(prepared, o);
  if (o.files)
    writer.write_false_colour(
        std::make_shared<FalseColourPlanes>(false_colour_planes(work.image.get())));
  // The plug-ins read only the ground truth's size and its largest label,
  // the class count: a model applied hands them a record of its K classes,
  // whatever labels the scene's ground truth holds, if it has one.
  auto plugin_truth = [&] {
    if (!fitted) return image_from_map(truth);
    LabelMap count(width, height);
    count.data[0] = classes;
    return image_from_map(count);
  };
  work.ground_truth = plugin_truth();

  // --repeat: the draws after the first, seeds seed + 1 upwards.  Only the
  // stages that depend on the training pixels run again for each (the
  // classifiers, then the vote and smoothing of that draw's map); the
  // cubes and the segmentation are the first draw's.  Their plug-in calls
  // go to a folder of their own, so the run's inspection images stay the
  // first draw's, as its maps and pictures do.
  struct Draw {
    uint64_t seed;
    TrainingSplit split;
    LabelMap classification;  // the last classifier's map, then voted and smoothed
  };
  std::vector<Draw> draws;
  for (size_t k = 1; k < o.repeat; ++k)
    draws.push_back({o.seed + k,
                     draw_training_pixels(truth.data, truth.size(), classes, o.train, o.seed + k),
                     LabelMap()});
  std::optional<InspectionFolder> draw_folder;
  if (!draws.empty()) draw_folder.emplace(InspectionFolder::temporary());
  // A later draw's figures from its map, no-data pixels cleared as measure
  // clears the first draw's.
  auto draw_figures = [&](Draw &d) {
    clear_nodata(d.classification.data, prepared);
    return measure_accuracy(truth.data, d.classification.data, d.split.test, classes);
  };
  // Each later draw's map through the stage's plug-in; their figures.
  auto draw_again = [&](const ProcessingPlugin &plugin, const std::vector<std::string> &fields) {
    std::vector<Accuracy> figures;
    for (Draw &d : draws) {
      stop_if_interrupted();
      std::swap(work.classification, d.classification);
      call_plugin(plugin, work, fields, *draw_folder);
      std::swap(work.classification, d.classification);
      figures.push_back(draw_figures(d));
    }
    return figures;
  };
  // The first draw's figures and then the others', into the stage's record.
  auto keep_draws = [&](StageRecord &r, std::vector<Accuracy> later) {
    if (draws.empty()) return;
    r.draws.push_back(r.accuracy);
    r.draws.insert(r.draws.end(), later.begin(), later.end());
  };

  const int total = int(plan.size());
  int number = 0;
  std::vector<StageRecord> records;
  std::vector<std::pair<std::string, LabelMap>> maps;
  writer.write_truth_pictures();
  // The split is known before any stage: its maps are written while the
  // first stage runs rather than behind the last stage's.
  if (!fitted) writer.write_split();
  // A class map's accuracy; the map is kept in its original labels and
  // handed to the writer.
  auto measure = [&](StageRecord &r, const std::string &file) {
    // No-data pixels have no class in any map; the vote and the smoothing
    // after this stage see them so (the vote gives them no vote).
    clear_nodata(work.classification.data, prepared);
    r.has_map = has_truth;  // a model applied without a ground truth has no figures
    if (has_truth)
      r.accuracy = measure_accuracy(truth.data, work.classification.data, split.test, classes);
    LabelMap original(width, height);
    std::copy(work.classification.data, work.classification.data + original.size(), original.data);
    labels.to_original(original.data, original.size());
    maps.emplace_back(file, std::move(original));
    writer.write_class_map(file, work.classification);
  };

  auto svm_stage = [&](const char *name) {
    StageTimer t(records, name, ++number, total);
    work.classification = LabelMap(width, height);
    const bool baseline = std::string(name) == "baseline";
    if (fitted) {
      // The classifier fitted on the model's scene, with its standardisation.
      const TrainedSvm &svm = baseline ? fitted->baseline : fitted->svm;
      std::printf("  the model's classifier: %zu features, C = %g, gamma = %g, %zu support "
                  "vectors; predicting %zu pixels\n",
                  svm.report.features, svm.report.C, svm.report.gamma, svm.report.support_vectors,
                  width * height);
      std::fflush(stdout);
      predict_image(svm, work.image.get(), work.classification.data);
      StageRecord &record = t.finish();
      record.has_svm = true;
      record.svm = svm.report;
      measure(record, name);
      return;
    }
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
        },
        o.fit_model ? (baseline ? &fitting.baseline : &fitting.svm)
                    : nullptr);
    if (r.grid_skipped)
      std::printf("  (no grid: %d folds need at least %d training pixels)\n", o.svm.folds,
                  2 * o.svm.folds);
    std::printf("  SVM: %zu features, C = %g, gamma = %g, %zu support vectors", r.features, r.C,
                r.gamma, r.support_vectors);
    if (r.cv_accuracy >= 0) std::printf(", cross-validated accuracy %.2f %%", 100 * r.cv_accuracy);
    std::printf("\n");
    std::vector<Accuracy> later;
    for (Draw &d : draws) {
      SvmSettings settings = o.svm;
      settings.seed = d.seed;
      d.classification = LabelMap(width, height);
      const SvmReport dr = classify_pixels(
          work.image.get(), truth.data, d.split.train, settings, d.classification.data, {},
          [](const GridPoint &) { stop_if_interrupted(); });
      later.push_back(draw_figures(d));
      std::printf("  draw with seed %llu: C = %g, gamma = %g, %zu support vectors; OA %s %%\n",
                  static_cast<unsigned long long>(d.seed), dr.C, dr.gamma, dr.support_vectors,
                  percent_text(later.back().overall).c_str());
      std::fflush(stdout);
    }
    StageRecord &record = t.finish();
    record.has_svm = true;
    record.svm = r;
    measure(record, name);
    keep_draws(record, std::move(later));
  };

  // A cube a later stage wants after the working image has moved on.
  Image kept;
  LabelMap segmentation;  // as the watershed left it, for the result
  DenoiseScaling denoise_used;
  DenoiseRecord denoise_record;
  bool denoised = false;
  for (size_t i = 0; i < plan.size(); ++i) {
    const PlannedStage &stage = plan[i];
    const ProcessingPlugin *plugin = plugins[i];
    writer.list_inspection_images(stage.plugin);  // the plug-ins write into --out too
    switch (stage.step) {
      case Step::kBaseline:
      case Step::kSvm:
        // The pixel-wise classifier: on the spectra alone for the baseline,
        // with the same training pixels.
        svm_stage(stage.name);
        break;
      case Step::kDenoise: {
        StageTimer t(records, stage.name, ++number, total);
        std::vector<std::string> values = stage.fields;
        double threshold = 0;
        if (fitted) {
          // The threshold fitted on the model's scene, in the cube's units.
          threshold = fitted->denoise_threshold;
          values.resize(2);
          std::printf("  the model's threshold\n");
        } else if (values.size() < 2) {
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
        if (o.fit_model) {
          fitting.denoise_fields = {sent_fields(plugin, stage.fields).at(0)};
          fitting.denoise_threshold = threshold;
        }
        values[1] = denoise_used.field;
        std::printf("  threshold %.4g in the cube's units (the plug-in works on the cube x %g, "
                    "threshold %s)\n",
                    denoise_used.threshold, denoise_used.scale, denoise_used.field.c_str());
        denoise_record.fields = sent_fields(plugin, values);
        denoise_record.threshold = denoise_used.threshold;
        denoise_record.cube_scale = denoise_used.scale;
        scale_samples(work.image.get(), denoise_used.scale);
        call_plugin(*plugin, work, values, folder);
        scale_samples(work.image.get(), denoise_used.scale, true);
        t.finish();
        denoised = true;
        break;
      }
      case Step::kProfile: {
        StageTimer t(records, stage.name, ++number, total);
        if (fitted) {
          // The plug-in's result with the model's shifts, means and axes,
          // through its own kernels: the plug-in fits them on the cube it gets.
          std::printf("  the model's principal axes: %zu components, %zu profile planes\n",
                      fitted->profile.pcas, fitted->profile.planes());
          std::fflush(stdout);
          Image features = apply_profile_step(work.image.get(), fitted->profile);
          BackgroundRelease::free_samples_now(work.image.get());
          work.image = std::move(features);
        } else {
          if (o.fit_model) {
            fitting.profile_fields = sent_fields(plugin, stage.fields);
            fitting.profile = fit_profile_step(work.image.get(), fitting.profile_fields);
          }
          call_plugin(*plugin, work, stage.fields, folder);
        }
        t.finish();
        break;
      }
      case Step::kWatershed: {
        Workspace segment;
        if (stage.releases_working) {
          // The features are no longer needed: only the image's size is, by the smoothing.
          BackgroundRelease::free_samples_now(work.image.get());
          segment.image = stage.source == CubeSource::kKept ? std::move(kept) : load_cube();
        } else {
          segment.image = std::move(work.image);
        }
        StageTimer t(records, stage.name, ++number, total);
        segment.ground_truth = plugin_truth();
        // The plug-in goes on without its gradient file; an earlier one in --out
        // must not be drawn as this run's.
        const PictureCheck gradient_file(folder, {"watershed.pgm"});
        call_plugin(*plugin, segment, stage.fields, folder);
        work.segmentation = std::move(segment.segmentation);
        if (!stage.releases_working)
          work.image = std::move(segment.image);
        else
          released.release(std::move(segment.image));
        t.finish();
        segmentation = LabelMap(width, height);
        std::copy(work.segmentation.data, work.segmentation.data + segmentation.size(),
                  segmentation.data);
        if (!o.files) break;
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
        break;
      }
      case Step::kVote: {
        StageTimer t(records, stage.name, ++number, total);
        std::printf("  %s\n", describe_segmentation(prepare_segmentation(work.segmentation,
                                                                          RootOrder::kRowMajor),
                                                     RootOrder::kRowMajor).c_str());
        const PictureCheck label_map_file(folder, {"majorityVote.pgm"});
        call_plugin(*plugin, work, stage.fields, folder);
        if (o.files && !warn_missing_pictures(label_map_file, "the report notes it").empty())
          writer.leave_out("the vote's label map",
                           label_map_file.not_written_text("majorityVote.pgm"));
        std::vector<Accuracy> later = draw_again(*plugin, stage.fields);
        StageRecord &record = t.finish();
        measure(record, stage.name);
        keep_draws(record, std::move(later));
        break;
      }
      case Step::kSmooth: {
        StageTimer t(records, stage.name, ++number, total);
        if (o.fit_model) fitting.smooth_fields = sent_fields(plugin, stage.fields);
        call_plugin(*plugin, work, stage.fields, folder);
        std::vector<Accuracy> later = draw_again(*plugin, stage.fields);
        StageRecord &record = t.finish();
        measure(record, stage.name);
        keep_draws(record, std::move(later));
        break;
      }
    }
    if (stage.keeps_output) kept = copy_image(work.image.get());
  }
  std::string model_bytes;
  if (o.fit_model) {
    model_bytes = chain_model_bytes(fitting);
    if (!o.save_model.empty()) {
      save_chain_model_bytes(o.save_model, model_bytes);
      std::printf("model in %s\n", o.save_model.c_str());
    }
  }
  ClassificationResult result =
      finish_run(registry, o, plan, run, writer, std::move(records),
                 denoised ? &denoise_record : nullptr, denoised ? &denoise_used : nullptr,
                 std::move(maps), std::move(segmentation));
  result.model = std::move(model_bytes);
  return result;
}

}  // namespace quindor
