/*
 * blocks_module.cpp - the _blocks extension under the `quindor` package: the
 * kernels of the classification chain called on one block of a cube at a
 * time, for quindor.dask.  A cube too large for one process is worked on as
 * row blocks, pixel blocks or band chunks; each function here is one such
 * task, and the reductions between them are exposed in the same order the
 * single-process kernels use, so that the distributed chain gives the
 * plug-ins' bits.  The code is the plug-ins' own kernel libraries and the
 * host's workflow pieces, linked in, not copies of them.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CA-WSHED.h"
#include "accuracy.h"
#include "classify.h"
#include "commands.h"
#include "image_files.h"
#include "noise_estimate.h"
#include "plugin_registry.h"
#include "svm_classifier.h"
#include "training_split.h"

namespace py = pybind11;

namespace quindor {
namespace {

template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

void require_dimensions(const py::array &array, py::ssize_t dimensions, const char *what) {
  if (array.ndim() != dimensions)
    throw std::invalid_argument(std::string(what) + " must have " + std::to_string(dimensions) +
                                " dimensions, not " + std::to_string(array.ndim()));
}

// The options of `quindor classify` given as its words, as Python values.
py::dict classify_settings(const std::vector<std::string> &words) {
  const ClassifyOptions o = parse_classify_options(words);
  py::dict d;
  d["steps"] = o.steps;
  d["denoise"] = o.denoise;
  d["profile"] = o.profile;
  d["smooth"] = o.smooth;
  d["denoise_factor"] = o.denoise_factor;
  d["seed"] = o.seed;
  d["watershed_on"] = o.watershed_on;
  d["out"] = o.out;
  d["map_format"] = o.map_format;
  return d;
}

// The training and test pixels (row-major indices) of a ground truth.
py::dict training_split(const py::array &truth_in, const std::vector<std::string> &words) {
  const ClassifyOptions o = parse_classify_options(words);
  const Array<uint32_t> truth = Array<uint32_t>::ensure(truth_in);
  if (!truth) throw py::error_already_set();
  require_dimensions(truth, 2, "the ground truth");
  const size_t pixels = size_t(truth.size());
  uint32_t classes = 0;
  for (size_t p = 0; p < pixels; ++p) classes = std::max(classes, truth.data()[p]);
  if (classes == 0) throw std::runtime_error("the ground truth has no labelled pixel");
  const TrainingSplit split = draw_training_pixels(truth.data(), pixels, classes, o.train, o.seed);
  py::dict d;
  d["train"] = py::array_t<int64_t>(split.train.size(), reinterpret_cast<const int64_t *>(split.train.data()));
  d["test"] = py::array_t<int64_t>(split.test.size(), reinterpret_cast<const int64_t *>(split.test.data()));
  d["classes"] = classes;
  return d;
}

// Each band's noise level of a band chunk (rows, columns, bands).
py::array_t<double> noise_levels(const py::array &chunk_in) {
  const Array<double> chunk = Array<double>::ensure(chunk_in);
  if (!chunk) throw py::error_already_set();
  require_dimensions(chunk, 3, "the chunk");
  const size_t height = chunk.shape(0), width = chunk.shape(1), bands = chunk.shape(2);
  py::array_t<double> levels{py::ssize_t(bands)};
  double *level = levels.mutable_data();
  std::vector<double> differences;
  {
    py::gil_scoped_release unlocked;
    for (size_t b = 0; b < bands; ++b)
      level[b] = width < 2 || height == 0
                                     ? 0.0
                                     : band_noise_level(chunk.data() + b, bands, width, height,
                                                        differences);
  }
  return levels;
}

// The SVM trained once, carried to the workers as bytes.
struct Classifier {
  TrainedSvm svm;
};

Classifier train_classifier(const py::array &features_in, const py::array &targets_in,
                            const std::vector<std::string> &words) {
  const ClassifyOptions o = parse_classify_options(words);
  const Array<double> features = Array<double>::ensure(features_in);
  const Array<uint32_t> targets = Array<uint32_t>::ensure(targets_in);
  if (!features || !targets) throw py::error_already_set();
  require_dimensions(features, 2, "the training features");
  const size_t n = features.shape(0);
  if (size_t(targets.size()) != n) throw std::invalid_argument("one class per training pixel");
  FeatureView view;
  view.data = features.data();
  view.pixels = n;
  view.bands = features.shape(1);
  view.band_sequential = false;
  std::vector<size_t> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = i;
  py::gil_scoped_release unlocked;
  return Classifier{train_svm(view, targets.data(), rows, o.svm)};
}

// Classes of a row block (rows, columns, features).
py::array_t<uint32_t> predict(const Classifier &c, const py::array &block_in) {
  const Array<double> block = Array<double>::ensure(block_in);
  if (!block) throw py::error_already_set();
  require_dimensions(block, 3, "the feature block");
  FeatureView view;
  view.data = block.data();
  view.pixels = size_t(block.shape(0)) * size_t(block.shape(1));
  view.bands = block.shape(2);
  view.band_sequential = false;
  py::array_t<uint32_t> out({block.shape(0), block.shape(1)});
  uint32_t *labels = out.mutable_data();
  py::gil_scoped_release unlocked;
  c.svm.predict_all(view, labels);
  return out;
}

py::dict svm_report(const Classifier &c) {
  py::dict d;
  d["C"] = c.svm.report.C;
  d["gamma"] = c.svm.report.gamma;
  d["features"] = c.svm.report.features;
  d["support_vectors"] = c.svm.report.support_vectors;
  d["cv_accuracy"] = c.svm.report.cv_accuracy;
  return d;
}

// The cellular-automaton watershed of a whole 8-bit relief, as root indices.
py::array_t<uint32_t> watershed_labels(const py::array &relief_in) {
  const Array<uint8_t> relief = Array<uint8_t>::ensure(relief_in);
  if (!relief) throw py::error_already_set();
  require_dimensions(relief, 2, "the relief");
  py::array_t<uint32_t> labels({relief.shape(0), relief.shape(1)});
  bool done = true;
  if (relief.size()) {
    py::gil_scoped_release unlocked;
    done = watershed::ca_watershed(relief.data(), reinterpret_cast<int32_t *>(labels.mutable_data()),
                                   relief.shape(1), relief.shape(0));
  }
  if (!done) throw std::runtime_error("the watershed found no memory or too many pixels");
  return labels;
}

LabelMap label_map(const py::object &object, const char *what) {
  const Array<uint32_t> labels = Array<uint32_t>::ensure(object);
  if (!labels) throw py::error_already_set();
  require_dimensions(labels, 2, what);
  LabelMap map(labels.shape(1), labels.shape(0));
  if (map.size()) std::memcpy(map.data, labels.data(), map.size() * sizeof(guint32));
  return map;
}

std::unique_ptr<PluginRegistry> registry_;

// The files and accuracy report of a run whose stages were computed here:
// `stages` holds (name, seconds, class map or None).
void write_results(const std::string &plugin_directory, const std::vector<std::string> &words,
                   const py::object &truth_in, const py::list &stages, const py::object &segmentation_in,
                   const py::object &gradient_in) {
  if (!registry_) registry_ = std::make_unique<PluginRegistry>(plugin_directory);
  const ClassifyOptions o = parse_classify_options(words);
  const LabelMap truth = label_map(truth_in, "the ground truth");
  std::vector<ComputedStage> computed;
  for (const py::handle &entry : stages) {
    const py::tuple stage = py::reinterpret_borrow<py::tuple>(entry);
    ComputedStage c;
    c.name = stage[0].cast<std::string>();
    c.seconds = stage[1].cast<double>();
    if (!stage[2].is_none()) c.map = label_map(stage[2], "a class map");
    computed.push_back(std::move(c));
  }
  LabelMap segmentation;
  if (!segmentation_in.is_none()) segmentation = label_map(segmentation_in, "the segmentation");
  Array<uint8_t> gradient;
  if (!gradient_in.is_none()) gradient = Array<uint8_t>::ensure(gradient_in);
  if (gradient && size_t(gradient.size()) != segmentation.size())
    throw std::invalid_argument("the gradient and the segmentation differ in size");
  py::gil_scoped_release unlocked;
  write_classification_results(*registry_, o, truth, computed,
                               segmentation.data ? &segmentation : nullptr,
                               gradient ? gradient.data() : nullptr);
}

}  // namespace
}  // namespace quindor

PYBIND11_MODULE(_blocks, m) {
  using namespace quindor;
  m.doc() = "Kernels of the classification chain on one block; use quindor.dask.";
  py::register_exception<UsageError>(m, "UsageError", PyExc_ValueError);
  m.def("classify_settings", &classify_settings, py::arg("words"));
  m.def("training_split", &training_split, py::arg("truth"), py::arg("words"));
  m.def("noise_levels", &noise_levels, py::arg("chunk"));
  m.def("median_noise_level", &median_noise_level, py::arg("levels"));
  m.def("short_number", [](double value) { return short_number(value); }, py::arg("value"));
  py::class_<Classifier>(m, "Classifier")
      .def("predict", &predict, py::arg("block"))
      .def_property_readonly("report", &svm_report)
      .def(py::pickle([](const Classifier &c) { return py::bytes(c.svm.bytes()); },
                      [](const py::bytes &bytes) {
                        return Classifier{TrainedSvm::from_bytes(std::string(bytes))};
                      }));
  m.def("train_classifier", &train_classifier, py::arg("features"), py::arg("targets"),
        py::arg("words"));
  m.def("write_results", &write_results, py::arg("plugin_directory"), py::arg("words"),
        py::arg("truth"), py::arg("stages"), py::arg("segmentation"), py::arg("gradient"));
  m.def("watershed_labels", &watershed_labels, py::arg("relief"));
}
