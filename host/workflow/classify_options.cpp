/*
 * classify_options.cpp - `quindor classify`'s words read into its options,
 * the checks that need no scene, and the options as bytes.
 */
#include "host/workflow/classify_options.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "host/image_files.h"
#include "host/options.h"
#include "host/plugin_fields.h"
#include "host/workflow/stage_plan.h"

namespace quindor {

namespace {

// Turns the words of the classify command into a ClassifyOptions, refuses combinations that cannot
// run together, and packs such options into a byte string and back. Parsing goes through a table
// of options whose callbacks write straight into one options object; the checks that look at
// several options at once run only after the whole command line has been read. The list-valued
// options share one table that both the parser and the field check walk, so their limits stay in
// one place. The byte form carries no field names: the writer and the reader agree only through
// the order of their calls and a version number at the front.
const CommandHelp kHelp = {
    "classify", "CUBE GT", "spectral-spatial classification of a scene",
    "GT's labelled pixels are the test pixels and the training pixels drawn from them,\n"
    "or, with --train-map, TRAIN's labelled pixels train.  quindor plugins NAME explains\n"
    "the fields of --denoise (denoising), --profile (pcaprofile) and --smooth (smoothing)."};

// --denoise, --profile and --smooth: their plug-in, how many fields, and
// how the help shows them.
struct FieldOption {
  // The step must be one of the names in kWorkflowSteps, since plugin_of_step gives a null pointer
  // for any other and check_field_values passes the result straight on.
  const char *option, *step;
  // An upper limit only: fewer values are accepted, so --profile may be given with its first field
  // alone.
  size_t fields;
  // A pointer to member, so that one loop can reach a different list of the options object for
  // each row.
  std::vector<std::string> ClassifyOptions::*values;
  const char *value_name, *help;
};
// The radii are separated by semicolons because commas already separate the fields: 3,2,1;5;2 is
// three values, the last of them 1;5;2.
const FieldOption kFieldOptions[] = {
    {"--denoise", "denoise", 2, &ClassifyOptions::denoise, "STAGES[,THRESHOLD]",
     "denoising's fields (default: 2 stages, the threshold from the scene's noise)"},
    {"--profile", "profile", 3, &ClassifyOptions::profile, "PCS,N,RADII",
     "pcaprofile's fields: components, openings and closings, radii START;END;STEP"},
    {"--smooth", "smooth", 2, &ClassifyOptions::smooth, "NEIGHBOURS,MAJORITY",
     "smoothing's fields: 4 or 8 neighbours, majority 50..100"},
};

}  // namespace

// Checks each given value by its position in the list, which is the index of the plug-in's field;
// fields left out are not looked at. The first value out of range ends the check with a UsageError
// naming the option, the field and what it allows.
void check_field_values(const ClassifyOptions &o, size_t width, size_t height, size_t bands) {
  const SceneSize scene{width, height, bands};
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

// The first name is the map itself and a second, where there is one, its companion: train with tif
// gives train.tif and train.tif.aux.xml, with img train.img and train.hdr, with mat or qdr a
// single file.
std::vector<std::string> map_files(const std::string &stem, const std::string &format) {
  std::vector<std::string> files = {stem + "." + format};
  if (format == "img") files.push_back(stem + ".hdr");
  if (format == "tif") files.push_back(stem + ".tif.aux.xml");
  return files;
}

namespace {

// The files a run writes into --out.
std::vector<std::string> output_names(const ClassifyOptions &o) {
  std::vector<std::string> names = {"accuracy.csv", "accuracy.json", "report.html",
                                    "cube_false_colour.png", "ground_truth.png",
                                    "training_map.png", "watershed_gradient.png", "run.json"};
  // Every stage's files, whichever steps this run has.
  ClassifyOptions every = o;
  // Planning with every step in a copy makes the list independent of --steps. A run of a few
  // stages is thus also refused when an input bears a name that a fuller run into the same folder
  // would write.
  every.steps = all_workflow_steps();
  std::vector<std::string> maps = {"train", "test"}, class_maps;
  for (const PlannedStage &s : plan_stages(every)) {
    if (s.class_map) class_maps.push_back(s.name);
    // A stage with a class map gives files under its own name, the segmentation under a fixed one.
    // Only the former go into class_maps, so the segmentation gets no picture or confusion table
    // below.
    if (s.class_map || s.segmentation) maps.push_back(s.class_map ? s.name : "segmentation");
  }
  for (const std::string &map : maps)
    for (const std::string &file : map_files(map, o.map_format)) names.push_back(file);
  for (const std::string &stage : class_maps) names.push_back(stage + ".png");
  for (const std::string &stage : class_maps) names.push_back("confusion_" + stage + ".csv");
  // The folder is put in front last, once for the whole list, so the names collected above must
  // stay relative to it.
  for (std::string &name : names) name = o.out + "/" + name;
  return names;
}

}  // namespace

// No output may be one of the inputs, by name, symbolic link or hard link.
void refuse_outputs_over_inputs(const ClassifyOptions &o) {
  std::vector<std::string> outputs = output_names(o);
  // The model's path is used as the user gave it, not placed under the output folder, so it joins
  // the list after the names have been prefixed.
  if (!o.save_model.empty()) outputs.push_back(o.save_model);
  for (const std::string &output : outputs)
    for (const std::string *input : {&o.cube, &o.ground_truth, &o.train_map, &o.model,
                                     &o.class_names_file})
      if (!input->empty() && same_file(output, *input))
        throw UsageError("refusing to run: " + output + " would be written over the input " +
                         *input + "; choose another --out");
}


// The rows' callbacks keep a reference to the options object, so it must outlive the returned
// table. The two help texts come from the caller, which lets commands share the rows and word them
// differently.
std::vector<Option> output_options(ClassifyOptions &o, const char *map_help,
                                   const char *dask_help) {
  return {
      {"--picture-scale", "N",
       [&o](const std::string &v) {
         o.picture_scale = size_t(integer_option("--picture-scale", v, 1, 64));
       },
       "enlarge the pictures N times (default: to 512 pixels on the long side)"},
      {"--dask", "ADDRESS|local:N",
       [&o](const std::string &v) {
         // An empty address would be indistinguishable from no --dask at all, since later checks
         // take an empty text to mean that the option is absent.
         if (v.empty()) throw UsageError("--dask takes a scheduler address or local:N");
         o.dask = v;
       },
       dask_help},
      {"--map-format", "tif|img|mat|qdr",
       [&o](const std::string &v) {
         if (v != "tif" && v != "img" && v != "mat" && v != "qdr")
           throw UsageError("--map-format takes tif, img, mat or qdr, not \"" + v + "\"");
         o.map_format = v;
       },
       map_help},
  };
}

// Defaults come from a fresh ClassifyOptions, callbacks overwrite them as the words are read, then
// the rules between options are checked and the positional words stored. Throws UsageError for
// words or combinations it does not accept.
ClassifyOptions parse_classify_options(const std::vector<std::string> &args) {
  ClassifyOptions o;
  // The options hold usable defaults for both amounts, so their values cannot tell whether the
  // user typed them; the exclusion checks against --train-map need these flags.
  bool train_given = false, train_min_given = false;
  // Makes the callback for one list option. Field, name and limit are captured by value because
  // the loop that calls this moves on to the next row, while the options object is captured by
  // reference so that the result lands in it.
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
      {"--out", "DIR", [&](const std::string &v) { o.out = v; },
       "the folder of the run's maps, pictures and reports (classify-output)"},
      {"--train", "SHARE%|SHARE|COUNT",
       [&](const std::string &v) {
         try {
           // Parsing the amount replaces the whole training setting, minimum included. Saving the
           // minimum and putting it back makes --train-min 5 --train 10% equal to the same options
           // in the other order.
           const size_t minimum = o.train.minimum;  // --train-min may come first
           o.train = parse_training_amount(v);
           o.train.minimum = minimum;
         } catch (const std::runtime_error &e) {
           // Rethrown with the same text as a UsageError, the type the other refusals here use.
           throw UsageError(e.what());
         }
         // The amount is kept as typed next to its parsed form, and options_bytes carries both.
         o.train_text = v;
         train_given = true;
       },
       "training pixels per class: a share (5% or 0.05, below 1) or a count (50); default 5%"},
      {"--train-min", "N",
       [&](const std::string &v) {
         o.train.minimum = size_t(integer_option("--train-min", v, 1, INT64_MAX));
         train_min_given = true;
       },
       "a share takes at least N pixels of every class (3); a count is taken as it is"},
      {"--train-map", "TRAIN", [&](const std::string &v) { o.train_map = v; },
       "a published split: TRAIN's labelled pixels train, GT's test"},
      {"--seed", "N",
       [&](const std::string &v) { o.seed = uint64_t(integer_option("--seed", v, 0, INT64_MAX)); },
       "the seed of the training draw and of the classifier (1)"},
      {"--repeat", "N",
       [&](const std::string &v) { o.repeat = size_t(integer_option("--repeat", v, 1, 1000)); },
       "draw the training pixels N times, seeds --seed to --seed + N - 1, and give every figure "
       "as mean and standard deviation (1); maps and pictures are the first draw's"},
      {"--steps", "LIST",
       [&](const std::string &v) {
         // Only the names are checked here; whether the chosen steps fit together is left to
         // plan_stages at the end of parsing.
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
       },
       "the stages to run, comma-separated: baseline, denoise, profile, svm, watershed, vote, "
       "smooth (all)"},
      {"--denoise-factor", "F",
       [&](const std::string &v) { o.denoise_factor = positive_option("--denoise-factor", v); },
       "the estimated threshold times F (1)"},
      {"--svm-c", "C", [&](const std::string &v) { o.svm.C = positive_option("--svm-c", v); },
       "the SVM's C (100)"},
      {"--svm-gamma", "G",
       [&](const std::string &v) { o.svm.gamma = positive_option("--svm-gamma", v); },
       "the RBF kernel's gamma (1 / features)"},
      {"--svm-grid", "", [&](const std::string &) { o.svm.grid = true; },
       "choose C and gamma by cross-validation on a 5 x 5 grid"},
      {"--watershed-on", "input|cube|features",
       [&](const std::string &v) {
         if (v != "input" && v != "cube" && v != "features")
           throw UsageError("--watershed-on takes input, cube or features, not \"" + v + "\"");
         o.watershed_on = v;
       },
       "what the watershed segments: the cube as loaded, after denoising, or the features "
       "(input)"},
      {"--keep-bad-bands", "", [&](const std::string &) { o.keep_bad_bands = true; },
       "keep the bands the cube's bad-band list marks (dropped before any stage otherwise)"},
      {"--nodata", "VALUE|nan|none",
       [&](const std::string &v) {
         // The words are tried before the number, so nan is stored as a real NaN and none as a
         // choice of its own rather than as a value. Without the option, o.nodata keeps its
         // default.
         if (v == "none") {
           o.nodata = NoDataChoice::kNone;
         } else if (v == "nan" || v == "NaN") {
           o.nodata = NoDataChoice::kGiven;
           o.nodata_value = std::nan("");
         } else {
           const std::optional<double> value = read_decimal(v);
           if (!value)
             throw UsageError("--nodata takes a number, nan or none, not \"" + v + "\"");
           o.nodata = NoDataChoice::kGiven;
           o.nodata_value = *value;
         }
       },
       "pixels with a sample at VALUE are left out of training and testing and are 0 in the "
       "maps (the cube file's data ignore value or nodata; none: no such pixels)"},
      {"--save-model", "MODEL",
       [&](const std::string &v) {
         // Refused because an empty name is how the options say that no model is to be saved,
         // while fit_model would already be set.
         if (v.empty()) throw UsageError("--save-model takes a file name");
         o.save_model = v;
         o.fit_model = true;
       },
       "write what the chain fitted to MODEL, for quindor predict"},
      {"--class-names", "FILE",
       [&](const std::string &v) {
         // The names are read during parsing, so a run works from the stored names. The path is
         // kept as well, which lets refuse_outputs_over_inputs protect the file.
         o.class_names = read_class_names_file(v);
         o.class_names_file = v;
       },
       "the classes' names, one label,name a line (instead of the ground truth's own)"},
  };
  const std::vector<Option> outputs =
      output_options(o, "the maps' file format (qdr); a MAT map's variable is named after its stage",
                     "run the chain on a Dask scheduler, or on N local worker processes");
  // Puts the shared rows just before --keep-bad-bands. Were that row renamed, the search would
  // return the end of the table and the rows would simply be appended.
  table.insert(std::find_if(table.begin(), table.end(),
                            [](const Option &row) { return row.name == "--keep-bad-bands"; }),
               outputs.begin(), outputs.end());
  for (const FieldOption &f : kFieldOptions)
    table.push_back({f.option, f.value_name, list_into(f.values, f.option, f.fields), f.help});
  // Runs the callbacks and returns the remaining words, exactly two of them, which is what makes
  // the two index reads below valid.
  const std::vector<std::string> positional = parse_arguments(args, table, kHelp, 2, 2);
  // These exclusions wait until all words are read, so they hold in whichever order the options
  // were typed.
  if (train_given && !o.train_map.empty())
    throw UsageError("--train and --train-map exclude each other: the training pixels are drawn "
                     "or read from a map");
  if (train_min_given && !o.train_map.empty())
    throw UsageError("--train-min and --train-map exclude each other: the minimum applies to "
                     "drawn training pixels");
  if (o.repeat > 1 && !o.train_map.empty())
    throw UsageError("--repeat and --train-map exclude each other: --repeat draws the training "
                     "pixels again with other seeds, a training map fixes them");
  // A repeat of 1 is the ordinary single draw, so --repeat 1 passes both this check and the one
  // for a training map.
  if (o.repeat > 1 && !o.dask.empty())
    throw UsageError("--repeat runs in one process only: leave out --dask or --repeat");
  if (!o.save_model.empty() && !o.dask.empty())
    throw UsageError("--save-model is not available with --dask yet: fit the model in one "
                     "process (on a tile), then apply it");
  // No cube has been opened yet, so the scene's sizes are passed as 0. The plan made next is
  // thrown away: the call is there for the errors it raises.
  check_field_values(o, 0, 0, 0);
  plan_stages(o);  // the steps' dependencies
  o.cube = positional[0];
  o.ground_truth = positional[1];
  // Copied after parsing so that the classifier follows --seed, or its default when the option is
  // absent.
  o.svm.seed = o.seed;
  return o;
}


// Gives a null pointer for a name that is not in kWorkflowSteps.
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

namespace {

// Lengths and numbers as 8 bytes in the machine's order (the bytes only
// travel between processes of one build), texts as a length and their bytes.
class Bytes {
 public:
  // Flags are widened to a full number too, so each scalar takes 8 bytes and the reader needs no
  // separate case for them.
  void number(uint64_t v) { text_.append(reinterpret_cast<const char *>(&v), sizeof v); }
  void decimal(double v) {
    // Copying the bits rather than printing digits brings back the exact value, a NaN given to
    // --nodata included.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    number(bits);
  }
  void text(const std::string &t) {
    number(t.size());
    text_ += t;
  }
  // The count comes first, then each text with its own length: svm and vote take 8 + (8 + 3) + (8
  // + 4) = 31 bytes.
  void texts(const std::vector<std::string> &list) {
    number(list.size());
    for (const std::string &t : list) text(t);
  }
  const std::string &bytes() const { return text_; }

 private:
  std::string text_;
};

// Takes values off the front in the order Bytes wrote them. It keeps a reference to the string,
// which must therefore outlive the reader, and throws std::invalid_argument when the bytes end too
// early.
class Reader {
 public:
  explicit Reader(const std::string &bytes) : bytes_(bytes) {}
  uint64_t number() {
    uint64_t v;
    take(&v, sizeof v);
    return v;
  }
  double decimal() {
    const uint64_t bits = number();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string text() {
    const uint64_t size = number();
    // Compared with what is left instead of adding the size to the position, because a huge
    // damaged length could make that sum wrap around. The position never passes the end, so the
    // subtraction cannot wrap either.
    if (size > bytes_.size() - at_) throw std::invalid_argument("the options' bytes are cut short");
    std::string t = bytes_.substr(at_, size);
    at_ += size;
    return t;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> list;
    const uint64_t count = number();
    // The list grows text by text and nothing is reserved from the count, so a damaged count ends
    // in the exception for short bytes once the input is used up.
    for (uint64_t i = 0; i < count; ++i) list.push_back(text());
    return list;
  }
  // Bytes left over mean that writer and reader disagree about the layout, even though each single
  // read succeeded.
  void finish() const {
    if (at_ != bytes_.size()) throw std::invalid_argument("the options' bytes run on");
  }

 private:
  void take(void *to, size_t size) {
    if (size > bytes_.size() - at_) throw std::invalid_argument("the options' bytes are cut short");
    std::memcpy(to, bytes_.data() + at_, size);
    at_ += size;
  }
  const std::string &bytes_;
  size_t at_ = 0;
};

// Raise this whenever a field is added, removed or moved in options_bytes; otherwise bytes of the
// old layout would be read into the wrong fields.
constexpr uint64_t kOptionsVersion = 3;

}  // namespace

// The order of these calls is the format. Any change here needs the same change at the same place
// in options_from_bytes.
std::string options_bytes(const ClassifyOptions &o) {
  Bytes b;
  b.number(kOptionsVersion);
  for (const std::string *t : {&o.cube, &o.ground_truth, &o.out}) b.text(*t);
  for (const std::vector<std::string> *list : {&o.steps, &o.denoise, &o.profile, &o.smooth})
    b.texts(*list);
  b.decimal(o.denoise_factor);
  b.number(o.train.fraction);
  b.decimal(o.train.share);
  b.number(o.train.count);
  b.number(o.train.minimum);
  b.text(o.train_text);
  b.text(o.train_map);
  b.number(o.seed);
  b.number(o.repeat);
  b.decimal(o.svm.C);
  b.decimal(o.svm.gamma);
  b.number(o.svm.grid);
  // Going through a signed 64-bit number keeps the sign, so a fold count of -1 comes back as -1
  // when the reader reverses the casts.
  b.number(uint64_t(int64_t(o.svm.folds)));
  b.number(o.svm.seed);
  b.text(o.watershed_on);
  b.number(o.picture_scale);
  b.text(o.map_format);
  b.text(o.dask);
  b.number(o.keep_bad_bands);
  b.number(uint64_t(o.nodata));
  b.decimal(o.nodata_value);
  b.number(o.files);
  b.text(o.save_model);
  b.number(o.fit_model);
  b.text(o.model);
  b.text(o.class_names_file);
  b.number(o.class_names.size());
  for (const auto &[label, name] : o.class_names) {
    b.number(label);
    b.text(name);
  }
  return b.bytes();
}

ClassifyOptions options_from_bytes(const std::string &bytes) {
  Reader r(bytes);
  // Read before anything else, since the meaning of the bytes that follow depends on it.
  if (r.number() != kOptionsVersion) throw std::invalid_argument("options of another version");
  ClassifyOptions o;
  for (std::string *t : {&o.cube, &o.ground_truth, &o.out}) *t = r.text();
  for (std::vector<std::string> *list : {&o.steps, &o.denoise, &o.profile, &o.smooth})
    *list = r.texts();
  o.denoise_factor = r.decimal();
  o.train.fraction = r.number() != 0;
  o.train.share = r.decimal();
  o.train.count = size_t(r.number());
  o.train.minimum = size_t(r.number());
  o.train_text = r.text();
  o.train_map = r.text();
  o.seed = r.number();
  o.repeat = size_t(r.number());
  o.svm.C = r.decimal();
  o.svm.gamma = r.decimal();
  o.svm.grid = r.number() != 0;
  o.svm.folds = int(int64_t(r.number()));
  o.svm.seed = r.number();
  o.watershed_on = r.text();
  o.picture_scale = size_t(r.number());
  o.map_format = r.text();
  o.dask = r.text();
  o.keep_bad_bands = r.number() != 0;
  o.nodata = NoDataChoice(r.number());
  o.nodata_value = r.decimal();
  o.files = r.number() != 0;
  o.save_model = r.text();
  o.fit_model = r.number() != 0;
  o.model = r.text();
  o.class_names_file = r.text();
  // The count is read once in the loop's initialiser, before the first label.
  for (uint64_t i = 0, count = r.number(); i < count; ++i) {
    // The label needs its own statement: in a single assignment C++17 evaluates the right side
    // first, which would read the name before the label that precedes it.
    const uint32_t label = uint32_t(r.number());
    o.class_names[label] = r.text();
  }
  r.finish();
  return o;
}

}  // namespace quindor
