/*
 * classify_results.h - what a classification run leaves, written: the
 * accuracy tables, accuracy.json with the run's parameters (from its stage
 * plan), the confusion tables, report.html, and every map and picture, on a
 * writer thread beside the stages.  The single-process runner and the
 * results of stages computed elsewhere (write_classification_results, for
 * quindor.dask) both end here, so the two write the same bytes.
 */
#ifndef QUINDOR_WORKFLOW_CLASSIFY_RESULTS_H
#define QUINDOR_WORKFLOW_CLASSIFY_RESULTS_H

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/workflow/classify.h"
#include "host/workflow/pictures.h"
#include "host/workflow/run_manifest.h"
#include "host/workflow/write_queue.h"

namespace quindor {

void make_directory(const std::string &path);

// The fields a plug-in receives: `values` over its defaults (none without a plug-in).
std::vector<std::string> sent_fields(const ProcessingPlugin *plugin,
                                     const std::vector<std::string> &values);

// What the denoising stage used; `cube_scale` is the factor the cube was
// multiplied by before the plug-in ran (1: as loaded), so the threshold in
// the cube's units is the field's value divided by it.
struct DenoiseRecord {
  std::vector<std::string> fields;
  double threshold = 0, cube_scale = 1, noise_estimate = NAN;
  bool estimated = false;
};

// Where a run's maps, pictures and reports go.  Class maps are written, and
// drawn, with their original labels; maps in the chosen format, where it can
// hold them with the cube's georeferencing, and class maps with the
// pictures' palette and the class names (--class-names, else the ground
// truth's own).  `cube` (for its
// georeferencing) and `truth_image` (for class names) may be null.  Maps and
// pictures are written on the writer thread from copies of the maps, while
// the stages go on; finish() waits for them (and throws a failed write).  A
// run without files (o.files false) writes none of them.  A run with files
// first clears the folder of the previous run's and lists each of its own
// in run.json before writing it (run_manifest.h).
class RunWriter {
 public:
  // `picture_lane`: the pictures are written on a writer thread of their own
  // beside the maps' (for results that come all at once, computed elsewhere,
  // where nothing else runs beside the writes); otherwise both go in one line.
  RunWriter(const PluginRegistry &registry, const ClassifyOptions &o, const RunLabels &run,
            image_struct *cube, image_struct *truth_image, size_t width, size_t height,
            bool picture_lane = false);

  std::vector<Picture> pictures;
  // The classes' names by original label: --class-names, or else the
  // ground truth's own (none: labels are shown as numbers).
  ClassNames class_names;
  // accuracy.json's "bands" and "nodata" parameters: what was done to the
  // cube before the stages (cube_preparation.h).
  std::string preparation_json;

  void write_false_colour(std::vector<uint8_t> rgb, const FalseColourChoice &choice);
  // The same from copies of the three bands, stretched on the writer thread.
  void write_false_colour(std::shared_ptr<FalseColourPlanes> planes);
  // The ground truth's picture and, with --train-map, the training map's.
  void write_truth_pictures();
  // The split as two maps in the run's map format, train.EXT and test.EXT:
  // the training and the test pixels with their labels, 0 elsewhere, so
  // another run or tool can take the same split (--train-map train.EXT
  // with test.EXT as the ground truth).
  void write_split();
  // A stage's class map in dense numbers: its picture and its file.
  void write_class_map(const std::string &file, const LabelMap &map);
  // The segmentation's file and the gradient's picture, its contrast stretched.
  void write_segmentation(const LabelMap &segmentation, std::vector<uint8_t> *gradient);
  // A plug-in picture this run did not get: the report says so in its place.
  void leave_out(const std::string &title, const std::string &why) {
    pictures.push_back({title, "", why});
  }
  // The scene's size and the pictures' enlargement, for the report.
  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t picture_scale() const { return picture_scale_; }
  // Waits for every map and picture handed over; throws the first failed write.
  void finish();
  // The path of `name` (relative to the folder), listed in run.json as one
  // of this run's files before it is written.
  std::string output_path(const std::string &name);
  // The inspection images `plugin_id` is about to write into the folder, listed.
  void list_inspection_images(const char *plugin_id);
  // Everything is written: run.json's last version, with the run's parameters.
  void finish_manifest(const std::string &parameters);

 private:
  // The map `file` saved at `path` (from map_path).
  void save_labels(const std::string &path, const std::string &file, const LabelMap &map,
                   bool class_map) const;
  // The path of the map `file` in --map-format, its files listed.
  std::string map_path(const std::string &file);
  // A class map in dense numbers: its picture and, with `with_file`, its file.
  void write_map_picture(const std::string &file, const LabelMap &map, bool with_file);

  const PluginRegistry &registry_;
  const ClassifyOptions &o_;
  const RunLabels &run_;
  image_struct *truth_image_;
  const size_t width_, height_, picture_scale_;
  const Image metadata_;
  std::unique_ptr<RunManifest> manifest_;  // none without files
  WriteQueue &pictures_lane() { return picture_writes_ ? *picture_writes_ : writes_; }
  // Last: their threads end before the members their jobs read.
  std::unique_ptr<WriteQueue> picture_writes_;
  WriteQueue writes_;
};

// The run's parameters (from its plan: the fields each plug-in stage was
// sent; `executor`, JSON, where stages computed elsewhere ran, empty for
// this process), the writes waited for, and its report; returns what the
// run leaves.
ClassificationResult finish_run(const PluginRegistry &registry, const ClassifyOptions &o,
                                const std::vector<PlannedStage> &plan, const RunLabels &run,
                                RunWriter &writer, std::vector<StageRecord> records,
                                const DenoiseRecord *denoise, const DenoiseScaling *denoise_used,
                                std::vector<std::pair<std::string, LabelMap>> maps,
                                LabelMap segmentation, const std::string &executor = "");

}  // namespace quindor

#endif
