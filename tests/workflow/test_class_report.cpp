// What a run says about each class and between its stages: producer's and
// user's accuracy and F1 against a hand-worked matrix, McNemar's test
// against hand-computed values, the class-names file and its refusals, the
// legend font, the SVG charts from their values alone, and the names of a
// run's classes in every output (from --class-names and from an ENVI
// ground truth's header).
#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/workflow/accuracy.h"
#include "host/workflow/class_names.h"
#include "host/workflow/legend_font.h"
#include "host/options.h"
#include "host/workflow/pictures.h"
#include "host/workflow/run_report.h"
#include "host/synthetic_scene.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<size_t> all_pixels(size_t n) {
  std::vector<size_t> test(n);
  for (size_t i = 0; i < n; ++i) test[i] = i;
  return test;
}

}  // namespace

TEST(Accuracy, ProducersUsersAndF1MatchHandWorkedMatrices) {
  // truth:     1 1 1 1 2 2 2 3 3 3
  // predicted: 1 1 1 2 2 2 1 3 3 0
  // class 1: 3 right of 4 tested, 4 given 1 -> 3/4, 3/4, F1 6/8
  // class 2: 2 of 3, 3 given 2 -> 2/3, 2/3, F1 4/6
  // class 3: 2 of 3, 2 given 3 -> 2/3, 1, F1 4/5 (the harmonic mean)
  // class 4: neither tested nor given -> NaN everywhere
  {
    const std::vector<uint32_t> truth = {1, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    const std::vector<uint32_t> predicted = {1, 1, 1, 2, 2, 2, 1, 3, 3, 0};
    const Accuracy a = measure_accuracy(truth.data(), predicted.data(), all_pixels(10), 4);
    ASSERT_EQ(a.users.size(), 5u);
    const double producers[] = {0.75, 2.0 / 3, 2.0 / 3}, users[] = {0.75, 2.0 / 3, 1.0},
                 f1[] = {0.75, 2.0 / 3, 0.8};
    for (size_t k = 1; k <= 3; ++k) {
      EXPECT_DOUBLE_EQ(a.producers[k], producers[k - 1]) << k;
      EXPECT_DOUBLE_EQ(a.per_class[k], producers[k - 1]) << k;
      EXPECT_DOUBLE_EQ(a.users[k], users[k - 1]) << k;
      EXPECT_DOUBLE_EQ(a.f1[k], f1[k - 1]) << k;
    }
    EXPECT_TRUE(std::isnan(a.producers[4]) && std::isnan(a.users[4]) && std::isnan(a.f1[4]));
  }
  // A class tested but never given has no user's accuracy and F1 0; a
  // class given but never tested has user's accuracy 0 and F1 0.
  {
    const std::vector<uint32_t> truth = {1, 1, 2};
    const std::vector<uint32_t> predicted = {2, 2, 2};
    const Accuracy a = measure_accuracy(truth.data(), predicted.data(), all_pixels(3), 3);
    EXPECT_DOUBLE_EQ(a.producers[1], 0);
    EXPECT_TRUE(std::isnan(a.users[1]));
    EXPECT_DOUBLE_EQ(a.f1[1], 0);
    EXPECT_DOUBLE_EQ(a.producers[2], 1);
    EXPECT_DOUBLE_EQ(a.users[2], 1.0 / 3);
    EXPECT_DOUBLE_EQ(a.f1[2], 0.5);
    EXPECT_TRUE(std::isnan(a.producers[3]) && std::isnan(a.users[3]) && std::isnan(a.f1[3]));
  }
}

// chi2 = max(|b - c| - 1, 0)^2 / (b + c); p from the normal tables
// (chi-square with 1 degree of freedom is the square of a standard normal).
TEST(McNemar, MatchesHandComputedValues) {
  struct Case {
    size_t b, c;
    double chi2, p;
  };
  const Case cases[] = {
      {0, 0, 0, 1},                  // no discordant pixel: nothing to tell apart
      {5, 5, 0, 1},                  // the correction is clipped, not 1 / 10
      {1, 0, 0, 1},                  // (1 - 1)^2 / 1
      {10, 2, 49.0 / 12, 0.043308},  // z = 2.0207
      {0, 3, 4.0 / 3, 0.248213},     // z = 1.1547
      {30, 10, 361.0 / 40, 0.002663},
      {10, 30, 361.0 / 40, 0.002663},  // symmetric
  };
  for (const Case &c : cases) {
    const McNemar m = mcnemar_test(c.b, c.c);
    EXPECT_EQ(m.first_only, c.b);
    EXPECT_EQ(m.second_only, c.c);
    EXPECT_NEAR(m.chi2, c.chi2, 1e-12) << c.b << " " << c.c;
    EXPECT_NEAR(m.p, c.p, 1e-6) << c.b << " " << c.c;
  }
  // From maps: pixel 0 right in both, 1 and 2 in the first only, 3 in the
  // second only, 4 wrong in both, 5 unlabelled and 6 not a test pixel
  // (both would count for the first otherwise).
  const std::vector<uint32_t> truth = {1, 2, 2, 3, 3, 0, 1};
  const std::vector<uint32_t> first = {1, 2, 2, 1, 1, 0, 1};
  const std::vector<uint32_t> second = {1, 1, 3, 3, 2, 4, 2};
  const McNemar m = mcnemar_test(truth.data(), first.data(), second.data(), all_pixels(6));
  EXPECT_EQ(m.first_only, 2u);
  EXPECT_EQ(m.second_only, 1u);
  EXPECT_DOUBLE_EQ(m.chi2, 0);
  EXPECT_DOUBLE_EQ(m.p, 1);
}

TEST(ClassNames, FileLinesAreReadOrRefusedWithTheirNumber) {
  const ClassNames names = parse_class_names(
      "\xef\xbb\xbf# label,name\r\n1,Water\r\n\n  12 ,  Corn, no-till  \n3,Maïs\n", "names.csv");
  EXPECT_EQ(names, (ClassNames{{1, "Water"}, {3, "Maïs"}, {12, "Corn, no-till"}}));
  struct Refusal {
    const char *text, *message;
  };
  const Refusal refusals[] = {
      {"1,Water\nSoil\n", "names.csv line 2: \"Soil\" is not label,name"},
      {"1,Water\n\n0,None\n", "names.csv line 3: the label \"0\" is not a whole number"},
      {"x,Water\n", "line 1: the label \"x\" is not"},
      {"-1,Water\n", "line 1: the label \"-1\" is not"},
      {"4294967296,Water\n", "line 1: the label \"4294967296\""},
      {"2.5,Water\n", "line 1: the label \"2.5\""},
      {",Water\n", "line 1: the label \"\""},
      {"1,Water\n1,Soil\n", "line 2: label 1 is named twice"},
      {"1,Water\n\xef\xbb\xbf" "2,Soil\n", "line 2: the label \"\xef\xbb\xbf" "2\""},  // a mark inside
      {"1,  \n", "line 1: label 1 has an empty name"},
      {"1,Wa\tter\n", "line 1: the name of label 1 holds a control character"},
  };
  for (const Refusal &r : refusals) {
    try {
      parse_class_names(r.text, "names.csv");
      ADD_FAILURE() << "accepted " << r.text;
    } catch (const UsageError &e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(unknown_labels(names, {1, 2, 3}), (std::vector<uint32_t>{12}));
  EXPECT_EQ(labelled_name(names, 12), "12 Corn, no-till");
  EXPECT_EQ(labelled_name(names, 2), "2");
}

// The legends draw names in ASCII: one '?' for every other character,
// however many bytes it takes, and long names cut with "...".
TEST(ClassNames, LegendTextIsAsciiWithOneMarkPerCharacter) {
  EXPECT_EQ(ascii_name("Corn-notill"), "Corn-notill");
  EXPECT_EQ(ascii_name("Ma\xc3\xafs"), "Ma?s");                       // 2 bytes
  EXPECT_EQ(ascii_name("\xe6\xb0\xb4 water"), "? water");             // 3 bytes
  EXPECT_EQ(ascii_name("\xf0\x9f\x8c\xb2"), "?");                     // 4 bytes
  EXPECT_EQ(ascii_name("a\xff" "b"), "a?b");                          // a stray byte
  EXPECT_EQ(ascii_name(std::string(40, 'x')), std::string(29, 'x') + "...");
}

// Every printable ASCII character has a glyph of its own, so any name
// reads; the blank and other characters draw nothing.
TEST(LegendFont, EveryPrintableCharacterHasItsOwnGlyph) {
  std::set<std::vector<uint8_t>> glyphs;
  for (int c = 0x21; c < 0x7f; ++c) {
    std::vector<uint8_t> rows;
    for (int y = 0; y < kGlyphHeight; ++y) {
      rows.push_back(glyph_row(char(c), y));
      EXPECT_EQ(rows.back() & ~0x1f, 0) << char(c);
    }
    EXPECT_NE(rows, std::vector<uint8_t>(kGlyphHeight, 0)) << char(c);
    glyphs.insert(rows);
  }
  EXPECT_EQ(glyphs.size(), size_t(0x7f - 0x21));
  for (char c : {' ', '\x7f', '\xc3', '\n'})
    for (int y = 0; y < kGlyphHeight; ++y) EXPECT_EQ(glyph_row(c, y), 0) << int(c);
}

// The chart is drawn from its values alone: a point for every finite mean,
// an error bar only where there is a standard deviation, the axis zoomed to
// a round value below the lowest bar, and names escaped.
TEST(Charts, DotChartDrawsEveryValueAndOnlyTheErrorBarsItHas) {
  DotChart chart;
  chart.id = "c";
  chart.title = "OA <by> stage";
  chart.categories = {"baseline", "svm", "s&v"};
  chart.series = {{"OA", {{0.91, 0.02}, {0.97, NAN}, {0.96, 0.01}}},
                  {"kappa", {{0.89, NAN}, {NAN, 0.5}, {0.95, 0}}}};
  chart.zoom = chart.join = true;
  const std::string svg = svg_dot_chart(chart);
  EXPECT_EQ(svg.rfind("<svg class=\"chart\" id=\"c\" width=\"", 0), 0u) << svg.substr(0, 80);
  EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
  EXPECT_EQ(count_of(svg, "<circle class=\"point\""), 5u);
  EXPECT_EQ(count_of(svg, "class=\"sd\""), 2u);  // sd 0 and NaN draw none
  EXPECT_EQ(count_of(svg, "<polyline"), 2u);
  EXPECT_NE(svg.find(">0.85</text>"), std::string::npos);  // 0.89 - 0 and 0.91 - 0.02
  EXPECT_EQ(svg.find(">0.80</text>"), std::string::npos);
  EXPECT_NE(svg.find(">1.00</text>"), std::string::npos);
  EXPECT_NE(svg.find("OA &lt;by&gt; stage"), std::string::npos);
  EXPECT_NE(svg.find(">s&amp;v</text>"), std::string::npos);
  EXPECT_NE(svg.find("<title>OA, baseline: 0.9100 \u00b1 0.0200</title>"), std::string::npos);
  EXPECT_EQ(svg.find("http"), std::string::npos);
  // Unzoomed, the axis starts at 0.
  chart.zoom = false;
  EXPECT_NE(svg_dot_chart(chart).find(">0.00</text>"), std::string::npos);
}

// The report's two charts from a run's records: OA, AA and kappa of the
// stages with class maps, and F1 with the classes (label and name, long
// names shortened) as categories and a series per stage.
TEST(Charts, AccuracyAndF1ChartsTakeTheStagesWithClassMaps) {
  std::vector<StageRecord> stages(3);
  stages[0].name = "baseline";
  stages[1].name = "denoising";  // no class map
  stages[2].name = "svm";
  for (size_t i : {0, 2}) {
    stages[i].has_map = true;
    stages[i].accuracy.overall = 0.9 + 0.01 * double(i);
    stages[i].accuracy.average = 0.8;
    stages[i].accuracy.kappa = 0.7;
    stages[i].accuracy.f1 = {NAN, 0.5 + 0.1 * double(i), NAN, 0.25};
  }
  const DotChart accuracy = accuracy_chart(stages);
  EXPECT_EQ(accuracy.categories, (std::vector<std::string>{"baseline", "svm"}));
  ASSERT_EQ(accuracy.series.size(), 3u);
  EXPECT_EQ(accuracy.series[0].name, "OA");
  EXPECT_DOUBLE_EQ(accuracy.series[0].values[1].mean, 0.92);
  EXPECT_TRUE(std::isnan(accuracy.series[0].values[1].sd));
  EXPECT_DOUBLE_EQ(accuracy.series[2].values[0].mean, 0.7);

  // Dense numbers 1 and 3 are the labels 10 and 30.
  const ClassNames names = {{10, "Water"}, {30, std::string(30, 'x') + "\xc3\xaf"}};
  const DotChart f1 = f1_chart(stages, {1, 3}, {0, 10, 20, 30}, names);
  EXPECT_EQ(f1.categories,
            (std::vector<std::string>{"10 Water", "30 " + std::string(24, 'x') + "\u2026"}));
  ASSERT_EQ(f1.series.size(), 2u);
  EXPECT_EQ(f1.series[1].name, "svm");
  EXPECT_DOUBLE_EQ(f1.series[1].values[0].mean, 0.7);
  EXPECT_DOUBLE_EQ(f1.series[1].values[1].mean, 0.25);
}

namespace {

struct DecodedPng {
  png_uint_32 width = 0, height = 0;
};

DecodedPng png_size_of(const std::string &path) {
  DecodedPng out;
  std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file.get());
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// A small scene: dir/cube.qdr, its labels 1..4 as dir/gt.qdr and, with
// `names`, as dir/gt.img (ENVI) and dir/gt.tif (GeoTIFF) with those names
// in the header and the category table.
void write_named_scene(const PluginRegistry &registry, const TempDir &dir,
                       const std::vector<const char *> &names) {
  const Scene scene = make_scene({40, 32, 16, 4, 6});
  Image cube = make_image(40, 32, 16, BV);
  std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()));
  save_image(registry, dir.file("cube.qdr"), cube.get());
  LabelMap truth(40, 32);
  std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
  save_map(registry, dir.file("gt.qdr"), truth);
  Image envi = image_from_map(truth);
  char error[CUBEDATA_ERROR_SIZE] = "";
  ASSERT_EQ(set_image_class_names(envi.get(), names.data(), guint32(names.size()), error), 0)
      << error;
  save_image(registry, dir.file("gt.img"), envi.get());
  save_image(registry, dir.file("gt.tif"), envi.get());
}

ProcessResult classify(const TempDir &dir, const std::string &truth, const std::string &out,
                       std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--plugins", plugin_dir(), "classify", dir.file("cube.qdr"),
                                   dir.file(truth), "--out", dir.file(out), "--train", "10%",
                                   "--steps", "baseline,svm,watershed,vote", "--picture-scale", "4"};
  args.insert(args.end(), more.begin(), more.end());
  return run_quindor(args, dir.path());
}

}  // namespace

// Names from --class-names (a QDR ground truth has none of its own) reach
// the console, accuracy.csv and .json, the confusion tables, the report and
// the legends; a run without names writes what it wrote before.
TEST(Classify, ClassNamesReachEveryOutput) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_named_scene(registry, dir, {"unclassified", "river", "", "field", "road"});
  write_file(dir.file("names.csv"), "1,Water\n2,Ma\xc3\xafs, grain\n# no name for 3\n4,Soil\n9,Cloud\n");

  const ProcessResult plain = classify(dir, "gt.qdr", "plain");
  ASSERT_EQ(plain.status, 0) << plain.err << plain.out;
  const ProcessResult named = classify(dir, "gt.qdr", "named", {"--class-names", dir.file("names.csv")});
  ASSERT_EQ(named.status, 0) << named.err << named.out;

  // A label no pixel holds is warned of, not refused.
  EXPECT_NE(named.err.find("warning: --class-names " + dir.file("names.csv") +
                           ": no pixel holds label 9"),
            std::string::npos)
      << named.err;
  EXPECT_EQ(plain.err.find("warning"), std::string::npos) << plain.err;
  // Console: a name column only with names, and every table has it.
  EXPECT_NE(plain.out.find("\nclass    pixels"), std::string::npos) << plain.out;
  EXPECT_EQ(count_of(named.out, "\n1      Water      "), 3u) << named.out;
  EXPECT_EQ(count_of(named.out, "\n2      Ma\xc3\xafs, grain "), 3u) << named.out;
  EXPECT_EQ(count_of(named.out, "\n3                 "), 3u) << named.out;
  EXPECT_NE(named.out.find("\nclass  name       "), std::string::npos);

  const std::string csv = read_file(dir.file("named/accuracy.csv"));
  EXPECT_EQ(csv.rfind("stage,seconds,oa,aa,kappa,class_1 Water,\"class_2 Ma\xc3\xafs, grain\","
                      "class_3,class_4 Soil,users_1 Water,",
                      0),
            0u)
      << csv;
  EXPECT_EQ(read_file(dir.file("plain/accuracy.csv"))
                .rfind("stage,seconds,oa,aa,kappa,class_1,class_2,class_3,class_4,users_1,", 0),
            0u);
  const std::string confusion = read_file(dir.file("named/confusion_svm.csv"));
  EXPECT_EQ(confusion.rfind("reference,name,1,2,3,4,0\n1,Water,", 0), 0u) << confusion;
  EXPECT_NE(confusion.find("\n2,\"Ma\xc3\xafs, grain\","), std::string::npos) << confusion;
  EXPECT_NE(confusion.find("\n3,,"), std::string::npos) << confusion;
  EXPECT_EQ(read_file(dir.file("plain/confusion_svm.csv")).rfind("reference,1,2,3,4,0\n1,", 0), 0u);

  const std::string json = read_file(dir.file("named/accuracy.json"));
  for (const std::string &part :
       {std::string("{\"label\": 1, \"name\": \"Water\", \"pixels\": "),
        std::string("{\"label\": 3, \"pixels\": "),
        std::string("\"class_names\": {\"1\": \"Water\", \"2\": \"Ma\xc3\xafs, grain\", \"4\": "
                    "\"Soil\", \"9\": \"Cloud\"}")})
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  const std::string plain_json = read_file(dir.file("plain/accuracy.json"));
  EXPECT_EQ(plain_json.find("\"name\": \"W"), std::string::npos);
  EXPECT_EQ(plain_json.find("class_names"), std::string::npos);

  const std::string html = read_file(dir.file("named/report.html"));
  for (const char *part : {"<td>Water</td>", "<td>Ma\xc3\xafs, grain</td>", "4 Soil</span>"})
    EXPECT_NE(html.find(part), std::string::npos) << part;

  // The legend's lines are longer by the names; the map part is the same.
  const DecodedPng with = png_size_of(dir.file("named/svm.png"));
  const DecodedPng without = png_size_of(dir.file("plain/svm.png"));
  EXPECT_EQ(with.height, without.height);
  EXPECT_GT(with.width, without.width + 10 * 12) << with.width << " " << without.width;
}

// An ENVI or GeoTIFF ground truth's own names (index k names label k;
// index 0, the unlabelled pixels, and empty names are not shown) are used
// without --class-names and replaced, whole, by it.
TEST(Classify, ClassNamesOfAnEnviGroundTruthAndTheirReplacement) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_named_scene(registry, dir, {"unclassified", "river", "", "field", "road"});
  for (const std::string truth : {"gt.img", "gt.tif"}) {
    const ProcessResult own = classify(dir, truth, "own");
    ASSERT_EQ(own.status, 0) << own.err << own.out;
    const std::string json = read_file(dir.file("own/accuracy.json"));
    EXPECT_NE(json.find("{\"label\": 1, \"name\": \"river\", "), std::string::npos) << json;
    EXPECT_NE(json.find("{\"label\": 2, \"pixels\": "), std::string::npos) << json;
    EXPECT_NE(json.find("{\"label\": 4, \"name\": \"road\", "), std::string::npos) << json;
    EXPECT_EQ(json.find("unclassified"), std::string::npos);
    EXPECT_EQ(json.find("\"class_names\""), std::string::npos);  // no --class-names
    EXPECT_NE(own.out.find("\n1      river "), std::string::npos) << truth << "\n" << own.out;
  }

  write_file(dir.file("names.csv"), "2,Grass\n");
  const ProcessResult replaced =
      classify(dir, "gt.img", "replaced", {"--class-names", dir.file("names.csv")});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  const std::string other = read_file(dir.file("replaced/accuracy.json"));
  EXPECT_NE(other.find("{\"label\": 2, \"name\": \"Grass\", "), std::string::npos) << other;
  EXPECT_EQ(other.find("river"), std::string::npos);
  EXPECT_EQ(replaced.err.find("warning"), std::string::npos) << replaced.err;
}

// A malformed names file stops the run before any work, with its line.
TEST(Classify, AMalformedClassNamesFileIsRefusedBeforeAnyWork) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_named_scene(registry, dir, {});
  write_file(dir.file("names.csv"), "1,Water\n2 Grass\n");
  const ProcessResult r = classify(dir, "gt.qdr", "out", {"--class-names", dir.file("names.csv")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("--class-names " + dir.file("names.csv") +
                       " line 2: \"2 Grass\" is not label,name"),
            std::string::npos)
      << r.err;
  struct stat info;
  EXPECT_NE(stat(dir.file("out").c_str(), &info), 0);
  const ProcessResult missing =
      classify(dir, "gt.qdr", "out", {"--class-names", dir.file("none.csv")});
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_NE(missing.err.find("cannot read the class names " + dir.file("none.csv")),
            std::string::npos)
      << missing.err;
}

// McNemar's test between every two consecutive stages with class maps:
// its counts agree with the stages' overall accuracy (b - c is the
// difference of their right test pixels), its figures with the test's own
// arithmetic, and the console has one line per pair.
TEST(Classify, McNemarBetweenConsecutiveClassMaps) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_named_scene(registry, dir, {});
  const ProcessResult r =
      classify(dir, "gt.qdr", "out", {"--steps", "baseline,svm,watershed,vote,smooth"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string json = read_file(dir.file("out/accuracy.json"));
  size_t tested = 0;
  ASSERT_EQ(std::sscanf(json.c_str() + json.find("\"test_pixels\": "), "\"test_pixels\": %zu",
                        &tested),
            1);
  auto overall = [&](const std::string &stage) {
    double oa = -1;
    const size_t entry = json.find("{\"name\": \"" + stage + "\"");
    std::sscanf(json.c_str() + json.find("\"oa\": ", entry), "\"oa\": %lf", &oa);
    return oa;
  };
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"baseline", "svm"}, {"svm", "shedvote"}, {"shedvote", "smoothing"}};
  EXPECT_EQ(count_of(json, "{\"first\": "), pairs.size());
  for (const auto &[first, second] : pairs) {
    const std::string head = "{\"first\": \"" + first + "\", \"second\": \"" + second + "\", ";
    const size_t at = json.find(head);
    ASSERT_NE(at, std::string::npos) << head << "\n" << json;
    size_t b = 0, c = 0;
    double chi2 = -1, p = -1;
    ASSERT_EQ(std::sscanf(json.c_str() + at + head.size(),
                          "\"first_only\": %zu, \"second_only\": %zu, \"chi2\": %lf, \"p\": %lf", &b,
                          &c, &chi2, &p),
              4)
        << json.substr(at, 160);
    const McNemar expected = mcnemar_test(b, c);
    EXPECT_NEAR(chi2, expected.chi2, 1e-5 * std::max(1.0, chi2));
    EXPECT_NEAR(p, expected.p, 1e-5 * p + 1e-300);
    EXPECT_NEAR((overall(first) - overall(second)) * double(tested), double(b) - double(c), 0.05)
        << first << " " << second;
    const std::string line = "  " + first + " -> " + second + ": right only in " + first + " " +
                             std::to_string(b) + ", only in " + second + " " + std::to_string(c) +
                             "; chi2 ";
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_NE(read_file(dir.file("out/report.html")).find("<table id=\"mcnemar\">"),
            std::string::npos);
}

// With --repeat the charts draw each figure's sd over the draws as error
// bars, and the user's accuracy and F1 are "mean ± sd" like the others.
TEST(Classify, RepeatedDrawsGiveTheChartsErrorBars) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  write_named_scene(registry, dir, {});
  const ProcessResult r = classify(dir, "gt.qdr", "out", {"--repeat", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string html = read_file(dir.file("out/report.html"));
  const size_t accuracy = html.find("<svg class=\"chart\" id=\"accuracy-chart\"");
  const size_t f1 = html.find("<svg class=\"chart\" id=\"f1-chart\"");
  ASSERT_NE(accuracy, std::string::npos);
  ASSERT_NE(f1, std::string::npos);
  const std::string accuracy_svg = html.substr(accuracy, html.find("</svg>", accuracy) - accuracy);
  EXPECT_GE(count_of(accuracy_svg, "class=\"sd\""), 3u);  // draws differ: OA, AA, kappa of a stage
  EXPECT_NE(accuracy_svg.find(" \u00b1 "), std::string::npos);
  // The per-class table: producer's, user's and F1 of 3 stages for each of 4 classes.
  const size_t table = html.find("<table id=\"per-class\">");
  const std::string per_class = html.substr(table, html.find("</table>", table) - table);
  EXPECT_EQ(count_of(per_class, " \u00b1 "), 4u * 3 * 3);
  const size_t users = r.out.find("per class (%), user's accuracy (precision):");
  ASSERT_NE(users, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" \u00b1 ", users), std::string::npos);
  const std::string json = read_file(dir.file("out/accuracy.json"));
  EXPECT_NE(json.find(", \"users\": {\"1\": {\"mean\": "), std::string::npos);
  EXPECT_NE(json.find(", \"f1\": {\"1\": {\"mean\": "), std::string::npos);
}
