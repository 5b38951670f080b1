/*
 * chain_model.cpp - the model file (written and read back with every check
 * a file from outside needs), the options that apply a model, and the
 * fitted profile and classifiers applied to a cube.
 */
#include "host/workflow/chain_model.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "atomic_file.h"
#include "host/console.h"
#include "openmp_team.h"
#include "host/options.h"
#include "pcaprofile/parameters.h"
#include "host/workflow/stage_plan.h"

namespace quindor {

// Carries a fitted chain from memory to a checksummed file and back, and applies it to a cube.
// Writer collects a text header and the raw values behind it; Arrays checks such a file as a whole
// and hands out typed copies by name. The list of steps comes first in both directions, because it
// decides which other arrays are written and which are demanded. A loaded model then drives the
// stages through options_for_model, while the last functions fit or apply the profile and run a
// classifier. Values are copied in the machine's own byte order, hence this assertion.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "model files are little-endian");

bool ChainModel::has(const char *step) const {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

namespace {

// The array's size counts the closing NUL, so its users subtract 1 to get the 16 bytes that stand
// in the file.
constexpr const char kMagic[] = "QUINDOR MODEL 1\n";
// Compared with the offset of each header line's newline, so it counts from the start of the file,
// magic included.
constexpr size_t kLongestHeader = 1 << 16;
// Keeps the size arithmetic from wrapping: a header of 64 KiB has room for fewer than 2^13 lines,
// each standing for at most 2^43 bytes, so their sum stays below 2^56.
constexpr uint64_t kMostValues = uint64_t(1) << 40;

struct TypeInfo {
  const char *name;
  size_t size;
};
constexpr TypeInfo kTypes[] = {{"text", 1}, {"f64", 8}, {"f32", 4}, {"i32", 4}, {"u32", 4},
                               {"u64", 8}};

// An unknown type gives 0, a size no listed type has, so the header check can use it as the
// refusal.
size_t type_size(const std::string &type) {
  for (const TypeInfo &t : kTypes)
    if (type == t.name) return t.size;
  return 0;
}

// The newline is the separator and is not escaped, so an entry that contained one would come back
// from Arrays::lines as two.
std::string joined_lines(const std::vector<std::string> &texts) {
  std::string text;
  for (size_t i = 0; i < texts.size(); ++i) text += (i ? "\n" : "") + texts[i];
  return text;
}

// The header and the data grow together, so the arrays lie back to back in the order the header
// lists them. No offsets are stored: the reader finds each array by adding up the sizes before it.
class Writer {
 public:
  // The size of T must be the one kTypes gives for `type`, because the reader steps by the latter.
  // Three doubles named x add the line "x f64 3" and 24 bytes. A name must not contain a space or
  // a newline, which separate the header's words and lines.
  template <class T>
  void add(const std::string &name, const char *type, const T *values, size_t count) {
    header_ += name + " " + type + " " + std::to_string(count) + "\n";
    data_.append(reinterpret_cast<const char *>(values), count * sizeof(T));
  }
  template <class T>
  void add(const std::string &name, const char *type, const std::vector<T> &values) {
    add(name, type, values.data(), values.size());
  }
  void text(const std::string &name, const std::string &value) {
    add(name, "text", value.data(), value.size());
  }
  // The checksum covers everything before it, magic and header included, and takes the last four
  // bytes of the file.
  std::string bytes() const {
    std::string out = kMagic + header_ + "end\n" + data_;
    const uint32_t crc = uint32_t(crc32_z(0L, reinterpret_cast<const Bytef *>(out.data()),
                                        out.size()));
    out.append(reinterpret_cast<const char *>(&crc), sizeof crc);
    return out;
  }

 private:
  std::string header_, data_;
};

// The arrays of a file whose header, sizes and checksum have been checked.
class Arrays {
 public:
  // Checks the whole file before any array can be asked for. The entries point into `bytes`
  // instead of copying it, so that string must outlive this object and stay unchanged.
  Arrays(const std::string &bytes, const std::string &source) : source_(source) {
    if (bytes.compare(0, sizeof kMagic - 1, kMagic) != 0)
      fail("it does not begin with \"QUINDOR MODEL 1\"");
    // Room for "end\n" and the checksum; without this test the subtraction of 4 below could wrap
    // around.
    if (bytes.size() < sizeof kMagic - 1 + 4 + 4) fail("it is cut short");
    uint32_t stored;
    std::memcpy(&stored, bytes.data() + bytes.size() - 4, 4);
    // Computed here but compared only after the sizes, so that a truncated file is reported as cut
    // short and not as damaged.
    const uint32_t crc = uint32_t(
        crc32_z(0L, reinterpret_cast<const Bytef *>(bytes.data()), bytes.size() - 4));
    size_t at = sizeof kMagic - 1;
    std::vector<std::pair<std::string, std::pair<std::string, uint64_t>>> listed;
    for (;;) {
      const size_t end = bytes.find('\n', at);
      if (end == std::string::npos || end > kLongestHeader) fail("its header has no end");
      const std::string line = bytes.substr(at, end - at);
      at = end + 1;
      if (line == "end") break;
      const std::vector<std::string> words = split_list(line, ' ');
      // A line without exactly three words leaves `count` empty, and the test below then stops
      // before it looks at words[1].
      const std::optional<int64_t> count = words.size() == 3 ? read_integer(words[2]) : std::nullopt;
      if (!count || *count < 0 || uint64_t(*count) > kMostValues || type_size(words[1]) == 0 ||
          words[0].empty())
        fail("its header line \"" + line.substr(0, 80) + "\" is not NAME TYPE COUNT");
      listed.push_back({words[0], {words[1], uint64_t(*count)}});
    }
    uint64_t data_bytes = 0;
    for (const auto &[name, entry] : listed) data_bytes += entry.second * type_size(entry.first);
    // The sizes must fit exactly: a file that lists only three f64 values needs 24 + 4 = 28 bytes
    // after "end\n". This is what keeps every entry's pointer and length inside the file.
    if (data_bytes + 4 != bytes.size() - at)
      fail(data_bytes + 4 > bytes.size() - at ? "it is cut short" : "it runs on past its arrays");
    if (crc != stored) fail("its checksum does not match (the file is damaged)");
    for (const auto &[name, entry] : listed) {
      if (entries_.count(name)) fail("it lists " + name + " twice");
      entries_[name] = {entry.first, entry.second, bytes.data() + at};
      at += entry.second * type_size(entry.first);
    }
  }

  // Being noreturn, it lets callers go on as if the tested condition held, and lets functions with
  // a result end in a call to it.
  [[noreturn]] void fail(const std::string &why) const {
    throw std::runtime_error(source_ + " is not a model quindor can use: " + why);
  }
  bool has(const std::string &name) const { return entries_.count(name) != 0; }

  template <class T>
  std::vector<T> values(const std::string &name, const char *type) const {
    // The type written in the file must equal the one asked for, and T must be of that type's
    // size, or the copy below would read the wrong number of bytes.
    const Entry &e = entry(name, type);
    std::vector<T> out(e.count);
    // Copied bytewise because the header's length leaves the data at an arbitrary alignment. An
    // empty vector's pointer may be null, which memcpy must not be given even for 0 bytes.
    if (e.count) std::memcpy(out.data(), e.data, e.count * sizeof(T));
    return out;
  }
  template <class T>
  T one(const std::string &name, const char *type) const {
    const std::vector<T> v = values<T>(name, type);
    if (v.size() != 1) fail(name + " holds " + std::to_string(v.size()) + " values, not 1");
    return v[0];
  }
  std::string text(const std::string &name) const {
    const Entry &e = entry(name, "text");
    return std::string(e.data, e.count);
  }
  std::vector<std::string> lines(const std::string &name) const {
    const std::string t = text(name);
    // Empty text stands for an empty list, the counterpart of what joined_lines writes for one.
    return t.empty() ? std::vector<std::string>() : split_list(t, '\n');
  }

 private:
  struct Entry {
    std::string type;
    uint64_t count = 0;
    // Points into the file's bytes and owns nothing.
    const char *data = nullptr;
  };
  const Entry &entry(const std::string &name, const char *type) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) fail("it has no " + name);
    if (found->second.type != type)
      fail(name + " is " + found->second.type + ", not " + std::string(type));
    return found->second;
  }
  std::string source_;
  std::map<std::string, Entry> entries_;
};

// Writes one classifier under names that start with its stage, so that both classifiers fit in one
// file. read_svm asks for the same names and types, so a change here needs the same change there.
void add_svm(Writer &w, const std::string &stage, const TrainedSvm &svm) {
  const TrainedSvm::Arrays a = svm.arrays();
  const double settings[2] = {a.C, a.gamma};
  // The flag travels as 1.0 or 0.0 so that it can share an f64 array with the accuracy.
  const double report[2] = {svm.report.cv_accuracy, svm.report.grid_skipped ? 1.0 : 0.0};
  w.add(stage + "_mean", "f64", a.mean);
  w.add(stage + "_scale", "f64", a.scale);
  w.add(stage + "_c_gamma", "f64", settings, 2);
  w.add(stage + "_cv_accuracy_grid_skipped", "f64", report, 2);
  w.add(stage + "_labels", "i32", a.labels);
  w.add(stage + "_per_class", "i32", a.per_class);
  w.add(stage + "_node_index", "i32", a.node_index);
  w.add(stage + "_node_value", "f64", a.node_value);
  w.add(stage + "_starts", "u64", a.starts);
  w.add(stage + "_coefficients", "f64", a.coefficients);
  w.add(stage + "_rho", "f64", a.rho);
}

// Rebuilds a classifier and checks it against the rest of the model: `features` is the number of
// values its stage supplies per pixel, `classes` the length of the model's class list. Errors
// thrown by from_arrays are passed on through fail, so that they name the file and the stage.
TrainedSvm read_svm(const Arrays &in, const std::string &stage, size_t features, size_t classes) {
  TrainedSvm::Arrays a;
  a.mean = in.values<double>(stage + "_mean", "f64");
  a.scale = in.values<double>(stage + "_scale", "f64");
  const std::vector<double> settings = in.values<double>(stage + "_c_gamma", "f64");
  const std::vector<double> report = in.values<double>(stage + "_cv_accuracy_grid_skipped", "f64");
  if (settings.size() != 2 || report.size() != 2) in.fail(stage + ": C and gamma are two values");
  a.C = settings[0];
  a.gamma = settings[1];
  a.labels = in.values<int32_t>(stage + "_labels", "i32");
  a.per_class = in.values<int32_t>(stage + "_per_class", "i32");
  // The class count is not stored but taken from the labels; the clamp keeps a huge array from
  // turning into a negative number.
  a.classes = int32_t(std::min<size_t>(a.labels.size(), INT32_MAX));
  a.node_index = in.values<int32_t>(stage + "_node_index", "i32");
  a.node_value = in.values<double>(stage + "_node_value", "f64");
  a.starts = in.values<uint64_t>(stage + "_starts", "u64");
  a.coefficients = in.values<double>(stage + "_coefficients", "f64");
  a.rho = in.values<double>(stage + "_rho", "f64");
  if (a.mean.size() != features)
    in.fail("the " + stage + " classifier takes " + std::to_string(a.mean.size()) +
            " features, where its stage makes " + std::to_string(features));
  // Labels are bounded by how many classes are listed, not by the largest of them: for the classes
  // 2, 5 and 9, labels 1 to 3 pass and 5 is refused. The test for less than 1 comes first, so no
  // negative label reaches the unsigned cast.
  for (int32_t label : a.labels)
    if (label < 1 || uint64_t(label) > classes)
      in.fail("the " + stage + " classifier gives a class the model does not list");
  SvmReport r;
  r.C = a.C;
  r.gamma = a.gamma;
  r.features = features;
  r.support_vectors = a.starts.size();
  // An accuracy that is not finite becomes -1, so the report never carries NaN or infinity.
  r.cv_accuracy = std::isfinite(report[0]) ? report[0] : -1;
  r.grid_skipped = report[1] != 0;
  try {
    return TrainedSvm::from_arrays(a, r);
  } catch (const std::runtime_error &e) {
    in.fail("the " + stage + " classifier: " + e.what());
  }
}

bool all_finite(const std::vector<float> &v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// Arrays of a step are written only when the model has that step; chain_model_from_bytes refuses a
// file in which the two disagree.
std::string chain_model_bytes(const ChainModel &m) {
  Writer w;
  w.text("steps", joined_lines(m.steps));
  w.text("watershed_on", m.watershed_on);
  w.add("bands", "u64", &m.bands, 1);
  w.add("wavelengths", "f64", m.wavelengths);
  w.add("classes", "u32", m.classes);
  if (m.has("denoise")) {
    w.text("denoise_fields", joined_lines(m.denoise_fields));
    w.add("denoise_threshold", "f64", &m.denoise_threshold, 1);
  }
  if (m.has("profile")) {
    const pcaprofile::ProfileFit &p = m.profile;
    const uint32_t pcas = uint32_t(p.pcas);
    // Copied to int32_t so that the file's element width does not depend on the type the fit uses.
    std::vector<int32_t> elements(p.elements.begin(), p.elements.end());
    w.text("profile_fields", joined_lines(m.profile_fields));
    w.add("profile_shift", "f64", &p.shift, 1);
    w.add("profile_means", "f32", p.means);
    w.add("profile_components", "u32", &pcas, 1);
    w.add("profile_axes", "f32", p.axes);
    w.add("profile_elements", "i32", elements);
    w.add("profile_plane_minimums", "f32", p.plane_minimums);
  }
  if (m.has("smooth")) w.text("smooth_fields", joined_lines(m.smooth_fields));
  if (m.has("baseline")) add_svm(w, "baseline", m.baseline);
  if (m.has("svm")) add_svm(w, "svm", m.svm);
  return w.bytes();
}

// Builds a model from a file's bytes, going from the steps to the bands and classes and then to
// the arrays whose sizes depend on them. Each failed check throws with `source` in the message.
// The model holds copies, so `bytes` may go once this returns.
ChainModel chain_model_from_bytes(const std::string &bytes, const std::string &source) {
  const Arrays in(bytes, source);
  ChainModel m;
  m.steps = in.lines("steps");
  m.watershed_on = in.text("watershed_on");
  ClassifyOptions plan_options;
  plan_options.steps = m.steps;
  plan_options.watershed_on = m.watershed_on;
  // Names are checked first, so that the planner below sees only steps it knows; the message
  // quotes at most 40 characters of a bad one.
  for (const std::string &step : m.steps)
    if (std::find_if(std::begin(kWorkflowSteps), std::end(kWorkflowSteps),
                     [&](const WorkflowStep &s) { return step == s.name; }) ==
        std::end(kWorkflowSteps))
      in.fail("it lists the unknown step \"" + step.substr(0, 40) + "\"");
  if (m.steps.empty()) in.fail("it lists no step");
  if (m.watershed_on != "input" && m.watershed_on != "cube" && m.watershed_on != "features")
    in.fail("its watershed_on is not input, cube or features");
  try {
    // The plan itself is dropped. The call is made for its exceptions, which refuse a list of
    // steps that cannot be run together.
    plan_stages(plan_options);
  } catch (const std::exception &e) {
    in.fail(e.what());
  }
  m.bands = in.one<uint64_t>("bands", "u64");
  if (m.bands == 0 || m.bands > UINT32_MAX) in.fail("its band count is out of range");
  m.wavelengths = in.values<double>("wavelengths", "f64");
  if (!m.wavelengths.empty() && m.wavelengths.size() != m.bands)
    in.fail("it has " + std::to_string(m.wavelengths.size()) + " wavelengths for " +
            std::to_string(m.bands) + " bands");
  m.classes = in.values<uint32_t>("classes", "u32");
  // The search finds the first neighbours that do not rise, so 1, 3, 3 and 1, 4, 2 are both
  // refused. An empty list is caught first, before element 0 is read.
  if (m.classes.empty() || m.classes[0] == 0 ||
      std::adjacent_find(m.classes.begin(), m.classes.end(), std::greater_equal<uint32_t>()) !=
          m.classes.end())
    in.fail("its classes are not increasing labels above 0");
  // Each step's arrays are there exactly when the step is.
  const char *step_arrays[][2] = {{"denoise", "denoise_threshold"},
                                  {"profile", "profile_means"},
                                  {"smooth", "smooth_fields"},
                                  {"baseline", "baseline_mean"},
                                  {"svm", "svm_mean"}};
  // One array stands for each step here; if another of the step's arrays is missing, reading it
  // below fails by name.
  for (const auto &[step, array] : step_arrays)
    if (m.has(step) != in.has(array))
      in.fail(std::string(m.has(step) ? "it has no " : "it has ") + array + " for " +
              (m.has(step) ? "its " : "no ") + step + " step");
  if (m.has("denoise")) {
    m.denoise_fields = in.lines("denoise_fields");
    m.denoise_threshold = in.one<double>("denoise_threshold", "f64");
    if (m.denoise_fields.size() != 1 || !std::isfinite(m.denoise_threshold) ||
        m.denoise_threshold < 0)
      in.fail("its denoising settings are out of range");
  }
  // Counts the values per pixel that the svm stage gets: the bands, plus the profile's planes if
  // there are any. 103 bands and 12 planes make 115.
  size_t features = size_t(m.bands);
  if (m.has("profile")) {
    pcaprofile::ProfileFit &p = m.profile;
    m.profile_fields = in.lines("profile_fields");
    p.shift = in.one<double>("profile_shift", "f64");
    p.means = in.values<float>("profile_means", "f32");
    p.pcas = in.one<uint32_t>("profile_components", "u32");
    p.axes = in.values<float>("profile_axes", "f32");
    const std::vector<int32_t> elements = in.values<int32_t>("profile_elements", "i32");
    p.elements.assign(elements.begin(), elements.end());
    p.plane_minimums = in.values<float>("profile_plane_minimums", "f32");
    // Settled before planes() is compared below, so that a damaged element list is refused first.
    const bool elements_sound =
        p.elements.size() <= size_t(pcaprofile::kLargestElement) &&
        std::all_of(p.elements.begin(), p.elements.end(),
                    [](int k) { return k >= 1 && k <= pcaprofile::kLargestElement; });
    // The order matters: pcas is held to the band count, itself at most UINT32_MAX, before the two
    // are multiplied, so the product fits in 64 bits.
    if (m.profile_fields.size() != 3 || p.means.size() != m.bands || p.pcas < 1 ||
        p.pcas > m.bands || p.axes.size() != p.pcas * m.bands || !elements_sound ||
        p.plane_minimums.size() != p.planes() || !std::isfinite(p.shift) || !all_finite(p.means) ||
        !all_finite(p.axes) || !all_finite(p.plane_minimums))
      in.fail("its profile arrays do not fit together");
    features += p.planes();
  }
  if (m.has("smooth")) {
    m.smooth_fields = in.lines("smooth_fields");
    if (m.smooth_fields.empty() || m.smooth_fields.size() > 2)
      in.fail("its smoothing settings are out of range");
  }
  // The baseline works on the bands alone, so it is checked against the band count even when the
  // model has a profile.
  if (m.has("baseline")) m.baseline = read_svm(in, "baseline", size_t(m.bands), m.classes.size());
  if (m.has("svm")) m.svm = read_svm(in, "svm", features, m.classes.size());
  return m;
}

ChainModel load_chain_model(const std::string &path) {
  // The deleter closes the file on every way out, the throwing ones included.
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) throw std::runtime_error("cannot read the model " + path + ": " + std::strerror(errno));
  std::string bytes;
  char buffer[1 << 16];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, got);
  // A read of 0 bytes means either the end or an error; without this test a failed read would pass
  // for a shorter file.
  if (std::ferror(file.get())) throw std::runtime_error("cannot read the model " + path);
  return chain_model_from_bytes(bytes, path);
}

void save_chain_model_bytes(const std::string &path, const std::string &bytes) {
  if (!AtomicFile::write_whole(path, bytes))
    throw std::runtime_error("cannot write the model " + path);
}

// Takes the chain's settings from the model and leaves the caller's others, such as the cube and
// the output folder, as they are. The result keeps a pointer to `model`, which must outlive it.
ClassifyOptions options_for_model(const ChainModel &model, ClassifyOptions o) {
  o.steps = model.steps;
  o.watershed_on = model.watershed_on;
  o.denoise = model.denoise_fields;
  o.profile = model.profile_fields;
  o.smooth = model.smooth_fields;
  o.fitted = &model;
  return o;
}

ClassifyOptions parse_predict_options(const std::vector<std::string> &args) {
  static const CommandHelp kHelp = {
      "predict", "CUBE",
      "a model saved by classify --save-model applied to another scene",
      "Runs the stages the model was fitted with, with its fitted values (denoising\n"
      "threshold, principal axes and shifts, classifiers), on CUBE, whose bands must be\n"
      "the model's.  Writes the maps and pictures; with --gt, also the accuracy."};
  ClassifyOptions o;
  // Set before parsing, so that it holds unless --out replaces it.
  o.out = "predict-output";
  // The rows' functions capture `o` by reference and fill it while parse_arguments runs.
  std::vector<Option> table = {
      {"--model", "MODEL", [&](const std::string &v) { o.model = v; },
       "the model file written by classify --save-model", "", Occurs::required, "a model file"},
      {"--out", "DIR", [&](const std::string &v) { o.out = v; },
       "the folder of the maps, pictures and reports (predict-output)"},
      {"--gt", "GT", [&](const std::string &v) { o.ground_truth = v; },
       "a ground truth of CUBE: every labelled pixel is a test pixel of the accuracy"},
  };
  for (Option &row : output_options(o, "the maps' file format (qdr)",
                                    "apply the model on a Dask scheduler, or on N local worker "
                                    "processes"))
    table.push_back(std::move(row));
  const std::vector<std::string> positional = parse_arguments(args, table, kHelp, 1, 1);
  o.cube = positional[0];
  return o;
}

// An empty string means that the counts agree. It needs only the count and not an image;
// check_model_bands turns the text into an exception.
std::string model_band_count_text(const ChainModel &model, const std::string &cube,
                                  size_t bands) {
  if (bands == model.bands) return "";
  return cube + " has " + std::to_string(bands) + " bands; the model was fitted on a cube of " +
         std::to_string(model.bands) + " bands";
}

void check_model_bands(const ChainModel &model, const std::string &cube, image_struct *image) {
  const guint32 bands = get_image_bands(image);
  const std::string wrong = model_band_count_text(model, cube, bands);
  if (!wrong.empty()) throw std::runtime_error(wrong);
  guint32 count = 0;
  const gdouble *wavelengths = get_image_wavelengths(image, &count);
  // Wavelengths are compared only when both sides have them, one per band; otherwise the matching
  // band count is enough.
  if (wavelengths == nullptr || count != bands || model.wavelengths.empty()) return;
  for (guint32 b = 0; b < bands; ++b) {
    const double a = wavelengths[b], e = model.wavelengths[b];
    // The tolerance is relative: near 850 a difference of up to 0.00085 passes, which absorbs
    // rounding. The same band given in another unit does not pass.
    if (std::fabs(a - e) > 1e-6 * std::max(std::fabs(a), std::fabs(e)))
      throw std::runtime_error(cube + ": band " + std::to_string(b + 1) + " is at " +
                               std::to_string(a) + ", where the model's is at " +
                               std::to_string(e) + "; the model was fitted on another sensor's bands");
  }
}

namespace {

// The shift is the caller's choice: the scene's own minimum when fitting, the stored one when
// applying, so that a new scene is measured from the same origin as the fitted one.
pcaprofile::CubeView cube_view(image_struct *image, double shift) {
  const size_t pixels = size_t(get_image_width(image)) * get_image_height(image);
  const size_t bands = get_image_bands(image);
  // A one-band image reads the same in both layouts, as the plug-in takes it.
  return get_image_data_type(image) == PV && bands > 1
             ? pcaprofile::pixel_interleaved(get_image_data(image), pixels, bands, shift)
             : pcaprofile::band_sequential(get_image_data(image), pixels, bands, shift);
}

}  // namespace

// Fits the profile's axes on `image` with the settings in the three text fields, and returns them
// for apply_profile_step or for the model file. A wrong number of fields is a programming error
// and throws logic_error; failures of the fit itself throw runtime_error.
pcaprofile::ProfileFit fit_profile_step(image_struct *image,
                                        const std::vector<std::string> &fields) {
  if (fields.size() != 3) throw std::logic_error("the profile step has three fields");
  const size_t width = get_image_width(image), height = get_image_height(image);
  const size_t bands = get_image_bands(image);
  // The fields as the plug-in reads them from its block: cut to their widths.
  std::string components = fields[0].substr(0, pcaprofile::kComponentsField.width),
              openings = fields[1].substr(0, pcaprofile::kOpeningsField.width),
              radii = fields[2].substr(0, pcaprofile::kRadiusField.width);
  pcaprofile::ProfileSettings settings;
  {
    const PluginConsole console;  // the plug-in's own "Inicio" line, shown as its lines are
    // Openings and radii are passed through writable pointers, into the local copies and not the
    // caller's fields.
    settings = pcaprofile::read_profile_fields(components.c_str(), &openings[0], &radii[0], bands);
    // Flushed while `console` still exists, so that buffered output does not come out after it has
    // gone.
    std::fflush(stdout);
  }
  gdouble max = 0, min = 0;
  image_max_min(image, &max, &min);
  pcaprofile::ProfileFit fit;
  fit.pcas = size_t(settings.pcas);
  // Only the first num_open_clos entries of the settings' array are in use.
  fit.elements.assign(settings.selected_se, settings.selected_se + settings.num_open_clos);
  const OpenMpTeam team;
  switch (pcaprofile::fit_profile(cube_view(image, min), int(width), int(height), &fit)) {
    case pcaprofile::FitStatus::kDone: return fit;
    case pcaprofile::FitStatus::kNoMemory:
      throw std::runtime_error("no memory to fit the profile's principal components");
    case pcaprofile::FitStatus::kDecompositionFailed: break;
  }
  throw std::runtime_error("the principal components' decomposition failed");
}

// Makes a new image of the cube's bands and the profile's planes, using only fitted values. Its
// band count is the feature count that chain_model_from_bytes demands of the svm classifier, so
// the two must change together.
Image apply_profile_step(image_struct *image, const pcaprofile::ProfileFit &fit) {
  const guint32 width = get_image_width(image), height = get_image_height(image);
  const size_t bands = get_image_bands(image);
  // Tested before any work, because the fitted means and axes are laid out for exactly this many
  // bands.
  if (fit.means.size() != bands)
    throw std::runtime_error("the profile was fitted on " + std::to_string(fit.means.size()) +
                             " bands, not " + std::to_string(bands));
  Image out = make_image(width, height, guint32(bands + fit.planes()), BV);
  char error[CUBEDATA_ERROR_SIZE] = "";
  // A nonzero result means failure, with the reason in `error`; `out` frees the new image when
  // this throws.
  if (copy_image_metadata(out.get(), image, error)) throw std::runtime_error(error);
  const OpenMpTeam team;
  if (!pcaprofile::apply_profile(cube_view(image, fit.shift), int(width), int(height), fit,
                                 get_image_data(out.get())))
    throw std::runtime_error("no memory for the profile");
  return out;
}

// The image must have as many bands as the classifier has features: the plain band count for the
// baseline, and the profile's planes as well for the svm of a model with that step.
void predict_image(const TrainedSvm &svm, image_struct *image, uint32_t *classification) {
  FeatureView features = image_features(image);
  const OpenMpTeam team;
  svm.predict_all(features, classification);
}

}  // namespace quindor
