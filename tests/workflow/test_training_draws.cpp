// Training draws: the per-class minimum of a share (--train-min), repeated
// draws (--repeat) with their mean and sample standard deviation, and the
// split written as train and test maps that --train-map takes back.
#include <algorithm>
#include <cmath>
#include <set>

#include "accuracy.h"
#include "classify.h"
#include "options.h"
#include "run_report.h"
#include "synthetic_scene.h"
#include "test_support.h"
#include "training_split.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// Classes 1..n with the given pixel counts, one after the other.
std::vector<uint32_t> classes_of_sizes(const std::vector<size_t> &sizes) {
  std::vector<uint32_t> labels;
  for (size_t c = 0; c < sizes.size(); ++c) labels.insert(labels.end(), sizes[c], uint32_t(c + 1));
  return labels;
}

TrainingAmount amount(const char *text, size_t minimum) {
  TrainingAmount a = parse_training_amount(text);
  a.minimum = minimum;
  return a;
}

// A 48 x 40 synthetic scene of four materials as dir/cube.qdr and its
// labels, material m labelled label_of[m], as dir/gt.qdr.
struct SceneFiles {
  TempDir dir;
  PluginRegistry registry{plugin_dir()};
  LabelMap truth;
  static constexpr size_t kWidth = 48, kHeight = 40;

  explicit SceneFiles(const std::vector<uint32_t> &label_of = {0, 1, 2, 3, 4}) {
    SceneSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.bands = 24;
    settings.materials = 4;
    settings.fields = 8;
    const quindor::Scene made = make_scene(settings);
    Image cube = make_image(guint32(kWidth), guint32(kHeight), 24, BV);
    std::copy(made.cube.begin(), made.cube.end(), get_image_data(cube.get()));
    truth = LabelMap(kWidth, kHeight);
    for (size_t p = 0; p < truth.size(); ++p) truth.data[p] = label_of[made.labels[p]];
    save_image(registry, dir.file("cube.qdr"), cube.get());
    save_map(registry, dir.file("gt.qdr"), truth);
  }
  ProcessResult classify(const std::vector<std::string> &more, const std::string &gt = "gt.qdr") {
    std::vector<std::string> args = {"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"),
                                     dir.file(gt)};
    args.insert(args.end(), more.begin(), more.end());
    return run_quindor(args, dir.path());
  }
  // The run in this process, its files not written, its console captured.
  ClassificationResult run(const std::vector<std::string> &more) {
    std::vector<std::string> words = {dir.file("cube.qdr"), dir.file("gt.qdr")};
    words.insert(words.end(), more.begin(), more.end());
    ClassifyOptions o = parse_classify_options(words);
    o.files = false;
    StdoutCapture quiet;
    return run_classification(registry, o);
  }
};

void expect_same_figures(const Accuracy &a, const Accuracy &b, const std::string &what) {
  EXPECT_EQ(a.confusion, b.confusion) << what;
  EXPECT_EQ(a.overall, b.overall) << what;
  EXPECT_EQ(a.average, b.average) << what;
  EXPECT_EQ(a.kappa, b.kappa) << what;
  ASSERT_EQ(a.per_class.size(), b.per_class.size()) << what;
  for (size_t k = 1; k < a.per_class.size(); ++k) EXPECT_EQ(a.per_class[k], b.per_class[k]) << what;
}

}  // namespace

// At 1 % a class of under 150 pixels would train on one pixel: the share
// takes at least the minimum of every class, a count stays as given, and a
// class too small to keep a test pixel is refused, saying it is the minimum.
TEST(TrainingMinimum, AppliesToSharesAndRefusesClassesLeftUntested) {
  const std::vector<uint32_t> labels = classes_of_sizes({400, 40, 10, 4});
  struct Case {
    const char *train;
    size_t minimum;
    std::vector<size_t> per_class;  // empty: refused
    const char *message;
    bool by_minimum;
  } cases[] = {
      {"1%", 3, {0, 4, 3, 3, 3}, "", false},
      {"1%", 1, {0, 4, 1, 1, 1}, "", false},  // the old rule: at least one
      {"50%", 3, {0, 200, 20, 5, 3}, "", false},
      {"10%", 2, {0, 40, 4, 2, 2}, "", false},
      {"2", 5, {0, 2, 2, 2, 2}, "", false},  // a count is taken as it is
      {"1%", 4, {}, "class 4 would keep no test pixel (it has 4 labelled pixels, and at least 4 train)", true},
      {"1%", 10, {}, "class 3 would keep no test pixel (it has 10 labelled pixels, and at least 10 train)", true},
      {"100%", 3, {}, "class 1 would keep no test pixel (it has 400 labelled pixels)", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.train) + " at least " + std::to_string(c.minimum));
    try {
      const TrainingSplit split =
          draw_training_pixels(labels.data(), labels.size(), 4, amount(c.train, c.minimum), 7);
      EXPECT_EQ(split.train_per_class, c.per_class);
      EXPECT_EQ(split.train.size() + split.test.size(), labels.size());
    } catch (const ClassTooSmall &e) {
      EXPECT_TRUE(c.per_class.empty()) << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.by_minimum, c.by_minimum);
    }
  }
}

// The command names the class by its label and suggests the largest
// --train-min that keeps it a test pixel; with that one the run goes and
// accuracy.json records the minimum.
TEST(TrainingMinimum, RefusalSuggestsASmallerMinimumAndTheRecordKeepsIt) {
  SceneFiles scene({0, 10, 20, 30, 40});
  // Class 40 keeps three pixels only.
  size_t kept = 0;
  for (size_t p = 0; p < scene.truth.size(); ++p)
    if (scene.truth.data[p] == 40 && ++kept > 3) scene.truth.data[p] = 0;
  save_map(scene.registry, scene.dir.file("gt.qdr"), scene.truth);

  ProcessResult r = scene.classify({"--train", "1%", "--steps", "svm", "--out", scene.dir.file("out")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "quindor: --train 1%: class 40 would keep no test pixel (it has 3 labelled "
            "pixels, and --train-min is 3); a smaller --train-min (at most 2) leaves it one\n");
  r = scene.classify({"--train", "1%", "--train-min", "4", "--steps", "svm", "--out", scene.dir.file("out")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--train-min is 4); a smaller --train-min (at most 2)"), std::string::npos) << r.err;

  r = scene.classify({"--train", "1%", "--train-min", "2", "--steps", "svm", "--out", scene.dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string json = read_file(scene.dir.file("out/accuracy.json"));
  EXPECT_NE(json.find("\"training\": {\"share\": 0.010000, \"minimum_per_class\": 2, \"seed\": 1}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"label\": 40, \"pixels\": 3, \"train\": 2}"), std::string::npos) << json;
}

TEST(TrainingMinimum, OptionsThatCannotGoTogetherAreRefused) {
  struct Case {
    std::vector<std::string> words;
    const char *message;
  } cases[] = {
      {{"--train-min", "0"}, "--train-min takes a whole number from 1"},
      {{"--repeat", "0"}, "--repeat takes a whole number from 1 to 1000, not \"0\""},
      {{"--train-map", "t.qdr", "--train-min", "2"}, "--train-min and --train-map exclude each other"},
      {{"--train-map", "t.qdr", "--repeat", "2"}, "--repeat and --train-map exclude each other"},
      {{"--repeat", "2", "--dask", "local:1"}, "--repeat runs in one process only"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> words = {"cube", "gt"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    try {
      parse_classify_options(words);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const UsageError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Either order: --train does not undo an earlier --train-min.
  EXPECT_EQ(parse_classify_options({"c", "g", "--train-min", "7", "--train", "1%"}).train.minimum, 7u);
  const ClassifyOptions o = parse_classify_options({"c", "g", "--train-min", "6", "--repeat", "4"});
  const ClassifyOptions back = options_from_bytes(options_bytes(o));
  EXPECT_EQ(back.train.minimum, 6u);
  EXPECT_EQ(back.repeat, 4u);
}

// Three draws of a four-pixel test, worked by hand.  Class 1: pixels 0, 1;
// class 2: pixels 2, 3.  OA 1, 3/4, 1/2: mean 3/4, sample sd 1/4 (n - 1).
TEST(AccuracySpread, MeanAndSampleDeviationOfEveryFigure) {
  const std::vector<uint32_t> truth = {1, 1, 2, 2};
  const std::vector<std::vector<uint32_t>> predicted = {{1, 1, 2, 2}, {1, 2, 2, 2}, {1, 2, 1, 2}};
  const std::vector<size_t> test = {0, 1, 2, 3};
  std::vector<Accuracy> draws;
  for (const std::vector<uint32_t> &p : predicted)
    draws.push_back(measure_accuracy(truth.data(), p.data(), test, 3));
  const AccuracySpread s = spread_of(draws);
  EXPECT_EQ(s.draws, 3u);
  EXPECT_DOUBLE_EQ(s.overall.mean, 0.75);
  EXPECT_DOUBLE_EQ(s.overall.sd, 0.25);
  EXPECT_DOUBLE_EQ(s.average.mean, 0.75);  // per class 1, 1; 1/2, 1; 1/2, 1/2
  EXPECT_DOUBLE_EQ(s.average.sd, 0.25);
  // Kappa 1, 1/2, 0: mean 1/2, sd 1/2.
  EXPECT_DOUBLE_EQ(s.kappa.mean, 0.5);
  EXPECT_DOUBLE_EQ(s.kappa.sd, 0.5);
  // Class 1: 1, 1/2, 1/2 -> mean 2/3, sd sqrt((1/9 + 1/36 + 1/36) / 2) = sqrt(1/12).
  EXPECT_DOUBLE_EQ(s.per_class[1].mean, 2.0 / 3);
  EXPECT_DOUBLE_EQ(s.per_class[1].sd, std::sqrt(1.0 / 12));
  EXPECT_DOUBLE_EQ(s.per_class[2].mean, 5.0 / 6);
  EXPECT_DOUBLE_EQ(s.per_class[2].sd, std::sqrt(1.0 / 12));
  EXPECT_TRUE(std::isnan(s.per_class[3].mean));  // no test pixel in any draw
  // One draw has no sample deviation.
  const AccuracySpread one = spread_of({draws[1]});
  EXPECT_DOUBLE_EQ(one.overall.mean, 0.75);
  EXPECT_TRUE(std::isnan(one.overall.sd));
  EXPECT_EQ(spread_text(s.overall, true), "75.00 \u00b1 25.00");
  EXPECT_EQ(spread_text(s.kappa, false), "0.5000 \u00b1 0.5000");
}

// Draw k is the plain run with seed S + k, bit for bit (the first one's
// maps are the run's maps); the draws differ; only the classifier, vote
// and smoothing stages hold draws.
TEST(RepeatedDraws, EachDrawIsThePlainRunOfItsSeed) {
  SceneFiles scene;
  const std::vector<std::string> chain = {"--train", "5%", "--profile", "3,2"};
  auto with = [&chain](std::vector<std::string> more) {
    more.insert(more.end(), chain.begin(), chain.end());
    return more;
  };
  const ClassificationResult repeated = scene.run(with({"--seed", "5", "--repeat", "3"}));
  const ClassificationResult plain[] = {scene.run(with({"--seed", "5"})),
                                        scene.run(with({"--seed", "6"})),
                                        scene.run(with({"--seed", "7"}))};
  ASSERT_EQ(repeated.stages.size(), plain[0].stages.size());
  size_t with_draws = 0;
  for (size_t i = 0; i < repeated.stages.size(); ++i) {
    const StageRecord &r = repeated.stages[i];
    SCOPED_TRACE(r.name);
    if (!r.has_map) {
      EXPECT_TRUE(r.draws.empty());
      continue;
    }
    ASSERT_EQ(r.draws.size(), 3u);
    ++with_draws;
    expect_same_figures(r.accuracy, plain[0].stages[i].accuracy, "first draw's record");
    for (size_t k = 0; k < 3; ++k)
      expect_same_figures(r.draws[k], plain[k].stages[i].accuracy, "draw " + std::to_string(k));
    EXPECT_NE(r.draws[0].confusion, r.draws[1].confusion);
    EXPECT_TRUE(plain[0].stages[i].draws.empty());
  }
  EXPECT_EQ(with_draws, 4u);  // baseline, svm, shedvote, smoothing
  ASSERT_EQ(repeated.maps.size(), plain[0].maps.size());
  for (size_t m = 0; m < repeated.maps.size(); ++m) {
    const LabelMap &a = repeated.maps[m].second, &b = plain[0].maps[m].second;
    EXPECT_TRUE(std::equal(a.data, a.data + a.size(), b.data)) << repeated.maps[m].first;
  }
  EXPECT_EQ(repeated.train_pixels, plain[0].train_pixels);
  EXPECT_EQ(plain[0].accuracy_json.find("\"draws\""), std::string::npos);
  EXPECT_NE(repeated.accuracy_json.find("\"repeat\": 3"), std::string::npos);
}

// The spread reaches accuracy.json (every draw by its seed), the console
// table and report.html as "mean ± sd".
TEST(RepeatedDraws, SpreadIsWrittenToTheRecordTheTableAndTheReport) {
  SceneFiles scene;
  const ProcessResult r = scene.classify({"--steps", "svm,watershed,vote", "--seed", "2",
                                          "--repeat", "2", "--out", scene.dir.file("out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mean \u00b1 sample sd over 2 draws (seeds 2 to 3; maps from the first):"),
            std::string::npos)
      << r.out;
  const std::string json = read_file(scene.dir.file("out/accuracy.json"));
  const ClassificationResult by_hand = scene.run({"--steps", "svm,watershed,vote", "--seed", "3"});
  const StageRecord &svm = by_hand.stages[0];
  // The second draw's figures as a plain run with its seed writes them.
  EXPECT_NE(json.find("{\"seed\": 3, \"oa\": " + json_number(svm.accuracy.overall) +
                      ", \"aa\": " + json_number(svm.accuracy.average) +
                      ", \"kappa\": " + json_number(svm.accuracy.kappa)),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"spread\": {\"draws\": 2, \"oa\": {\"mean\": "), std::string::npos) << json;
  const std::string html = read_file(scene.dir.file("out/report.html"));
  const size_t table = html.find("<table id=\"accuracy\">");
  ASSERT_NE(table, std::string::npos);
  const std::string row = html.substr(html.find("<tr><td>svm</td>", table), 200);
  EXPECT_NE(row.find(" \u00b1 "), std::string::npos) << row;
  EXPECT_NE(html.find("mean \u00b1 sample standard deviation over 2 training draws"),
            std::string::npos);
}

// train.EXT and test.EXT hold the pixels used, with the ground truth's
// labels; given back (--train-map train.EXT, test.EXT as the ground
// truth), they give the same figures in every stage.
TEST(SplitMaps, WrittenWithTheOriginalLabelsAndTakenBackForTheSameFigures) {
  SceneFiles scene({0, 10, 20, 30, 1400000});
  for (const char *format : {"qdr", "tif"}) {
    SCOPED_TRACE(format);
    const std::string first = std::string("first-") + format, again = std::string("again-") + format;
    ProcessResult r = scene.classify({"--train", "10%", "--seed", "4", "--profile", "3,2",
                                      "--map-format", format, "--out", scene.dir.file(first)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ending = std::string(".") + format;
    const LabelMap train = load_map(scene.registry, scene.dir.file(first + "/train" + ending), "train");
    const LabelMap test = load_map(scene.registry, scene.dir.file(first + "/test" + ending), "test");
    size_t trained = 0;
    for (size_t p = 0; p < scene.truth.size(); ++p) {
      ASSERT_TRUE(train.data[p] == 0 || test.data[p] == 0) << p;
      ASSERT_EQ(train.data[p] | test.data[p], scene.truth.data[p]) << p;
      trained += train.data[p] != 0;
    }
    const std::string json = read_file(scene.dir.file(first + "/accuracy.json"));
    EXPECT_NE(json.find("\"training_pixels\": " + std::to_string(trained) + ","), std::string::npos);

    r = scene.classify({"--train-map", scene.dir.file(first + "/train" + ending), "--seed", "4",
                        "--profile", "3,2", "--map-format", format, "--out", scene.dir.file(again)},
                       first + "/test" + ending);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *stage : {"baseline", "svm", "shedvote", "smoothing"}) {
      const std::string table = std::string("/confusion_") + stage + ".csv";
      EXPECT_EQ(read_file(scene.dir.file(again + table)), read_file(scene.dir.file(first + table)))
          << stage;
    }
    const LabelMap smoothed = load_map(scene.registry, scene.dir.file(first + "/smoothing" + ending), "a");
    const LabelMap smoothed_again =
        load_map(scene.registry, scene.dir.file(again + "/smoothing" + ending), "b");
    EXPECT_TRUE(std::equal(smoothed.data, smoothed.data + smoothed.size(), smoothed_again.data));
  }
}
