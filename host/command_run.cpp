/*
 * command_run.cpp - `quindor run PLUGIN ...`: one processing plug-in on
 * files.  Loads the image and the maps, builds the parameter block from the
 * defaults and the -p values in order, calls `run`, and writes only what was
 * asked for.  No output may name an input, and every output is written
 * atomically by the format plug-ins.  The plug-in works in a temporary
 * folder, so its inspection images go with it unless --keep-inspection
 * names a folder to keep them in; then each picture the plug-in writes is
 * checked to be this run's, and a warning names one that is not (the
 * plug-ins go on without it, and so does the run).  -p values that do not
 * fit the fields are usage errors, and an image with NaN or infinite
 * samples is refused.
 */
#include <cstdio>

#include "host/workflow/classify.h"
#include "host/commands.h"
#include "host/inspection_check.h"
#include "host/options.h"
#include "host/plugin_run.h"

namespace quindor {

namespace {

const CommandHelp kHelp = {
    "run", "PLUGIN", "run one processing plug-in on files",
    "Runs one processing plug-in; -p gives its parameter fields in order (quindor plugins\n"
    "PLUGIN lists them), the others keep their defaults.  A value the plug-in would bring\n"
    "into its range is run as the plug-in reads it, with a warning saying what it uses."};

struct RunOptions {
  std::string plugin, image, save, gt, classification, segmentation, out_classification,
      out_segmentation, keep_inspection;
  std::vector<std::string> values;
};

RunOptions parse(const Arguments &args) {
  RunOptions o;
  auto into = [](std::string &field) { return [&field](const std::string &v) { field = v; }; };
  const auto param = [&o](const std::string &v) { o.values.push_back(v); };
  const std::vector<Option> table = {
      {"--image", "IN", into(o.image), "the image the plug-in runs on", "", Occurs::required},
      {"--save", "OUT", into(o.save), "write the image as the plug-in left it (MAT variable cube)"},
      {"--gt", "GT", into(o.gt), "the ground truth (else one is made from the maps' labels)"},
      {"--classification", "MAP", into(o.classification), "the classification map"},
      {"--segmentation", "MAP", into(o.segmentation),
       "the segmentation map: a root map or region labels"},
      {"--out-classification", "FILE", into(o.out_classification),
       "write the classification map (MAT variable classification)"},
      {"--out-segmentation", "FILE", into(o.out_segmentation),
       "write the segmentation map (MAT variable segmentation)"},
      {"--keep-inspection", "DIR", into(o.keep_inspection),
       "run in DIR and keep the plug-in's inspection images in DIR/plugins/output"},
      {"--param", "VALUE", param, "the next parameter field, in order", "-p", Occurs::repeated},
  };
  const std::vector<std::string> positional = parse_arguments(args, table, kHelp, 1, 1);
  o.plugin = positional[0];
  for (const std::string *out : {&o.save, &o.out_classification, &o.out_segmentation})
    for (const std::string *in : {&o.image, &o.gt, &o.classification, &o.segmentation})
      if (!out->empty() && !in->empty() && same_file(*out, *in))
        throw UsageError("refusing to write " + *out + " over an input");
  return o;
}

}  // namespace

int command_run(const PluginRegistry &registry, const Arguments &args) {
  const RunOptions o = parse(args);
  const ProcessingPlugin &plugin = registry.require_processing(o.plugin);
  // -p values that do not fit the plug-in's fields are the command line's
  // fault, refused before anything is read.
  const std::string refused = plugin.refused_values(o.values);
  if (!refused.empty()) throw UsageError(refused);

  Workspace work;
  work.image = load_image(registry, o.image);
  const size_t width = get_image_width(work.image.get()), height = get_image_height(work.image.get());
  // As classify refuses them: a NaN or infinite sample spreads through
  // whatever a plug-in computes from the samples.
  const NonFinite non_finite = count_non_finite(work.image.get());
  if (non_finite.samples != 0)
    throw std::runtime_error(non_finite_text(o.image, non_finite, width));
  if (!o.classification.empty())
    work.classification = load_map(registry, o.classification, "classification map", width, height);
  if (!o.segmentation.empty())
    work.segmentation = load_map(registry, o.segmentation, "segmentation map", width, height);
  LabelMap truth;
  if (!o.gt.empty()) truth = load_map(registry, o.gt, "ground truth", width, height);

  const InspectionFolder folder = o.keep_inspection.empty()
                                     ? InspectionFolder::temporary()
                                     : InspectionFolder(o.keep_inspection);
  const PictureCheck pictures(folder, o.keep_inspection.empty()
                                          ? std::vector<std::string>()
                                          : inspection_images(plugin.id));
  run_plugin_on_maps(plugin, work, std::move(truth), o.values, folder);
  if (!o.keep_inspection.empty()) {
    std::printf("inspection images under %s\n", folder.output_file("").c_str());
    warn_missing_pictures(pictures);
  }

  if (!o.save.empty()) save_image(registry, o.save, work.image.get(), false, "cube");
  if (!o.out_classification.empty()) {
    if (work.classification.data == nullptr)
      throw std::runtime_error("there is no classification map to write");
    save_map(registry, o.out_classification, work.classification, "classification");
  }
  if (!o.out_segmentation.empty()) {
    if (work.segmentation.data == nullptr)
      throw std::runtime_error("there is no segmentation map to write");
    save_map(registry, o.out_segmentation, work.segmentation, "segmentation");
  }
  return 0;
}

}  // namespace quindor
