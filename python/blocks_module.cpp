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
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "watershed/ca_watershed.h"
#include "denoising/denoising_fields.h"
#include "denoising/double_density_dwt.h"
#include "denoising/padding.h"
#include "field_text/field_text.h"
#include "pcaprofile/cube_blocks.h"
#include "watershed/rcmg.h"
#include "watershed/rcmg_blocks.h"
#include "pcaprofile/parameters.h"
#include "plugin_frame.h"
#include "pcaprofile/principal_components.h"
#include "pcaprofile/profile.h"
#include "host/workflow/accuracy.h"
#include "host/workflow/chain_model.h"
#include "host/workflow/classify.h"
#include "host/workflow/cube_preparation.h"
#include "host/workflow/denoise_units.h"
#include "host/options.h"
#include "host/workflow/stage_plan.h"
#include "host/image_files.h"
#include "host/workflow/noise_estimate.h"
#include "openmp_team.h"
#include "host/workflow/pictures.h"
#include "host/plugin_registry.h"
#include "host/workflow/svm_classifier.h"
#include "host/workflow/training_split.h"

namespace py = pybind11;

namespace quindor {
namespace {

// Blocks arrive from other processes in buffers that need not be aligned for
// their type: numpy is asked for an aligned copy then (NPY_ARRAY_ALIGNED).
constexpr int kAligned = 0x0100;
// Input of another type or layout is converted into a temporary, so a pointer from data() is good
// only while the Array object lives.
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast | kAligned>;

// pybind11 turns std::invalid_argument into a Python ValueError, so a wrong shape reaches the
// caller as one.
void require_dimensions(const py::array &array, py::ssize_t dimensions, const char *what) {
  if (array.ndim() != dimensions)
    throw std::invalid_argument(std::string(what) + " must have " + std::to_string(dimensions) +
                                " dimensions, not " + std::to_string(array.ndim()));
}

// The plan's stages as Python values: what the Dask chain walks.
py::list stage_plan(const ClassifyOptions &o) {
  py::list stages;
  for (const PlannedStage &p : plan_stages(o)) {
    py::dict d;
    d["step"] = p.step_name;
    d["name"] = p.name;
    d["plugin"] = p.plugin ? py::object(py::str(p.plugin)) : py::object(py::none());
    d["input"] = p.input == StageCube::kNone ? py::object(py::none())
                                             : py::object(py::str(stage_cube_name(p.input)));
    d["fields"] = p.fields;
    d["classifier"] = p.classifier;
    d["class_map"] = p.class_map;
    d["segmentation"] = p.segmentation;
    stages.append(d);
  }
  return stages;
}

LabelMap label_map(const py::object &object, const char *what) {
  const Array<uint32_t> labels = Array<uint32_t>::ensure(object);
  if (!labels) throw py::error_already_set();
  require_dimensions(labels, 2, what);
  // numpy's shape is (rows, columns) whereas LabelMap takes width first, hence shape(1) before
  // shape(0).
  LabelMap map(labels.shape(1), labels.shape(0));
  if (map.size()) std::memcpy(map.data, labels.data(), map.size() * sizeof(guint32));
  return map;
}

std::unique_ptr<PluginRegistry> registry_;

// The registry is built on the first call and shared by later ones, so a process stays with the
// plug-in directory it named first. The callers here reach it while they hold the GIL, which keeps
// two threads from building it at once.
const PluginRegistry &registry(const std::string &plugin_directory) {
  if (!registry_) registry_ = std::make_unique<PluginRegistry>(plugin_directory);
  return *registry_;
}

// The run's checks on a scene of the cube's size, and its training and test
// pixels (row-major indices) with the ground truth in the run's dense class
// numbers.
py::dict training_split(const std::string &plugin_directory, const py::object &truth_in,
                        const ClassifyOptions &o, size_t bands,
                        const CubePreparation *prepared) {
  LabelMap truth = label_map(truth_in, "the ground truth");
  check_run(o, truth.width, truth.height, bands);
  const RunLabels run = label_run(registry(plugin_directory), o, std::move(truth), prepared);
  py::dict d;
  d["train"] = py::array_t<int64_t>(run.split.train.size(),
                                    reinterpret_cast<const int64_t *>(run.split.train.data()));
  d["test"] = py::array_t<int64_t>(run.split.test.size(),
                                   reinterpret_cast<const int64_t *>(run.split.test.data()));
  d["classes"] = run.labels.classes();
  py::array_t<uint32_t> dense({py::ssize_t(run.truth.height), py::ssize_t(run.truth.width)});
  if (run.truth.size())
    std::memcpy(dense.mutable_data(), run.truth.data, run.truth.size() * sizeof(uint32_t));
  d["truth"] = dense;
  std::vector<uint32_t> untrained;
  for (uint32_t c = 1; c <= run.labels.classes(); ++c)
    if (run.split.train_per_class[c] == 0) untrained.push_back(run.labels.original(c));
  d["untrained"] = untrained;
  return d;
}


// A band chunk multiplied (or divided) by the denoising scale, as the
// single-process run scales the cube.
py::array_t<double> scale_chunk(const py::array &chunk_in, double factor, bool divide) {
  const Array<double> chunk = Array<double>::ensure(chunk_in);
  if (!chunk) throw py::error_already_set();
  std::vector<py::ssize_t> shape(chunk.shape(), chunk.shape() + chunk.ndim());
  py::array_t<double> out(shape);
  // The conversion above may hand back the caller's own array rather than a copy. Scaling happens
  // in place, so it is done on a copy and the input chunk keeps its values.
  std::memcpy(out.mutable_data(), chunk.data(), size_t(chunk.size()) * sizeof(double));
  scale_values(out.mutable_data(), size_t(chunk.size()), factor, divide);
  return out;
}

// A block of its own (C-ordered doubles, writable) scaled where it lies:
// the task's copy of a band chunk needs no second one.
void scale_in_place(py::array_t<double> &block, double factor, bool divide) {
  if (!(block.flags() & py::array::c_style) || !block.writeable())
    throw std::invalid_argument("the block must be C-ordered and writable");
  double *samples = block.mutable_data();
  const size_t count = size_t(block.size());
  py::gil_scoped_release unlocked;
  scale_values(samples, count, factor, divide);
}

// A band chunk (bands, rows, columns) of its own denoised where it lies, as
// the plug-in denoises an image of those bands given the field texts
// `stages` and `threshold`: the same field rules (denoising_fields.h), the
// same padded sizes and the same transform of each band alone, so the same
// bits, without the plug-in call's image record, map and copies.  Each band
// is first multiplied by `scale` and divided back after, as the host's
// scale_values does with the cube.  Returns the chunk's (smallest, largest)
// sample once denoised.
py::tuple denoise_bands(py::array_t<double> &chunk, const std::string &stages,
                        const std::string &threshold, double scale) {
  namespace dn = quindor::denoising;
  require_dimensions(chunk, 3, "the chunk");
  if (!(chunk.flags() & py::array::c_style) || !chunk.writeable())
    throw std::invalid_argument("the chunk must be C-ordered and writable");
  const int64_t bands = chunk.shape(0), rows = chunk.shape(1), columns = chunk.shape(2);
  const dn::DenoiseSettings settings =
      dn::denoise_settings(quindor::field_text::parse_int(stages.c_str()),
                           quindor::field_text::parse_decimal(threshold.c_str()), columns, rows);
  double *samples = chunk.mutable_data();
  const size_t pixels = size_t(rows) * size_t(columns);
  double low = HUGE_VAL, high = -HUGE_VAL;
  dn::DwtStatus status;
  {
    py::gil_scoped_release unlocked;
    const quindor::OpenMpTeam team;
    const int threads = std::max(1, std::min(omp_get_max_threads(), int(std::max<int64_t>(1, bands))));
    dn::DwtWorkspace workspace;
    status = dn::prepare_dwt(settings.padded_columns, settings.padded_rows, bands,
                             settings.stages, settings.threshold, threads, &workspace);
    if (status == dn::DwtStatus::done) {
#pragma omp parallel for schedule(dynamic) num_threads(threads) reduction(min : low) \
    reduction(max : high)
      for (int64_t b = 0; b < bands; ++b) {
        double *band = samples + size_t(b) * pixels;
        quindor::scale_values(band, pixels, scale, false);
        dn::transform_band(workspace, size_t(omp_get_thread_num()), band, band, columns, rows);
        quindor::scale_values(band, pixels, scale, true);
        for (size_t i = 0; i < pixels; ++i) {
          const double v = band[i];
          if (!std::isfinite(v)) continue;  // as block_extremes counts them
          low = v < low ? v : low;
          high = v > high ? v : high;
        }
      }
      dn::end_dwt(&workspace);
    }
  }
  if (status == dn::DwtStatus::no_memory) throw std::bad_alloc();
  if (status != dn::DwtStatus::done)
    throw std::invalid_argument("the padded chunk does not fit the stages");
  return py::make_tuple(low, high);
}

// The smallest and largest sample of a block and how many samples are not
// finite, in one pass on the OpenMP team (extremes are exact in any order).
py::tuple block_extremes(const py::array &block_in) {
  const Array<double> block = Array<double>::ensure(block_in);
  if (!block) throw py::error_already_set();
  const double *samples = block.data();
  const int64_t count = int64_t(block.size());
  double low = HUGE_VAL, high = -HUGE_VAL;
  int64_t bad = 0;
  {
    py::gil_scoped_release unlocked;
    const quindor::OpenMpTeam team;
#pragma omp parallel for schedule(static) reduction(min : low) reduction(max : high) \
    reduction(+ : bad)
    for (int64_t i = 0; i < count; ++i) {
      const double v = samples[i];
      if (!std::isfinite(v)) {
        ++bad;
        continue;
      }
      low = v < low ? v : low;
      high = v > high ? v : high;
    }
  }
  return py::make_tuple(low, high, bad);
}

// Each band's noise level of a band chunk (rows, columns, bands).
py::array_t<double> noise_levels(const py::array &chunk_in) {
  const Array<double> chunk = Array<double>::ensure(chunk_in);
  if (!chunk) throw py::error_already_set();
  require_dimensions(chunk, 3, "the chunk");
  const size_t height = chunk.shape(0), width = chunk.shape(1), bands = chunk.shape(2);
  py::array_t<double> levels{py::ssize_t(bands)};
  double *level = levels.mutable_data();
  quindor::NoiseScratch scratch;
  {
    py::gil_scoped_release unlocked;
    for (size_t b = 0; b < bands; ++b)
      level[b] = width < 2 || height == 0
                                     ? 0.0
                                     : band_noise_level(chunk.data() + b, bands, width, height,
                                                        scratch);
  }
  return levels;
}

// The same levels of a band-sequential chunk (bands, rows, columns).
py::array_t<double> noise_levels_bands(const py::array &chunk_in) {
  const Array<double> chunk = Array<double>::ensure(chunk_in);
  if (!chunk) throw py::error_already_set();
  require_dimensions(chunk, 3, "the chunk");
  const size_t bands = chunk.shape(0), height = chunk.shape(1), width = chunk.shape(2);
  py::array_t<double> levels{py::ssize_t(bands)};
  double *level = levels.mutable_data();
  {
    py::gil_scoped_release unlocked;
    const quindor::OpenMpTeam team;
#pragma omp parallel
    {
      quindor::NoiseScratch scratch;
#pragma omp for schedule(dynamic)
      for (size_t b = 0; b < bands; ++b)
        level[b] = width < 2 || height == 0
                       ? 0.0
                       : band_noise_level(chunk.data() + b * width * height, 1, width, height,
                                          scratch);
    }
  }
  return levels;
}

// The SVM trained once, carried to the workers as bytes.
struct Classifier {
  // Pickling goes through svm.bytes() and TrainedSvm::from_bytes, so what a worker needs to
  // predict or report has to survive that round trip.
  TrainedSvm svm;
};

Classifier train_classifier(const py::array &features_in, const py::array &targets_in,
                            const ClassifyOptions &o) {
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
  const quindor::OpenMpTeam team;
  return Classifier{train_svm(view, targets.data(), rows, o.svm)};
}

// Classes of a feature block: (rows, columns, features), or band after band
// (features, rows, columns) as a file's bands are read, with no transposition.
py::array_t<uint32_t> predict_block(const Classifier &c, const py::array &block_in,
                                    bool band_sequential) {
  const Array<double> block = Array<double>::ensure(block_in);
  if (!block) throw py::error_already_set();
  require_dimensions(block, 3, "the feature block");
  const py::ssize_t rows = block.shape(band_sequential ? 1 : 0),
                    columns = block.shape(band_sequential ? 2 : 1);
  FeatureView view;
  view.data = block.data();
  view.pixels = size_t(rows) * size_t(columns);
  view.bands = block.shape(band_sequential ? 0 : 2);
  view.band_sequential = band_sequential;
  py::array_t<uint32_t> out({rows, columns});
  uint32_t *labels = out.mutable_data();
  py::gil_scoped_release unlocked;
  const quindor::OpenMpTeam team;
  c.svm.predict_all(view, labels);
  return out;
}

py::array_t<uint32_t> predict(const Classifier &c, const py::array &block_in) {
  return predict_block(c, block_in, false);
}

py::array_t<uint32_t> predict_bands(const Classifier &c, const py::array &block_in) {
  return predict_block(c, block_in, true);
}

// The dictionary that write_results accepts as a stage's classifier report; it looks up these same
// six keys.
py::dict svm_report(const Classifier &c) {
  py::dict d;
  d["C"] = c.svm.report.C;
  d["gamma"] = c.svm.report.gamma;
  d["features"] = c.svm.report.features;
  d["support_vectors"] = c.svm.report.support_vectors;
  d["cv_accuracy"] = c.svm.report.cv_accuracy;
  d["grid_skipped"] = c.svm.report.grid_skipped;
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
    const quindor::OpenMpTeam team;
    done = watershed::ca_watershed(relief.data(), reinterpret_cast<int32_t *>(labels.mutable_data()),
                                   relief.shape(1), relief.shape(0));
  }
  if (!done) throw std::runtime_error("the watershed found no memory or too many pixels");
  return labels;
}

// ---- principal components: blocks of whole pixel chunks, pixels x bands ----

Array<double> pixel_block(const py::array &block_in) {
  Array<double> block = Array<double>::ensure(block_in);
  if (!block) throw py::error_already_set();
  require_dimensions(block, 2, "the pixel block");
  return block;
}

// The view keeps a bare pointer into block, so the block must outlive it. The shift is not applied
// to the data here: CubeView::at subtracts it at each read and rounds to float.
pcaprofile::CubeView pixel_view(const Array<double> &block, double shift) {
  return pcaprofile::pixel_interleaved(block.data(), size_t(block.shape(0)), size_t(block.shape(1)),
                                       shift);
}

py::array_t<float> pca_band_sums(const py::array &block_in, double shift) {
  const Array<double> block = pixel_block(block_in);
  const pcaprofile::CubeView view = pixel_view(block, shift);
  py::array_t<float> partial({py::ssize_t(pcaprofile::chunk_count(view.pixels)), block.shape(1)});
  float *out = partial.mutable_data();
  py::gil_scoped_release unlocked;
  const quindor::OpenMpTeam team;
  pcaprofile::band_sum_partials(view, out);
  return partial;
}

// The scatter matrix's partial sums of a block, whatever its layout.
py::array_t<float> scatter_partials_of(const pcaprofile::CubeView &view,
                                       const Array<float> &means) {
  if (size_t(means.size()) != view.bands) throw std::invalid_argument("one mean per band");
  const size_t tile = pcaprofile::scatter_tile_floats(view.bands);
  py::array_t<float> partial({py::ssize_t(pcaprofile::chunk_count(view.pixels)), py::ssize_t(tile)});
  float *out = partial.mutable_data();
  bool done = true;
  {
    py::gil_scoped_release unlocked;
    const quindor::OpenMpTeam team;
    std::memset(out, 0, size_t(partial.size()) * sizeof(float));
    done = pcaprofile::scatter_partials(view, means.data(), out);
  }
  if (!done) throw std::runtime_error("no memory for the scatter matrix's partial sums");
  return partial;
}

// Refuses means or axes that are not a block's of `view.bands` bands.
void check_axes(const pcaprofile::CubeView &view, const Array<float> &means,
                const Array<float> &vt, size_t pcas) {
  if (size_t(means.size()) != view.bands || size_t(vt.size()) != view.bands * view.bands ||
      pcas > view.bands)
    throw std::invalid_argument("means or axes of another size");
}

py::array_t<float> pca_scatter_sums(const py::array &block_in, double shift,
                                    const Array<float> &means) {
  const Array<double> block = pixel_block(block_in);
  return scatter_partials_of(pixel_view(block, shift), means);
}

// Partial sums folded on the calling thread alone up to this many floats.
constexpr size_t kFoldOnOneThread = size_t(1) << 22;

// The running totals with one block's chunk partials added, chunk after chunk.
py::array_t<double> pca_fold(const Array<double> &totals, const Array<float> &partial) {
  require_dimensions(partial, 2, "the partial sums");
  const size_t size = size_t(totals.size());
  if (size_t(partial.shape(1)) != size) throw std::invalid_argument("partial sums of another size");
  py::array_t<double> out(py::ssize_t(size), totals.data());
  double *sums = out.mutable_data();
  py::gil_scoped_release unlocked;
  if (size_t(partial.size()) <= kFoldOnOneThread) {
    // A block's few chunks (the Dask chain folds block after block): the
    // adding takes less than starting a team would.  Every total is its
    // own sum in chunk order, so the bits are those of any team.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    pcaprofile::add_partials(partial.data(), size_t(partial.shape(0)), size, sums);
    omp_set_num_threads(threads);
    return out;
  }
  const quindor::OpenMpTeam team;
  pcaprofile::add_partials(partial.data(), size_t(partial.shape(0)), size, sums);
  return out;
}

// To be called once all blocks are folded; pixels is the pixel count of the whole image, not of a
// block.
py::array_t<float> pca_means(const Array<double> &totals, size_t pixels) {
  py::array_t<float> means(totals.size());
  pcaprofile::means_from_totals(totals.data(), size_t(totals.size()), pixels, means.mutable_data());
  return means;
}

py::array_t<float> pca_scatter(const Array<double> &totals, size_t bands, size_t pixels) {
  // The totals hold one scatter tile, whose length is not assumed to be bands * bands; the full
  // matrix is made from it below.
  if (size_t(totals.size()) != pcaprofile::scatter_tile_floats(bands))
    throw std::invalid_argument("totals of another size");
  // As in pca_means, pixels is that of the whole image, since it sets the scale: 5001 pixels give
  // -1 / 5000 = -0.0002.
  py::array_t<float> scatter({py::ssize_t(bands), py::ssize_t(bands)});
  pcaprofile::scatter_from_totals(totals.data(), bands, pixels, scatter.mutable_data());
  return scatter;
}

// The axes (rows of vt) of the scatter matrix.
py::array_t<float> pca_axes(const Array<float> &scatter_in) {
  require_dimensions(scatter_in, 2, "the scatter matrix");
  const int n = int(scatter_in.shape(0));
  // decompose destroys its input, so it works on a copy and the caller's matrix is kept.
  std::vector<float> scatter(scatter_in.data(), scatter_in.data() + scatter_in.size());
  const size_t order = size_t(n);
  // The routine wants room for s and u as well; both are dropped on return, as the projection
  // needs just vt.
  std::vector<float> s(order, 0.0f), u(order * order, 0.0f);
  // The workspace is allocated before the GIL is released, because decompose allocates nothing
  // itself; the minimum of 1 keeps the vector from being empty.
  std::vector<float> work(size_t(std::max(1, pcaprofile::decomposition_work_size(n))));
  std::vector<int> iwork(8 * size_t(n));
  py::array_t<float> vt({n, n});
  float *axes = vt.mutable_data();
  std::fill(axes, axes + order * order, 0.0f);
  int status = 0;
  {
    py::gil_scoped_release unlocked;
    status = pcaprofile::decompose(scatter.data(), n, s.data(), u.data(), axes, work.data(),
                                   int(work.size()), iwork.data());
  }
  // A negative status also covers a matrix with NaN or infinite entries, which decompose refuses.
  if (status != 0)
    throw std::runtime_error("PCA-EMP: the decomposition failed (status " + std::to_string(status) + ")");
  return vt;
}

// Scores of the leading `pcas` components, pixels x pcas.
py::array_t<float> pca_scores(const py::array &block_in, double shift, const Array<float> &means,
                              const Array<float> &vt, size_t pcas) {
  const Array<double> block = pixel_block(block_in);
  const pcaprofile::CubeView view = pixel_view(block, shift);
  check_axes(view, means, vt, pcas);
  std::vector<float> planes(pcas * view.pixels);
  py::array_t<float> scores({py::ssize_t(view.pixels), py::ssize_t(pcas)});
  float *out = scores.mutable_data();
  bool done = true;
  {
    py::gil_scoped_release unlocked;
    const quindor::OpenMpTeam team;
    done = pcaprofile::project_scores(view, means.data(), vt.data(), pcas, planes.data());
    if (done) pcaprofile::scores_by_pixel(planes.data(), view.pixels, pcas, out);
  }
  if (!done) throw std::runtime_error("no memory for the scores");
  return scores;
}

// The same steps on band-sequential blocks (bands, pixels...), as a
// band-sequential file's bands are read: the view reads each sample where it
// lies, so the sums and scores are those of the pixel-major blocks.
Array<double> band_block(const py::array &block_in) {
  Array<double> block = Array<double>::ensure(block_in);
  if (!block) throw py::error_already_set();
  if (block.ndim() < 2) throw std::invalid_argument("a band block has bands and pixels");
  return block;
}

pcaprofile::CubeView band_view(const Array<double> &block, double shift) {
  return pcaprofile::band_sequential(block.data(), size_t(block.size()) / size_t(block.shape(0)),
                                     size_t(block.shape(0)), shift);
}

// The band sums of a chunk of bands over every pixel of the cube, each
// band's chunk sums added chunk after chunk as for the whole cube.
py::array_t<double> pca_band_totals(const py::array &block_in, double shift) {
  const Array<double> block = band_block(block_in);
  const pcaprofile::CubeView view = band_view(block, shift);
  py::array_t<double> totals{py::ssize_t(view.bands)};
  double *sums = totals.mutable_data();
  std::fill(sums, sums + view.bands, 0.0);
  std::vector<float> partial(pcaprofile::chunk_count(view.pixels) * view.bands);
  py::gil_scoped_release unlocked;
  const quindor::OpenMpTeam team;
  pcaprofile::band_sum_partials(view, partial.data());
  pcaprofile::add_partials(partial.data(), pcaprofile::chunk_count(view.pixels), view.bands, sums);
  return totals;
}

py::array_t<float> pca_scatter_bands(const py::array &block_in, double shift,
                                     const Array<float> &means) {
  const Array<double> block = band_block(block_in);
  return scatter_partials_of(band_view(block, shift), means);
}

// Score planes (pcas, pixels) of a band-sequential block.
py::array_t<float> pca_score_planes(const py::array &block_in, double shift,
                                    const Array<float> &means, const Array<float> &vt,
                                    size_t pcas) {
  const Array<double> block = band_block(block_in);
  const pcaprofile::CubeView view = band_view(block, shift);
  check_axes(view, means, vt, pcas);
  py::array_t<float> planes({py::ssize_t(pcas), py::ssize_t(view.pixels)});
  float *out = planes.mutable_data();
  bool done = true;
  {
    py::gil_scoped_release unlocked;
    const quindor::OpenMpTeam team;
    done = pcaprofile::project_scores(view, means.data(), vt.data(), pcas, out);
  }
  if (!done) throw std::runtime_error("no memory for the scores");
  return planes;
}

// The plug-in's reading of its three fields: the component count for a
// cube of `bands` bands and the structuring elements.
py::tuple profile_settings(const std::vector<std::string> &values, size_t bands) {
  if (values.size() != 3) throw std::invalid_argument("three parameter texts");
  std::string count = values[1], radii = values[2];
  const pcaprofile::ProfileSettings settings =
      pcaprofile::read_profile_fields(values[0].c_str(), &count[0], &radii[0], bands);
  std::fflush(stdout);
  return py::make_tuple(settings.pcas, std::vector<int>(settings.selected_se,
                                                        settings.selected_se + settings.num_open_clos));
}

// A block of the cube minus its smallest sample, in the block's layout:
// the entry bands of the plug-in's result.
py::array_t<double> shift_block(const py::array &block_in, double shift) {
  const Array<double> block = Array<double>::ensure(block_in);
  if (!block) throw py::error_already_set();
  std::vector<py::ssize_t> shape(block.shape(), block.shape() + block.ndim());
  py::array_t<double> out(shape);
  const quindor::OpenMpTeam team;
  pcaprofile::shift_samples(block.data(), size_t(block.size()), shift, out.mutable_data());
  return out;
}

// Plane t of the profile of one component plane, shifted to minimum 0, or
// by a model's `minimum` for that plane when one is given.
py::array_t<double> profile_plane(const Array<float> &plane, const std::vector<int> &elements,
                                  int t, const py::object &minimum) {
  require_dimensions(plane, 2, "the component plane");
  const int height = int(plane.shape(0)), width = int(plane.shape(1));
  const int count = int(elements.size());
  if (t < 0 || t > 2 * count) throw std::invalid_argument("no such profile plane");
  const size_t pixels = size_t(width) * height;
  std::vector<float> complement(pixels),
      scratch(pcaprofile::morphology_scratch_floats(width, height, count, elements.data()));
  py::array_t<double> out({height, width});
  double *band = out.mutable_data();
  py::gil_scoped_release unlocked;
  // As the plug-in makes it: the floats in the band's first half, widened in place.
  pcaprofile::profile_plane(plane.data(), width, height, count, elements.data(), t,
                            reinterpret_cast<float *>(band), complement.data(), scratch.data());
  if (pixels && minimum.is_none())
    pcaprofile::shift_to_zero_in_place(band, pixels);
  else if (pixels)
    pcaprofile::shift_plane_in_place(band, pixels, minimum.cast<float>());
  return out;
}

// Planes ts of the profile of one component plane, each shifted to minimum
// 0 and narrowed to float (which holds it exactly), the planes shared out
// among the OpenMP team as the plug-in shares them.
py::array_t<float> profile_planes(const Array<float> &plane, const std::vector<int> &elements,
                                  const std::vector<int> &ts) {
  require_dimensions(plane, 2, "the component plane");
  const int height = int(plane.shape(0)), width = int(plane.shape(1));
  const int count = int(elements.size());
  for (int t : ts)
    if (t < 0 || t > 2 * count) throw std::invalid_argument("no such profile plane");
  const size_t pixels = size_t(width) * height;
  const size_t scratch_floats = pcaprofile::morphology_scratch_floats(width, height, count,
                                                                      elements.data());
  py::array_t<float> out({py::ssize_t(ts.size()), py::ssize_t(height), py::ssize_t(width)});
  float *planes = out.mutable_data();
  py::gil_scoped_release unlocked;
  const quindor::OpenMpTeam team;
#pragma omp parallel
  {
    std::vector<float> complement(pixels), scratch(scratch_floats);
    std::vector<double> band(pixels);
#pragma omp for schedule(dynamic)
    for (size_t k = 0; k < ts.size(); ++k) {
      pcaprofile::profile_plane(plane.data(), width, height, count, elements.data(), ts[k],
                                reinterpret_cast<float *>(band.data()), complement.data(),
                                scratch.data());
      if (pixels) pcaprofile::shift_to_zero_in_place(band.data(), pixels);
      float *to = planes + k * pixels;
      for (size_t p = 0; p < pixels; ++p) to[p] = float(band[p]);
    }
  }
  return out;
}

// A model written by classify --save-model, read once and carried to the
// workers as its file's bytes: its classifiers, threshold and profile.
struct FittedModel {
  std::string bytes;
  ChainModel model;
};

FittedModel fitted_model(const py::bytes &bytes_in) {
  FittedModel m;
  m.bytes = std::string(bytes_in);
  try {
    m.model = chain_model_from_bytes(m.bytes, "the model");
  } catch (const std::runtime_error &e) {
    throw UsageError(e.what());
  }
  return m;
}

Classifier model_classifier(const FittedModel &m, const std::string &stage) {
  const TrainedSvm &svm = stage == "baseline" ? m.model.baseline : m.model.svm;
  return Classifier{TrainedSvm::from_arrays(svm.arrays(), svm.report)};
}

py::dict model_profile(const FittedModel &m) {
  const pcaprofile::ProfileFit &p = m.model.profile;
  const size_t n = p.means.size();
  // The axes as the score kernel takes them: a square matrix, rows past
  // the components zero (they are not read).
  py::array_t<float> axes({py::ssize_t(n), py::ssize_t(n)});
  std::fill(axes.mutable_data(), axes.mutable_data() + n * n, 0.0f);
  std::copy(p.axes.begin(), p.axes.end(), axes.mutable_data());
  py::dict d;
  d["shift"] = p.shift;
  d["means"] = py::array_t<float>(py::ssize_t(n), p.means.data());
  d["axes"] = axes;
  d["pcas"] = p.pcas;
  d["elements"] = p.elements;
  d["plane_minimums"] = std::vector<float>(p.plane_minimums.begin(), p.plane_minimums.end());
  return d;
}

// What training_split gives, for a run applying the model: its classes, the
// test pixels (every labelled one of the ground truth, which may be None),
// the ground truth in its numbers and the record the vote and smoothing
// get (their class count).
py::dict predicted_split(const FittedModel &m, const py::object &truth_in,
                         const ClassifyOptions &o, size_t width, size_t height, size_t bands) {
  const std::string wrong = model_band_count_text(m.model, "the cube", bands);
  if (!wrong.empty()) throw UsageError(wrong);
  check_run(o, width, height, bands);
  const RunLabels run = predicted_labels(
      m.model, o.ground_truth, truth_in.is_none() ? LabelMap() : label_map(truth_in, "the ground truth"),
      width, height);
  py::dict d;
  d["test"] = py::array_t<int64_t>(run.split.test.size(),
                                   reinterpret_cast<const int64_t *>(run.split.test.data()));
  d["classes"] = run.labels.classes();
  py::array_t<uint32_t> dense({py::ssize_t(height), py::ssize_t(width)});
  std::memcpy(dense.mutable_data(), run.truth.data, run.truth.size() * sizeof(uint32_t));
  d["truth"] = dense;
  py::array_t<uint32_t> count({py::ssize_t(height), py::ssize_t(width)});
  std::fill(count.mutable_data(), count.mutable_data() + width * height, 0u);
  if (width * height != 0) count.mutable_data()[0] = run.labels.classes();
  d["plugin_truth"] = count;
  return d;
}

// ---- the gradient: row blocks with their halo ---------------------------------

// `count` gradient rows of a block `width` wide and `height` rows high from
// its row `first` on, made by `kernel(out)` without the interpreter's lock.
template <class Kernel>
py::array_t<double> gradient_rows(size_t width, size_t height, size_t first, size_t count,
                                  Kernel kernel) {
  if (first + count > height) throw std::invalid_argument("rows outside the block");
  py::array_t<double> gradient({py::ssize_t(count), py::ssize_t(width)});
  double *out = gradient.mutable_data();
  bool done = true;
  {
    py::gil_scoped_release unlocked;
    done = kernel(out);
  }
  if (!done) throw std::runtime_error("no memory for the gradient");
  return gradient;
}

// The unstretched gradient of rows first..first + count - 1 of a row block
// (rows, columns, bands) holding the rows around them, rescaled by the
// cube's extremes `low` and `high`.
py::array_t<double> rcmg_rows(const Array<double> &block, double low, double high, size_t first,
                              size_t count) {
  require_dimensions(block, 3, "the row block");
  const size_t height = block.shape(0), width = block.shape(1), bands = block.shape(2);
  return gradient_rows(width, height, first, count, [&](double *out) {
    return watershed::rcmg_block_rows(block.data(), width, height, bands, low, high, first, count,
                                      out);
  });
}

// The same from a band-sequential row block (bands, rows, columns), its
// rows computed on the OpenMP team.
py::array_t<double> rcmg_band_rows(const Array<double> &block, double low, double high,
                                   size_t first, size_t count) {
  require_dimensions(block, 3, "the row block");
  const size_t bands = block.shape(0), height = block.shape(1), width = block.shape(2);
  return gradient_rows(width, height, first, count, [&](double *out) {
    const quindor::OpenMpTeam team;
    return watershed::rcmg_band_block_rows(block.data(), width, height, bands, low, high, first,
                                           count, out);
  });
}

py::tuple gradient_range(const Array<double> &gradient) {
  double low = DBL_MAX, high = 0.0;
  const quindor::OpenMpTeam team;
  watershed::gradient_range(gradient.data(), size_t(gradient.size()), &low, &high);
  return py::make_tuple(low, high);
}

// A block's bytes, stretched by the range all blocks' ranges make.
py::array_t<uint8_t> stretch_gradient(const Array<double> &gradient,
                                      const std::vector<std::pair<double, double>> &ranges) {
  std::vector<double> lows, highs;
  for (const auto &[block_low, block_high] : ranges) {
    lows.push_back(block_low);
    highs.push_back(block_high);
  }
  double low = 0.0, high = 0.0;
  watershed::join_gradient_ranges(lows.data(), highs.data(), ranges.size(), &low, &high);
  std::vector<py::ssize_t> shape(gradient.shape(), gradient.shape() + gradient.ndim());
  py::array_t<uint8_t> bytes(shape);
  const quindor::OpenMpTeam team;
  watershed::stretch_gradient(gradient.data(), size_t(gradient.size()), low, high,
                              bytes.mutable_data());
  return bytes;
}


// What the stages computed here leave, gathered as they finish for the
// results writer.
void add_stage(ComputedRun &run, const std::string &name, double seconds,
               const py::object &classification, const Classifier *classifier) {
  ComputedStage c;
  c.name = name;
  c.seconds = seconds;
  if (!classification.is_none()) c.map = label_map(classification, "a class map");
  if (classifier) {
    c.has_svm = true;
    c.svm = classifier->svm.report;
  }
  run.stages.push_back(std::move(c));
}

void set_denoise(ComputedRun &run, const std::vector<std::string> &values, double threshold,
                 double scale, const std::string &field, bool estimated, double noise_estimate) {
  run.denoised = true;
  run.denoise.values = values;
  run.denoise.scaling.threshold = threshold;
  run.denoise.scaling.scale = scale;
  run.denoise.scaling.field = field;
  run.denoise.estimated = estimated;
  run.denoise.noise_estimate = noise_estimate;
}

void set_segmentation(ComputedRun &run, const py::object &segmentation, const py::object &gradient) {
  run.segmentation = label_map(segmentation, "the segmentation");
  run.gradient.clear();
  if (gradient.is_none()) return;
  const Array<uint8_t> relief = Array<uint8_t>::ensure(gradient);
  if (!relief) throw py::error_already_set();
  if (size_t(relief.size()) != run.segmentation.size())
    throw std::invalid_argument("the gradient and the segmentation differ in size");
  run.gradient.assign(relief.data(), relief.data() + relief.size());
}

// The cube's georeferencing (read from its file's header), for the maps.
void set_georeferencing(ComputedRun &run, const py::object &geotransform,
                        const std::string &projection) {
  run.cube_metadata = make_image(0, 0, 0, BV);
  char error[CUBEDATA_ERROR_SIZE] = "";
  if (!geotransform.is_none()) {
    const std::vector<double> transform = geotransform.cast<std::vector<double>>();
    if (transform.size() != 6) throw std::invalid_argument("a geotransform has six coefficients");
    set_image_geotransform(run.cube_metadata.get(), transform.data());
  }
  if (set_image_projection(run.cube_metadata.get(), projection.c_str(), error))
    throw std::runtime_error(error);
}

// The planes of the cube's false-colour bands, (3, rows, columns).
void set_false_colour(ComputedRun &run, const std::array<size_t, 3> &bands,
                      const py::object &planes_in, const py::object &nanometres) {
  const Array<double> planes = Array<double>::ensure(planes_in);
  if (!planes) throw py::error_already_set();
  require_dimensions(planes, 3, "the false-colour planes");
  if (planes.shape(0) != 3) throw std::invalid_argument("three false-colour planes");
  const size_t plane = size_t(planes.shape(1)) * size_t(planes.shape(2));
  for (size_t c = 0; c < 3; ++c)
    run.false_colour_planes[c].assign(planes.data() + c * plane, planes.data() + (c + 1) * plane);
  run.false_colour_choice.bands = bands;
  // The wavelengths that chose the bands, for the picture's caption.
  run.false_colour_choice.by_wavelength = !nanometres.is_none();
  if (!nanometres.is_none())
    run.false_colour_choice.nanometres = nanometres.cast<std::array<double, 3>>();
}

// The ground truth's own record (plane-sized), for the class names it may carry.
void set_truth_file(ComputedRun &run, const std::string &plugin_directory, const std::string &path) {
  py::gil_scoped_release unlocked;
  run.truth_image = load_image(registry(plugin_directory), path);
}

// The results of a run whose stages were computed here: every class map's
// accuracy, the files (with the options' files) and the report, as
// _quindor.classify hands them back.
py::dict write_results(const std::string &plugin_directory, const ClassifyOptions &o,
                       const py::object &truth_in, const ComputedRun &run) {
  const PluginRegistry &plugins = registry(plugin_directory);
  LabelMap truth = label_map(truth_in, "the ground truth");
  const size_t truth_width = truth.width, truth_height = truth.height;
  if (run.false_colour_planes[0].size() && run.false_colour_planes[0].size() != truth.size())
    throw std::invalid_argument("the false-colour planes are three planes of the ground truth's size");
  ClassificationResult result;
  {
    py::gil_scoped_release unlocked;
    result = write_classification_results(plugins, o, std::move(truth), run);
  }
  py::dict maps;
  for (auto &[name, map] : result.maps) {
    py::array_t<uint32_t> labels({py::ssize_t(map.height), py::ssize_t(map.width)});
    if (map.size()) std::memcpy(labels.mutable_data(), map.data, map.size() * sizeof(uint32_t));
    maps[py::str(name)] = labels;
  }
  py::dict d;
  d["report"] = result.accuracy_json;
  d["maps"] = maps;
  py::array_t<bool> mask({py::ssize_t(truth_height), py::ssize_t(truth_width)});
  std::fill(mask.mutable_data(), mask.mutable_data() + mask.size(), false);
  for (size_t p : result.train_pixels) mask.mutable_data()[p] = true;
  d["train_mask"] = mask;
  if (result.segmentation.data) {
    const LabelMap &seg = result.segmentation;
    py::array_t<uint32_t> labels({py::ssize_t(seg.height), py::ssize_t(seg.width)});
    std::memcpy(labels.mutable_data(), seg.data, seg.size() * sizeof(uint32_t));
    d["segmentation"] = labels;
  } else {
    d["segmentation"] = py::none();
  }
  return d;
}

}  // namespace
}  // namespace quindor

PYBIND11_MODULE(_blocks, m) {
  using namespace quindor;
  m.doc() = "Kernels of the classification chain on one block; use quindor.dask.";
  py::register_exception<UsageError>(m, "UsageError", PyExc_ValueError);
  // The options, read once from the command's words, travel to the workers
  // as bytes and are handed as they are to every call that needs them.
  py::class_<ClassifyOptions>(m, "Options")
      .def_readonly("cube", &ClassifyOptions::cube)
      .def_readonly("ground_truth", &ClassifyOptions::ground_truth)
      .def_readonly("out", &ClassifyOptions::out)
      .def_readonly("steps", &ClassifyOptions::steps)
      .def_readonly("denoise_factor", &ClassifyOptions::denoise_factor)
      .def_readonly("watershed_on", &ClassifyOptions::watershed_on)
      .def_readonly("map_format", &ClassifyOptions::map_format)
      .def_readonly("repeat", &ClassifyOptions::repeat)
      .def_readwrite("files", &ClassifyOptions::files)
      .def_readonly("keep_bad_bands", &ClassifyOptions::keep_bad_bands)
      // 0: the cube file's no-data value, 1: --nodata VALUE, 2: --nodata none.
      .def_property_readonly("nodata_choice",
                             [](const ClassifyOptions &o) { return int(o.nodata); })
      .def_readonly("nodata_value", &ClassifyOptions::nodata_value)
      .def_property_readonly("folds", [](const ClassifyOptions &o) { return o.svm.folds; })
      .def("plan", &stage_plan)
      .def(py::pickle([](const ClassifyOptions &o) { return py::bytes(options_bytes(o)); },
                      [](const py::bytes &bytes) { return options_from_bytes(std::string(bytes)); }));
  m.def("parse_options", &parse_classify_options, py::arg("words"));
  m.def("training_split", &training_split, py::arg("plugin_directory"), py::arg("truth"),
        py::arg("options"), py::arg("bands"), py::arg("preparation") = nullptr);
  m.def("threshold_value", &denoise_threshold_value, py::arg("text"));
  m.def("scale_chunk", &scale_chunk, py::arg("chunk"), py::arg("factor"), py::arg("divide"));
  m.def("non_finite_text",
        [](const std::string &cube, size_t samples, size_t pixels, size_t first, size_t width) {
          return non_finite_text(cube, NonFinite{samples, pixels, first}, width);
        },
        py::arg("cube"), py::arg("samples"), py::arg("pixels"), py::arg("first"), py::arg("width"));
  m.def("noise_levels", &noise_levels, py::arg("chunk"));
  m.def("noise_levels_bands", &noise_levels_bands, py::arg("chunk"));
  m.def("scale_in_place", &scale_in_place, py::arg("block"), py::arg("factor"), py::arg("divide"));
  m.def("block_extremes", &block_extremes, py::arg("block"));
  m.def("denoise_bands", &denoise_bands, py::arg("chunk"), py::arg("stages"),
        py::arg("threshold"), py::arg("scale"));
  m.def("median_noise_level", &median_noise_level, py::arg("levels"));
  py::class_<Classifier>(m, "Classifier")
      .def("predict", &predict, py::arg("block"))
      .def("predict_bands", &predict_bands, py::arg("block"))
      .def_property_readonly("report", &svm_report)
      .def(py::pickle([](const Classifier &c) { return py::bytes(c.svm.bytes()); },
                      [](const py::bytes &bytes) {
                        return Classifier{TrainedSvm::from_bytes(std::string(bytes))};
                      }));
  m.def("train_classifier", &train_classifier, py::arg("features"), py::arg("targets"),
        py::arg("options"));
  // What was done to the cube before the stages (bands from 0), for the
  // console line and the record.
  py::class_<CubePreparation>(m, "CubePreparation")
      .def(py::init([](size_t bands, const std::vector<size_t> &dropped,
                       const std::optional<double> &nodata, const std::string &from,
                       const py::object &mask_in) {
             CubePreparation p;
             p.bands_loaded = bands;
             p.dropped_bands = dropped;
             p.has_nodata = nodata.has_value();
             p.nodata = nodata.value_or(0);
             p.nodata_from = from;
             if (!mask_in.is_none()) {
               const Array<uint8_t> mask = Array<uint8_t>::ensure(mask_in);
               if (!mask) throw py::error_already_set();
               p.mask.assign(mask.data(), mask.data() + mask.size());
               for (uint8_t m : p.mask) p.nodata_pixels += m != 0;
             }
             return p;
           }),
           py::arg("bands"), py::arg("dropped"), py::arg("nodata"), py::arg("nodata_from"),
           py::arg("mask") = py::none())
      .def_property_readonly("text", &preparation_text);
  py::class_<ComputedRun>(m, "ComputedRun")
      .def(py::init<>())
      .def("add_stage", &add_stage, py::arg("name"), py::arg("seconds"),
           py::arg("classification") = py::none(), py::arg("classifier") = nullptr)
      .def("set_denoise", &set_denoise, py::arg("values"), py::arg("threshold"), py::arg("scale"),
           py::arg("field"), py::arg("estimated"), py::arg("noise_estimate"))
      .def("set_segmentation", &set_segmentation, py::arg("segmentation"), py::arg("gradient"))
      .def("set_georeferencing", &set_georeferencing, py::arg("geotransform"),
           py::arg("projection"))
      .def("set_false_colour", &set_false_colour, py::arg("bands"), py::arg("planes"),
           py::arg("nanometres") = py::none())
      .def_readwrite("preparation", &ComputedRun::preparation)
      .def("set_truth_file", &set_truth_file, py::arg("plugin_directory"), py::arg("path"))
      .def("set_executor",
           [](ComputedRun &run, const std::string &json) { run.executor_json = json; },
           py::arg("json"));
  m.def("write_results", &write_results, py::arg("plugin_directory"), py::arg("options"),
        py::arg("truth"), py::arg("run"));
  // For every pixel of a no-data mask, the valid pixel whose spectrum it takes.
  m.def(
      "nearest_sources",
      [](const py::array &mask_in) {
        const Array<uint8_t> mask = Array<uint8_t>::ensure(mask_in);
        if (!mask) throw py::error_already_set();
        require_dimensions(mask, 2, "the no-data mask");
        const std::vector<size_t> sources =
            nearest_sources(mask.data(), size_t(mask.shape(1)), size_t(mask.shape(0)));
        py::array_t<int64_t> out({mask.shape(0), mask.shape(1)});
        std::copy(sources.begin(), sources.end(), out.mutable_data());
        return out;
      },
      py::arg("mask"));
  // The false-colour bands by wavelength where the cube's metadata gives
  // them: (bands, the chosen wavelengths in nm or None).
  m.def(
      "false_colour_choice",
      [](size_t bands, const std::vector<double> &wavelengths, const std::string &units) {
        const FalseColourChoice c =
            choose_false_colour(bands, wavelengths.data(), wavelengths.size(), units);
        return py::make_tuple(c.bands, c.by_wavelength ? py::cast(c.nanometres) : py::none());
      },
      py::arg("bands"), py::arg("wavelengths"), py::arg("units"));
  m.def("pca_chunk_pixels", [] { return pcaprofile::kChunkPixels; });
  m.def("pca_tile_size", &pcaprofile::scatter_tile_floats, py::arg("bands"));
  m.def("pca_band_sums", &pca_band_sums, py::arg("block"), py::arg("shift"));
  m.def("pca_scatter_sums", &pca_scatter_sums, py::arg("block"), py::arg("shift"), py::arg("means"));
  m.def("pca_fold", &pca_fold, py::arg("totals"), py::arg("partial"));
  m.def("pca_means", &pca_means, py::arg("totals"), py::arg("pixels"));
  m.def("pca_scatter", &pca_scatter, py::arg("totals"), py::arg("bands"), py::arg("pixels"));
  m.def("pca_axes", &pca_axes, py::arg("scatter"));
  m.def("pca_scores", &pca_scores, py::arg("block"), py::arg("shift"), py::arg("means"),
        py::arg("vt"), py::arg("pcas"));
  m.def("pca_band_totals", &pca_band_totals, py::arg("block"), py::arg("shift"));
  m.def("pca_scatter_bands", &pca_scatter_bands, py::arg("block"), py::arg("shift"),
        py::arg("means"));
  m.def("pca_score_planes", &pca_score_planes, py::arg("block"), py::arg("shift"),
        py::arg("means"), py::arg("vt"), py::arg("pcas"));
  m.def("profile_planes", &profile_planes, py::arg("plane"), py::arg("elements"), py::arg("ts"));
  m.def("rcmg_band_rows", &rcmg_band_rows, py::arg("block"), py::arg("low"), py::arg("high"),
        py::arg("first"), py::arg("count"));
  m.def("profile_settings", &profile_settings, py::arg("values"), py::arg("bands"));
  m.def("profile_plane", &profile_plane, py::arg("plane"), py::arg("elements"), py::arg("t"),
        py::arg("minimum") = py::none());
  py::class_<FittedModel>(m, "Model")
      .def(py::init(&fitted_model), py::arg("bytes"))
      .def_property_readonly("threshold",
                             [](const FittedModel &f) { return f.model.denoise_threshold; })
      .def_property_readonly("profile", &model_profile)
      .def("classifier", &model_classifier, py::arg("stage"))
      // The options of `quindor predict` with these words, applying this model
      // (which they keep alive).
      .def("options",
           [](const FittedModel &f, const std::vector<std::string> &words) {
             return options_for_model(f.model, parse_predict_options(words));
           },
           py::arg("words"), py::keep_alive<0, 1>())
      .def("split", &predicted_split, py::arg("truth"), py::arg("options"), py::arg("width"),
           py::arg("height"), py::arg("bands"))
      .def(py::pickle([](const FittedModel &f) { return py::bytes(f.bytes); },
                      [](const py::bytes &bytes) { return fitted_model(bytes); }));
  m.def("shift_block", &shift_block, py::arg("block"), py::arg("shift"));
  m.def("rcmg_rows", &rcmg_rows, py::arg("block"), py::arg("low"), py::arg("high"),
        py::arg("first"), py::arg("count"));
  m.def("gradient_range", &gradient_range, py::arg("gradient"));
  m.def("stretch_gradient", &stretch_gradient, py::arg("gradient"), py::arg("ranges"));
  m.def("watershed_labels", &watershed_labels, py::arg("relief"));
}
