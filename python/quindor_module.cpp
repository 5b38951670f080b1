/*
 * quindor_module.cpp - the _quindor extension under the `quindor` package:
 * numpy arrays into and out of the host's image records and label maps, and
 * the host library's own calls (loading, saving, one plug-in run, the
 * classification workflow), so a Python caller gets the bits the quindor
 * program gets.  Inputs are always copied; outputs hand the host's buffers
 * to numpy without a copy.  The GIL is released while plug-ins work; the
 * host library serialises calls of one plug-in.  The package's Python code
 * gives these functions their documented signatures.  A Ctrl-C during a
 * call is seen between the workflow's stages and blocks (and before and
 * after a plug-in call) and raised as KeyboardInterrupt once the call has
 * unwound, its temporary files removed.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/commands.h"
#include "host/image_files.h"
#include "host/inspection_check.h"
#include "host/interrupt.h"
#include "host/mat_variables.h"
#include "openmp_team.h"
#include "host/workflow/pictures.h"
#include "host/plugin_fields.h"
#include "host/plugin_call.h"
#include "host/plugin_run.h"
#include "host/plugin_registry.h"
#include "host/progress.h"
#include "host/workflow/chain_model.h"
#include "host/workflow/classify.h"
#include "host/workflow/denoise_units.h"
#include "host/workflow/noise_estimate.h"

namespace py = pybind11;

namespace quindor {
namespace {

// A file that cannot be read or written: OSError in Python, with the errno
// that picks its subclass (FileNotFoundError, PermissionError, ...) when known.
struct FileProblem : std::runtime_error {
  FileProblem(const std::string &message, int number, const std::string &file)
      : std::runtime_error(message), error_number(number), filename(file) {}
  int error_number;
  std::string filename;
};

std::unique_ptr<PluginRegistry> registry_;

// Python's signal handler only notes a Ctrl-C; the handlers run, and raise
// KeyboardInterrupt, when the main thread next executes Python code, which
// would be after the whole run.  The host asks this between stages and
// blocks, from any thread: on the main thread (where Python runs handlers)
// it runs the pending ones, at most every 20 ms, and keeps the exception a
// handler raised for raise_pending_interrupt.
unsigned long main_thread = 0;
PyObject *pending_type = nullptr, *pending_value = nullptr, *pending_traceback = nullptr;

bool python_interrupt() {
  if (PyThread_get_thread_ident() != main_thread) return false;
  static int64_t last_check = 0;  // main thread only
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now - last_check < 20) return false;
  last_check = now;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return false;
  Py_XDECREF(pending_type);
  Py_XDECREF(pending_value);
  Py_XDECREF(pending_traceback);
  PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
  return true;
}

// With the GIL: the exception that stopped the run, as the call's own.
void raise_pending_interrupt() {
  clear_interrupt();
  if (pending_type == nullptr) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  PyErr_Restore(pending_type, pending_value, pending_traceback);
  pending_type = pending_value = pending_traceback = nullptr;
}

// With the GIL, between the steps of a call: a Ctrl-C stops it here.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

const PluginRegistry &registry() {
  if (!registry_) throw std::runtime_error("the plug-ins are not loaded");
  return *registry_;
}

std::vector<std::string> open_plugins(const std::string &directory) {
  registry_ = std::make_unique<PluginRegistry>(directory);
  return registry_->warnings();
}

const ProcessingPlugin &processing_plugin(const std::string &name) {
  try {
    return registry().require_processing(name);
  } catch (const std::runtime_error &e) {
    throw std::invalid_argument(e.what());
  }
}

// Why a file could not be read: what the system says about it.
int reading_errno(const std::string &path) {
  const std::string file = referenced_file(path);
  if (access(file.c_str(), F_OK) != 0 || access(file.c_str(), R_OK) != 0) return errno;
  struct stat info;
  if (stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return EISDIR;
  return 0;
}

// Why a file could not be written: a missing or closed folder, when so.
int writing_errno(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (access(folder.c_str(), W_OK) != 0) return errno;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return EISDIR;
  return 0;
}

bool numeric(const py::array &array) {
  const char kind = array.dtype().kind();
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

guint32 dimension(py::ssize_t extent, const char *what) {
  if (extent > py::ssize_t(UINT32_MAX)) throw std::invalid_argument(std::string(what) + " too large");
  return guint32(extent);
}

// The copy into a new record touches every page of it: in 2 MB pages where
// the system offers them on request (as numpy asks for its own large
// arrays), that costs what numpy's own copy costs rather than several times
// as much.  Only the block's whole 2 MB pages are advised.
double *advised_samples(image_struct *image, size_t count) {
  double *to = get_image_data(image);
  const uintptr_t huge = uintptr_t(2) << 20;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(to) + huge - 1) & ~(huge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(to + count)) & ~(huge - 1);
  if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
  return to;
}

// Pixel after pixel (pixels x bands) into band after band, a block of
// pixels at a time so that the block stays in cache while every band of it
// is written.  The plug-ins that work on samples want band after band and
// would otherwise convert the record themselves, at more cost.
void transpose_samples(double *to, const double *from, size_t pixels, size_t bands) {
  constexpr int64_t kBlock = 512;
  // Blocks on the threads (a 1.2 GB cube takes about a second on one); each
  // writes its own pixels of every band.
  const OpenMpTeam team;
#pragma omp parallel for schedule(static)
  for (int64_t block = 0; block < (int64_t(pixels) + kBlock - 1) / kBlock; ++block) {
    const size_t first = size_t(block * kBlock);
    const size_t last = std::min(pixels, first + size_t(kBlock));
    for (size_t b = 0; b < bands; ++b) {
      double *band = to + b * pixels;
      for (size_t p = first; p < last; ++p) band[p] = from[p * bands + b];
    }
  }
}

// (rows, columns, bands) of any numeric dtype and memory order into a new
// band-after-band image record.  An array laid out band after band already
// (a cube as this module returns them) is copied as it lies.
Image cube_from_array(const py::object &object, const char *what) {
  const py::array array = py::array::ensure(object);
  if (!array) throw std::invalid_argument(std::string(what) + " must be an array");
  if (array.ndim() != 3)
    throw std::invalid_argument(std::string(what) + " must have 3 dimensions (rows, columns, "
                                "bands), not " + std::to_string(array.ndim()));
  if (!numeric(array)) throw std::invalid_argument(std::string(what) + " must be numeric");
  const guint32 height = dimension(array.shape(0), what), width = dimension(array.shape(1), what),
                bands = dimension(array.shape(2), what);
  const size_t count = size_t(width) * height * bands;
  const py::ssize_t item = sizeof(double);
  const bool band_view = py::array_t<double>::check_(array) && count > 0 &&
                         array.strides(1) == item && array.strides(0) == item * width &&
                         array.strides(2) == item * width * height;
  Image image = make_image(width, height, bands, BV);
  if (count == 0) return image;
  double *samples = advised_samples(image.get(), count);
  if (band_view) {
    std::memcpy(samples, array.data(), count * sizeof(double));
    return image;
  }
  const auto ordered = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!ordered) throw py::error_already_set();
  transpose_samples(samples, ordered.data(), size_t(width) * height, bands);
  return image;
}

// A cube with NaN or infinite samples is a bad argument, refused with the
// words classify uses: how many, and the first pixel holding one.
void refuse_non_finite(image_struct *image, const std::string &cube) {
  const NonFinite found = count_non_finite(image);
  if (found.samples != 0)
    throw std::invalid_argument(non_finite_text(cube, found, get_image_width(image)));
}

// (rows, columns) of whole, non-negative labels: the refusals are those of
// a map read from a file.
LabelMap map_from_array(const py::object &object, const std::string &what, size_t width = 0,
                        size_t height = 0) {
  const py::array array = py::array::ensure(object);
  if (!array) throw std::invalid_argument(what + " must be an array");
  if (array.ndim() != 2)
    throw std::invalid_argument(what + " must have 2 dimensions (rows, columns), not " +
                                std::to_string(array.ndim()));
  if (!numeric(array)) throw std::invalid_argument(what + " must be numeric");
  const auto samples = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!samples) throw py::error_already_set();
  const guint32 rows = dimension(samples.shape(0), what.c_str()),
                columns = dimension(samples.shape(1), what.c_str());
  if ((width && columns != width) || (height && rows != height))
    throw std::invalid_argument(what + " is " + std::to_string(rows) + " × " +
                                std::to_string(columns) + ", the cube " +
                                size_text(height, width));
  Image image = make_image(columns, rows, 1, BV);
  if (samples.size())
    std::memcpy(get_image_data(image.get()), samples.data(), samples.size() * sizeof(double));
  try {
    return map_from_image(image.get(), what);
  } catch (const std::runtime_error &e) {
    throw std::invalid_argument(e.what());
  }
}

// The record's samples as (rows, columns, bands), viewing the record's own
// buffer, which the array keeps alive.
py::array array_from_cube(Image image) {
  const py::ssize_t w = get_image_width(image.get()), h = get_image_height(image.get()),
                    b = get_image_bands(image.get()), item = sizeof(double);
  const std::vector<py::ssize_t> strides =
      get_image_data_type(image.get()) == BV ? std::vector<py::ssize_t>{item * w, item, item * w * h}
                                             : std::vector<py::ssize_t>{item * w * b, item * b, item};
  double *data = get_image_data(image.get());
  py::capsule owner(image.release(), [](void *record) { free_image(static_cast<image_struct *>(record)); });
  return py::array_t<double>({h, w, b}, strides, data, owner);
}

py::array array_from_map(LabelMap map) {
  guint32 *data = map.data;
  const py::ssize_t w = map.width, h = map.height;
  map.data = nullptr;
  py::capsule owner(data, [](void *block) { std::free(block); });
  return py::array_t<guint32>({h, w}, {py::ssize_t(sizeof(guint32)) * w, py::ssize_t(sizeof(guint32))},
                              data, owner);
}


// ---- metadata: the record's georeferencing and band lists as a dict -------
// Keys: "transform" (six coefficients), "crs" (WKT), "wavelengths",
// "wavelength_units", "fwhm", "bad_bands" (1 good, 0 bad), "nodata",
// "class_names", "colour_table" (red-green-blue triples).  Only what the
// record holds is present.

py::dict metadata_of(image_struct *image) {
  py::dict d;
  double transform[6];
  if (get_image_geotransform(image, transform))
    d["transform"] = py::make_tuple(transform[0], transform[1], transform[2], transform[3],
                                    transform[4], transform[5]);
  if (*get_image_projection(image)) d["crs"] = std::string(get_image_projection(image));
  guint32 count = 0;
  if (const gdouble *w = get_image_wavelengths(image, &count))
    d["wavelengths"] = std::vector<double>(w, w + count);
  if (*get_image_wavelength_units(image))
    d["wavelength_units"] = std::string(get_image_wavelength_units(image));
  if (const gdouble *f = get_image_fwhm(image, &count)) d["fwhm"] = std::vector<double>(f, f + count);
  if (const guint8 *b = get_image_bbl(image, &count)) d["bad_bands"] = std::vector<int>(b, b + count);
  double nodata = 0;
  if (get_image_ignore_value(image, &nodata)) d["nodata"] = nodata;
  if (const guint32 names = get_image_class_names_number(image)) {
    std::vector<std::string> list;
    for (guint32 i = 0; i < names; ++i) list.emplace_back(get_image_class_name(image, i));
    d["class_names"] = list;
  }
  if (const guint8 *rgb = get_image_colour_table(image, &count)) {
    std::vector<std::array<int, 3>> table;
    for (guint32 i = 0; i < count; ++i) table.push_back({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
    d["colour_table"] = table;
  }
  return d;
}

void check_metadata(guint8 failed, const char *error) {
  if (failed) throw std::invalid_argument(error);
}

// The dict's items into the record; a key it lacks is left absent.
void set_metadata(image_struct *image, const py::object &object) {
  if (object.is_none()) return;
  const py::dict d = object.cast<py::dict>();
  char error[CUBEDATA_ERROR_SIZE] = "";
  if (d.contains("transform") && !d["transform"].is_none()) {
    const std::vector<double> t = d["transform"].cast<std::vector<double>>();
    if (t.size() != 6) throw std::invalid_argument("a transform has six coefficients");
    set_image_geotransform(image, t.data());
  }
  if (d.contains("crs") && !d["crs"].is_none())
    check_metadata(set_image_projection(image, d["crs"].cast<std::string>().c_str(), error), error);
  if (d.contains("wavelengths") && !d["wavelengths"].is_none()) {
    const std::vector<double> w = d["wavelengths"].cast<std::vector<double>>();
    check_metadata(set_image_wavelengths(image, w.data(), guint32(w.size()), error), error);
  }
  if (d.contains("wavelength_units") && !d["wavelength_units"].is_none())
    check_metadata(set_image_wavelength_units(
                       image, d["wavelength_units"].cast<std::string>().c_str(), error),
                   error);
  if (d.contains("fwhm") && !d["fwhm"].is_none()) {
    const std::vector<double> f = d["fwhm"].cast<std::vector<double>>();
    check_metadata(set_image_fwhm(image, f.data(), guint32(f.size()), error), error);
  }
  if (d.contains("bad_bands") && !d["bad_bands"].is_none()) {
    std::vector<guint8> flags;
    for (const int flag : d["bad_bands"].cast<std::vector<int>>()) flags.push_back(flag ? 1 : 0);
    check_metadata(set_image_bbl(image, flags.data(), guint32(flags.size()), error), error);
  }
  if (d.contains("nodata") && !d["nodata"].is_none())
    set_image_ignore_value(image, TRUE, d["nodata"].cast<double>());
  if (d.contains("class_names") && !d["class_names"].is_none()) {
    const std::vector<std::string> names = d["class_names"].cast<std::vector<std::string>>();
    std::vector<const gchar *> texts;
    for (const std::string &name : names) texts.push_back(name.c_str());
    check_metadata(set_image_class_names(image, texts.data(), guint32(texts.size()), error), error);
  }
  if (d.contains("colour_table") && !d["colour_table"].is_none()) {
    std::vector<guint8> rgb;
    for (const auto &entry : d["colour_table"].cast<std::vector<std::vector<int>>>()) {
      if (entry.size() < 3) throw std::invalid_argument("a colour table entry is red, green, blue");
      for (size_t c = 0; c < 3; ++c) rgb.push_back(guint8(std::clamp(entry[c], 0, 255)));
    }
    check_metadata(set_image_colour_table(image, rgb.data(), guint32(rgb.size() / 3), error), error);
  }
}

// A file read without the GIL; its failures are OSError.
Image load_record(const std::string &path) {
  py::gil_scoped_release unlocked;
  try {
    return load_image(registry(), path);
  } catch (const std::runtime_error &e) {
    throw FileProblem(e.what(), reading_errno(path), path);
  }
}

py::array load(const std::string &path) { return array_from_cube(load_record(path)); }

// The cube and what its file says about it besides the samples.
py::tuple load_with_metadata(const std::string &path) {
  Image image = load_record(path);
  py::dict metadata = metadata_of(image.get());
  return py::make_tuple(array_from_cube(std::move(image)), metadata);
}

py::array load_label_map(const std::string &path) {
  Image image = load_record(path);
  try {
    return array_from_map(map_from_image(image.get(), "map " + path));
  } catch (const std::runtime_error &e) {
    throw std::invalid_argument(e.what());
  }
}

// Only the size and metadata, for a file read elsewhere a block at a time:
// ((rows, columns, bands), metadata), or None for a file without them.
py::object file_metadata(const std::string &path) {
  Image image;
  {
    py::gil_scoped_release unlocked;
    try {
      image = load_image_metadata(registry(), path);
    } catch (const std::runtime_error &e) {
      throw FileProblem(e.what(), reading_errno(path), path);
    }
  }
  if (!image) return py::none();
  return py::make_tuple(py::make_tuple(get_image_height(image.get()), get_image_width(image.get()),
                                       get_image_bands(image.get())),
                        metadata_of(image.get()));
}

py::tuple load_label_map_with_metadata(const std::string &path) {
  Image image = load_record(path);
  py::dict metadata = metadata_of(image.get());
  try {
    return py::make_tuple(array_from_map(map_from_image(image.get(), "map " + path)), metadata);
  } catch (const std::runtime_error &e) {
    throw std::invalid_argument(e.what());
  }
}

// A MAT file's variable is `variable` unless the path names one.
void save_record(const std::string &path, image_struct *image, bool data_int,
                 const std::string &variable) {
  py::gil_scoped_release unlocked;
  try {
    save_image(registry(), path, image, data_int, variable);
  } catch (const std::runtime_error &e) {
    throw FileProblem(e.what(), writing_errno(path), path);
  }
}

// `metadata` (a dict as metadata_of gives, or None) goes with the samples
// into every format that holds it.
void save(const std::string &path, const py::object &cube, bool data_int,
          const py::object &metadata) {
  Image image = cube_from_array(cube, "the cube");
  set_metadata(image.get(), metadata);
  save_record(path, image.get(), data_int, "cube");
}

void save_label_map(const std::string &path, const py::object &map, const py::object &metadata) {
  const LabelMap labels = map_from_array(map, "the map");
  Image image = image_from_map(labels);
  set_metadata(image.get(), metadata);
  save_record(path, image.get(), false, "map");
}

// The metadata onto a file written elsewhere (quindor.dask, block by block).
void save_file_metadata(const std::string &path, guint32 bands, const py::object &metadata) {
  Image image = make_image(0, 0, 0, BV);
  set_image_bands(image.get(), bands);
  set_metadata(image.get(), metadata);
  py::gil_scoped_release unlocked;
  try {
    save_image_metadata(registry(), path, image.get());
  } catch (const std::runtime_error &e) {
    throw FileProblem(e.what(), writing_errno(path), path);
  }
}

// The values that the plug-in will bring into its range on a scene of this
// size: (field, its name, the text given, what it allows, what it will use),
// from the same table that `quindor run` warns from.
py::list field_readings(const std::string &name, const std::vector<std::string> &values,
                        size_t width, size_t height, size_t bands) {
  const ProcessingPlugin &plugin = processing_plugin(name);
  py::list out;
  for (size_t i = 0; i < values.size(); ++i) {
    const FieldReading r = read_plugin_field(plugin.id, i, values[i], {width, height, bands});
    if (!r.in_range) out.append(py::make_tuple(i, r.name, values[i], r.allowed, r.uses));
  }
  return out;
}

// The threshold in the cube's units as the workflow hands it to the plug-in.
py::dict denoise_scaling(double threshold) {
  const DenoiseScaling used = choose_denoise_scaling(threshold);
  py::dict d;
  d["threshold"] = used.threshold;
  d["scale"] = used.scale;
  d["field"] = used.field;
  return d;
}

// The workflow's noise estimate of a cube (its default threshold).
double noise_estimate(const py::object &cube) {
  Image image = cube_from_array(cube, "the cube");
  refuse_non_finite(image.get(), "the cube");
  py::gil_scoped_release unlocked;
  return estimate_noise(image.get());
}

py::list plugin_list() {
  py::list names;
  for (const ProcessingPlugin &p : registry().processing()) names.append(p.id);
  return names;
}

py::dict plugin_details(const std::string &name) {
  const ProcessingPlugin &p = processing_plugin(name);
  py::list parameters;
  for (const ParameterInfo &info : p.parameters())
    parameters.append(py::make_tuple(info.width, info.default_text));
  py::dict d;
  d["id"] = p.id;
  d["name"] = p.name();
  d["version"] = p.version();
  d["author"] = p.author();
  d["description"] = p.description();
  d["scope"] = p.ambito();
  d["parameters"] = parameters;
  d["path"] = p.path;
  return d;
}

// One run of a processing plug-in through the same host call as `quindor
// run`.  Without a cube, the image record is a one-band placeholder of the
// maps' size (the label-map plug-ins read only its size), not handed back.
// The plug-in works in a temporary folder; `inspection` names its files under
// plugins/output to read back as (rows, columns) bytes, while the plug-in's
// lock is still held.  One that this run did not write is left out, and a
// sentence naming it goes into "missing_inspection" for the package to warn
// with.
py::dict run(const std::string &name, const py::object &cube, const std::vector<std::string> &values,
             const py::object &classification, const py::object &segmentation,
             const py::object &ground_truth, const std::vector<std::string> &inspection,
             double scale) {
  const ProcessingPlugin &plugin = processing_plugin(name);
  try {
    plugin.parameter_block(values);
  } catch (const std::runtime_error &e) {
    throw std::invalid_argument(e.what());
  }
  Workspace work;
  size_t width = 0, height = 0;
  if (!cube.is_none()) {
    work.image = cube_from_array(cube, "the cube");
    width = get_image_width(work.image.get());
    height = get_image_height(work.image.get());
    if (width * height * get_image_bands(work.image.get()) == 0)
      throw std::invalid_argument("the cube holds no samples");
    refuse_non_finite(work.image.get(), "the cube");
  }
  for (auto [object, map, what] :
       {std::tuple<const py::object &, LabelMap *, const char *>{classification, &work.classification,
                                                                 "the classification map"},
        {segmentation, &work.segmentation, "the segmentation map"}}) {
    if (object.is_none()) continue;
    *map = map_from_array(object, what, width, height);
    width = map->width;
    height = map->height;
  }
  if (!work.image) {
    if (width * height == 0) throw std::invalid_argument(name + " needs a cube or a non-empty map");
    work.image = make_image(guint32(width), guint32(height), 1, BV);
  }
  LabelMap truth;
  if (!ground_truth.is_none()) truth = map_from_array(ground_truth, "the ground truth", width, height);
  check_signals();

  std::vector<std::pair<std::string, std::vector<uint8_t>>> pictures;
  std::vector<std::string> missing;
  size_t picture_width = 0, picture_height = 0;
  double seconds = 0;
  {
    py::gil_scoped_release unlocked;
    const InspectionFolder folder = InspectionFolder::temporary();
    std::lock_guard<std::recursive_mutex> hold(plugin_lock(plugin));
    const PictureCheck check(folder, inspection);
    // The denoising threshold in the cube's units: the plug-in works on the
    // cube times `scale` (denoise_units.h), divided back after.
    if (scale != 1) scale_samples(work.image.get(), scale);
    seconds = run_plugin_on_maps(plugin, work, std::move(truth), values, folder);
    if (scale != 1) scale_samples(work.image.get(), scale, true);
    for (const std::string &file : inspection) {
      std::vector<uint8_t> bytes;
      if (!check.written(file))
        missing.push_back(check.not_written_text(file));
      else if (read_pgm(folder.output_file(file), &picture_width, &picture_height, &bytes) &&
               picture_width * picture_height == bytes.size())
        pictures.emplace_back(file, std::move(bytes));
    }
  }
  check_signals();  // a Ctrl-C during the plug-in: its results go
  py::dict result;
  if (!cube.is_none()) result["cube"] = array_from_cube(std::move(work.image));
  if (work.classification.data) result["classification"] = array_from_map(std::move(work.classification));
  if (work.segmentation.data) result["segmentation"] = array_from_map(std::move(work.segmentation));
  py::dict images;
  for (auto &[file, bytes] : pictures) {
    py::array_t<uint8_t> picture({py::ssize_t(picture_height), py::ssize_t(picture_width)});
    std::memcpy(picture.mutable_data(), bytes.data(), bytes.size());
    images[py::str(file)] = picture;
  }
  result["inspection"] = images;
  result["missing_inspection"] = missing;
  result["seconds"] = seconds;
  return result;
}

// The training pixels as a boolean (rows, columns) array.
py::array_t<bool> train_mask(const std::vector<size_t> &pixels, size_t height, size_t width) {
  py::array_t<bool> mask({py::ssize_t(height), py::ssize_t(width)});
  bool *cells = mask.mutable_data();
  std::fill(cells, cells + height * width, false);
  for (size_t p : pixels) cells[p] = true;
  return mask;
}

// The run's own copy of the array, with a DataArray's metadata; `again`
// copies the array once more (the cube as given, for a later stage).  Both
// objects must outlive the run.
OwnCube own_cube(const py::object &cube, const py::object &metadata) {
  OwnCube own;
  own.cube = cube_from_array(cube, "the cube");
  set_metadata(own.cube.get(), metadata);
  own.again = [&cube, &metadata] {
    py::gil_scoped_acquire gil;
    Image again = cube_from_array(cube, "the cube");
    set_metadata(again.get(), metadata);
    return again;
  };
  return own;
}

// Runs the workflow without the interpreter's lock and gives back its report,
// maps and segmentation as classify and predict hand them to Python; the
// result keeps what else the caller takes from it.
py::dict run_in_memory(const ClassifyOptions &options, OwnCube own, ClassificationResult &result) {
  clear_interrupt();
  check_signals();
  {
    py::gil_scoped_release unlocked;
    result = run_classification(registry(), options, std::move(own));
  }
  py::dict maps;
  for (auto &[name, map] : result.maps) maps[py::str(name)] = array_from_map(std::move(map));
  py::dict d;
  d["report"] = result.accuracy_json;
  d["maps"] = maps;
  d["segmentation"] = result.segmentation.data ? py::object(array_from_map(std::move(result.segmentation)))
                                               : py::object(py::none());
  return d;
}

// `quindor classify` with the words `arguments` (two names, then options),
// on the cube, ground truth and training map (None: none, or named in the
// words) given in memory.  Writes files into --out only with `files`; the
// result is the run's, in memory: accuracy.json's text, the class maps by
// stage name and the segmentation (None without a watershed stage).
py::dict classify(const py::object &cube, const py::object &ground_truth,
                  const std::vector<std::string> &arguments, const py::object &train_map,
                  bool files, const py::object &metadata, bool fit_model) {
  ClassifyOptions options = parse_classify_options(arguments);
  options.files = files;
  options.fit_model = options.fit_model || fit_model;
  // The run works in this copy of the array; should it want the cube as
  // given again (a watershed on it after denoising), it is copied again.
  // A DataArray's metadata (its bad bands, its nodata) goes with it.
  OwnCube own = own_cube(cube, metadata);
  image_struct *image = own.cube.get();
  // NaN as the no-data value marks pixels rather than spoiling the cube.
  double nodata = options.nodata_value;
  const bool nan_nodata =
      (options.nodata == NoDataChoice::kGiven && std::isnan(nodata)) ||
      (options.nodata == NoDataChoice::kFile && get_image_ignore_value(image, &nodata) &&
       std::isnan(nodata));
  if (!nan_nodata) refuse_non_finite(image, options.cube);
  const size_t width = get_image_width(image), height = get_image_height(image);
  Image truth = image_from_map(map_from_array(ground_truth, "the ground truth", width, height));
  Image train;
  if (!train_map.is_none()) {
    train = image_from_map(map_from_array(train_map, "the training map", width, height));
    options.train_map_image = train.get();
  }
  options.cube_image = image;  // marks the cube as one in memory
  options.ground_truth_image = truth.get();
  ClassificationResult result;
  py::dict d = run_in_memory(options, std::move(own), result);
  d["train_mask"] = train_mask(result.train_pixels, height, width);
  d["model"] = result.model.empty() ? py::object(py::none()) : py::object(py::bytes(result.model));
  return d;
}

// What a model's bytes hold, checked as a model file is: its steps, bands,
// wavelengths and classes.  ValueError for bytes that are no model.
// A model's bytes read; ValueError (a usage error) for bytes that are no
// model, named `source`.
ChainModel model_from_bytes(const py::bytes &bytes, const std::string &source) {
  try {
    return chain_model_from_bytes(std::string(bytes), source);
  } catch (const std::runtime_error &e) {
    throw UsageError(e.what());
  }
}

py::dict model_summary(const py::bytes &bytes) {
  const ChainModel model = model_from_bytes(bytes, "the model");
  py::dict d;
  d["steps"] = model.steps;
  d["bands"] = model.bands;
  d["wavelengths"] = model.wavelengths;
  d["classes"] = model.classes;
  return d;
}

// `quindor predict` with the words `arguments` (the cube's name, then
// options) on the cube and, when given, the ground truth in memory, with
// the model's bytes: the same dict as classify gives.
py::dict predict(const py::object &cube, const py::bytes &model_bytes,
                 const py::object &ground_truth, const std::vector<std::string> &arguments,
                 bool files, const py::object &metadata) {
  ClassifyOptions words = parse_predict_options(arguments);
  const ChainModel model = model_from_bytes(model_bytes, words.model);
  ClassifyOptions options = options_for_model(model, words);
  options.files = files;
  // A DataArray's metadata (its bad bands, its nodata) goes with it, as in classify.
  OwnCube own = own_cube(cube, metadata);
  image_struct *image = own.cube.get();
  refuse_non_finite(image, options.cube);
  // (A cube whose metadata drops bad bands is checked by the run, once they are gone.)
  if (metadata.is_none()) {
    const std::string wrong = model_band_count_text(model, "the cube", get_image_bands(image));
    if (!wrong.empty()) throw UsageError(wrong);
  }
  const size_t width = get_image_width(image), height = get_image_height(image);
  Image truth;
  if (!ground_truth.is_none()) {
    truth = image_from_map(map_from_array(ground_truth, "the ground truth", width, height));
    options.ground_truth_image = truth.get();
    options.ground_truth = "<array>";
  }
  options.cube_image = image;
  ClassificationResult result;
  py::dict d = run_in_memory(options, std::move(own), result);
  return d;
}

// A class map's picture with its legend, as classify draws them, as PNG
// bytes (drawn into a temporary folder, since the writer takes a path);
// `names`, label to name, go into its legend.
py::bytes class_map_png(const py::object &labels, size_t scale,
                        const std::map<uint32_t, std::string> &names) {
  const LabelMap map = map_from_array(labels, "the map");
  std::string data;
  {
    py::gil_scoped_release unlocked;
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder =
        make_temporary_folder(std::string(tmp && *tmp ? tmp : "/tmp") + "/quindor-picture-XXXXXX");
    const std::string path = folder + "/map.png";
    try {
      write_class_map_png(path, map.data, map.width, map.height,
                          scale ? scale : picture_scale_for(map.width, map.height), names);
      FILE *f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) throw std::runtime_error("cannot read " + path);
      char buffer[65536];
      size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, got);
      std::fclose(f);
    } catch (...) {
      remove_temporary_folder(folder);
      throw;
    }
    remove_temporary_folder(folder);
  }
  return py::bytes(data);
}

void flush_console() { std::fflush(nullptr); }

// The workflow's stages told to a Python callable (number, total, name,
// finished), on the thread running the workflow.  Its exceptions are
// dropped: a progress display never stops a run.
py::object *stage_callback = nullptr;

void stage_to_python(int number, int total, const char *name, bool finished) {
  py::gil_scoped_acquire gil;
  if (stage_callback == nullptr) return;
  try {
    (*stage_callback)(number, total, name, finished);
  } catch (py::error_already_set &) {
  }
}

void set_stage_callback(const py::object &callback) {
  py::gil_scoped_acquire gil;
  delete stage_callback;
  stage_callback = callback.is_none() ? nullptr : new py::object(callback);
  set_stage_observer(stage_callback ? stage_to_python : nullptr);
}

}  // namespace
}  // namespace quindor

PYBIND11_MODULE(_quindor, m) {
  using namespace quindor;
  m.doc() = "The host library's calls on numpy arrays; use the quindor package.";
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const FileProblem &e) {
      py::object error = e.error_number
                             ? py::reinterpret_steal<py::object>(PyObject_CallFunction(
                                   PyExc_OSError, "iss", e.error_number, e.what(), e.filename.c_str()))
                             : py::reinterpret_steal<py::object>(
                                   PyObject_CallFunction(PyExc_OSError, "s", e.what()));
      if (error) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    } catch (const UsageError &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const Interrupted &) {
      raise_pending_interrupt();
    }
  });
  main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  set_interrupt_check(python_interrupt);
  m.def("open_plugins", &open_plugins, py::arg("directory"));
  m.def("load", &load, py::arg("path"));
  m.def("load_map", &load_label_map, py::arg("path"));
  m.def("load_with_metadata", &load_with_metadata, py::arg("path"));
  m.def("file_metadata", &file_metadata, py::arg("path"));
  m.def("save_file_metadata", &save_file_metadata, py::arg("path"), py::arg("bands"),
        py::arg("metadata"));
  m.def("load_map_with_metadata", &load_label_map_with_metadata, py::arg("path"));
  m.def("save", &save, py::arg("path"), py::arg("cube"), py::arg("data_int") = false,
        py::arg("metadata") = py::none());
  m.def("save_map", &save_label_map, py::arg("path"), py::arg("map"),
        py::arg("metadata") = py::none());
  m.def("field_readings", &field_readings, py::arg("name"), py::arg("values"), py::arg("width"),
        py::arg("height"), py::arg("bands"));
  m.def("denoise_scaling", &denoise_scaling, py::arg("threshold"));
  m.def("noise_estimate", &noise_estimate, py::arg("cube"));
  m.def("class_map_png", &class_map_png, py::arg("labels"), py::arg("scale") = 0,
        py::arg("names") = std::map<uint32_t, std::string>());
  m.def("set_stage_callback", &set_stage_callback, py::arg("callback"));
  m.def("plugins", &plugin_list);
  m.def("plugin_details", &plugin_details, py::arg("name"));
  m.def("run", &quindor::run, py::arg("name"), py::arg("cube"), py::arg("values"),
        py::arg("classification"), py::arg("segmentation"), py::arg("ground_truth"),
        py::arg("inspection"), py::arg("scale") = 1.0);
  m.def("classify", &classify, py::arg("cube"), py::arg("ground_truth"), py::arg("arguments"),
        py::arg("train_map"), py::arg("files"), py::arg("metadata") = py::none(),
        py::arg("fit_model") = false);
  m.def("model_summary", &model_summary, py::arg("bytes"));
  m.def("predict", &predict, py::arg("cube"), py::arg("model"), py::arg("ground_truth"),
        py::arg("arguments"), py::arg("files"), py::arg("metadata") = py::none());
  m.def("flush_console", &flush_console);
}
