/*
 * matfile_host_test.cpp - the host's side of MAT files: named variables
 * ("scene.mat:cube_gt") read exactly as the plug-in reads a first variable,
 * `quindor info` and `quindor convert` with their outputs and errors.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "host/mat_variables.h"
#include "tests/support/test_support.h"

namespace quindor::test {
namespace {

// The build supplies the directory as a macro. kScene is built from this string, so it has to stay
// defined after it.
const std::string kFixtures = MAT_FIXTURE_DIR;
const std::string kScene = kFixtures + "/scene.mat";

// The value that the scene's cube holds at a position counted from zero. Over 4 rows, 5 columns
// and 3 bands it runs from 0 to 200 + 30 + 4 = 234 with mean 100 + 15 + 2 = 117, the figures the
// info test expects.
double grid(size_t row, size_t column, size_t band) { return 100.0 * band + 10.0 * row + column; }

// Loads the same variable twice, once by file name alone and once by name, and demands equal
// samples. It then repeats this for one fixture per numeric class and checks the second variable
// against its formula.
TEST(NamedVariables, LoadExactlyAsThePluginLoadsTheFirstVariable) {
  const PluginRegistry registry(plugin_dir());
  Image first = load_image(registry, kScene);  // through the plug-in
  Image named = load_image(registry, kScene + ":cube");
  EXPECT_EQ(get_image_file_type(named.get()), MAT);
  EXPECT_EQ(get_image_data_type(named.get()), BV);
  EXPECT_EQ(get_image_width(named.get()), 5u);
  EXPECT_EQ(get_image_height(named.get()), 4u);
  EXPECT_EQ(get_image_bands(named.get()), 3u);
  EXPECT_EQ(samples_of(named.get()), samples_of(first.get()));
  EXPECT_NE(get_image_actual_band_data(named.get()), nullptr);

  // Every class the plug-in converts, taken by name, gives the plug-in's samples.
  for (const char *fixture : {"double_2d.mat:a", "uint8.mat:u8", "uint16.mat:u16", "int16.mat:i16",
                              "single.mat:f32", "int64.mat:i64", "logical.mat:mask"}) {
    SCOPED_TRACE(fixture);
    const std::string reference = kFixtures + "/" + fixture;
    // Cutting at the last colon leaves the bare file, whose first variable must be the one named
    // after the colon for the comparison to hold.
    const std::string file = reference.substr(0, reference.find_last_of(':'));
    EXPECT_EQ(samples_of(load_image(registry, reference).get()),
              samples_of(load_image(registry, file).get()));
  }

  // The ground truth, second in the file, as a map.
  const LabelMap gt = load_map(registry, kScene + ":cube_gt", "ground truth", 5, 4);
  // Row 0 is unlabelled and the other rows cycle through classes 1 to 3. Row 1, column 0 holds 10,
  // and 10 % 3 + 1 = 2.
  for (size_t r = 0; r < 4; ++r)
    for (size_t c = 0; c < 5; ++c)
      EXPECT_EQ(gt.data[r * 5 + c], r == 0 ? 0u : guint32(size_t(grid(r, c, 0)) % 3 + 1));
}

TEST(NamedVariables, ProblemsGiveOneLineReasons) {
  const PluginRegistry registry(plugin_dir());
  // Turns a load into text: the exception's message, or "loaded" if nothing was thrown, so an
  // unexpected success fails the comparison and shows itself in the output.
  auto reason = [&](const std::string &name) {
    try {
      load_image(registry, name);
    } catch (const std::exception &e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  // The message lists the names the file does hold, so a mistyped variable can be corrected
  // without another command.
  EXPECT_EQ(reason(kScene + ":nope"), "cannot load " + kScene + ":nope: no variable \"nope\" in " +
                                          kScene + " (it holds cube, cube_gt)");
  EXPECT_EQ(reason(kFixtures + "/struct.mat:s"),
            "cannot load " + kFixtures + "/struct.mat:s: a struct does not load as an image "
            "(\"Las estructuras (struct) no se cargan como imagen.\")");
  EXPECT_EQ(reason(kFixtures + "/absent.mat:x"),
            "cannot open " + kFixtures + "/absent.mat: No such file or directory");
  // This path exists but is no MAT file, so the reason differs from the absent file's, which
  // carries the system's error text.
  EXPECT_EQ(reason(kFixtures + "/make_fixtures.py:x"),
            "cannot open " + kFixtures + "/make_fixtures.py as a MAT file");

  // A file whose own name has a colon is that file, not a variable of another.
  TempDir dir;
  // The link's name reads like a variable reference but leads to the whole scene. Three bands
  // prove that the first variable, cube, was loaded; cube_gt has only one.
  ASSERT_EQ(symlink(kScene.c_str(), dir.file("scene.mat:cube_gt").c_str()), 0);
  EXPECT_EQ(get_image_bands(load_image(registry, dir.file("scene.mat:cube_gt")).get()), 3u);
}

// Compares whole outputs, so the order and wording of the lines are fixed here too. It covers a
// cube, a label map picked by name and a file that cannot be loaded as an image.
TEST(InfoCommand, DescribesAMatSceneAndItsVariables) {
  const ProcessResult whole = run_quindor({"info", kScene});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  EXPECT_EQ(whole.out, "file: " + kScene +
                           "\nformat: mat\nrows: 4\ncolumns: 5\nbands: 3\nlayout: BV\n"
                           "minimum: 0\nmaximum: 234\nmean: 117\nnon-finite samples: 0\n"
                           "variables:\n"
                           "  cube: double 4x5x3\n  cube_gt: uint8 4x5\n");
  // The file line leaves out the variable, which gets a line of its own. A map reports class
  // counts in place of a mean: its 20 pixels are the 5 of row 0, unlabelled, and 5 in each of the
  // three classes.
  const ProcessResult gt = run_quindor({"info", kScene + ":cube_gt"});
  EXPECT_EQ(gt.status, 0) << gt.err;
  EXPECT_EQ(gt.out, "file: " + kScene +
                        "\nformat: mat\nvariable: cube_gt\nrows: 4\ncolumns: 5\nbands: 1\n"
                        "layout: BV\nminimum: 0\nmaximum: 3\nclasses present: 3 (largest label 3)\n"
                        "unlabelled: 5 pixels\n"
                        "class 1: 5 pixels\nclass 2: 5 pixels\nclass 3: 5 pixels\nvariables:\n"
                        "  cube: double 4x5x3\n  cube_gt: uint8 4x5\n");
  // A file whose first variable is no image still shows what it holds.
  const ProcessResult refused = run_quindor({"info", kFixtures + "/complex.mat"});
  // Failure and useful output go together here: the variable list reaches standard output although
  // the status is 1 and the reason goes to standard error.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "file: " + kFixtures + "/complex.mat\nformat: mat\nvariables:\n"
                         "  z: complex double 2x2\n");
  EXPECT_EQ(refused.err, "quindor: cannot load " + kFixtures +
                             "/complex.mat: a complex variable does not load as an image "
                             "(\"Las variables complejas no se cargan como imagen.\")\n");
}

// A header whose counts the file cannot back (found by fuzzing: it made the
// reader ask for 5.9 GB) is refused by every way in, with the plug-in's text.
TEST(InfoCommand, HostileVariableHeadersAreRefusedEverywhere) {
  const std::string file = kFixtures + "/hostile_alloc.mat";
  const std::string why = "Cabecera de variable MAT no válida.";
  const ProcessResult info = run_quindor({"info", file});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.err, "quindor: cannot read " + file + ": " + why + "\n");
  const ProcessResult named = run_quindor({"info", file + ":cube"});
  EXPECT_EQ(named.status, 1);
  // Naming a variable changes nothing in the message, which blames the file and not "file:cube",
  // since the header is refused before any variable can be chosen.
  EXPECT_EQ(named.err, "quindor: cannot read " + file + ": " + why + "\n");
  TempDir dir;
  const ProcessResult run = run_quindor({"run", "smoothing", "--image", file}, dir.path());
  EXPECT_EQ(run.status, 1);
  // Only the reason is searched for, because the run command may put its own words around it.
  EXPECT_NE(run.err.find(why), std::string::npos) << run.err;
}

TEST(InfoCommand, CountsSparseLabelsAndGivesExactRanges) {
  TempDir dir;
  const PluginRegistry registry(plugin_dir());
  // The arguments are width, height and bands, so these six labels make two rows of three. They
  // give one unlabelled pixel, two of class 1 and three of class 5, which leaves 2 to 4 as the
  // absent range.
  Image labels = image_with(3, 2, 1, BV, {0, 1, 1, 5, 5, 5});
  save_image(registry, dir.file("labels.qdr"), labels.get());
  const ProcessResult info = run_quindor({"info", dir.file("labels.qdr")});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, "file: " + dir.file("labels.qdr") +
                          "\nformat: qdr\nrows: 2\ncolumns: 3\nbands: 1\nlayout: BV\nminimum: 0\n"
                          "maximum: 5\nclasses present: 2 (largest label 5)\nunlabelled: 1 pixel\n"
                          "class 1: 2 pixels\n"
                          "class 5: 3 pixels\nabsent classes: 2-4\n");
  Image cube = image_with(1, 1, 2, PV, {0.1, -2.5e-7});
  save_image(registry, dir.file("cube.mat"), cube.get());
  const ProcessResult values = run_quindor({"info", dir.file("cube.mat")});
  EXPECT_EQ(values.status, 0) << values.err;
  // Small numbers must be printed as plain decimals without an exponent. The mean is (0.1 -
  // 0.00000025) / 2 = 0.049999875, so rounding to a few digits would fail here.
  EXPECT_NE(values.out.find("\nminimum: -0.00000025\nmaximum: 0.1\nmean: 0.049999875\n"
                            "non-finite samples: 0\nvariables:\n  cube: double 1x1x2\n"),
            std::string::npos)
      << values.out;
}

// A single band lists classes only when it looks like a map: whole numbers,
// at most 256 of them.  A band of measurements, or of many whole values, is
// summarised; NaN and infinities are counted, never a range bound.
TEST(InfoCommand, SummarisesBandsThatAreNoMaps) {
  TempDir dir;
  const PluginRegistry registry(plugin_dir());
  // Each vector misses the look of a map in its own way: radiance has fractions, many has 300
  // distinct whole values, and holes mixes in NaN and infinity.
  std::vector<double> radiance(20 * 20), many(20 * 20), holes = {1, 2, NAN, 4, INFINITY, 6};
  for (size_t i = 0; i < radiance.size(); ++i) radiance[i] = 1000 + 0.25 * double(i);
  for (size_t i = 0; i < many.size(); ++i) many[i] = double(i % 300);
  // The expected numbers can be worked out by hand. The radiance mean is 1000 + 0.25 * 199.5 =
  // 1049.875. For many, 0 to 299 sum to 44850 and the remaining 0 to 99 to 4950, and 49800 / 400 =
  // 124.5. For holes, the four finite samples give 13 / 4 = 3.25.
  const struct {
    const char *file;
    Image image;
    const char *expected;
  } cases[] = {
      {"radiance.qdr", image_with(20, 20, 1, BV, radiance),
       "minimum: 1000\nmaximum: 1099.75\nmean: 1049.875\nnon-finite samples: 0\n"},
      {"many.qdr", image_with(20, 20, 1, BV, many),
       "minimum: 0\nmaximum: 299\nmean: 124.5\nnon-finite samples: 0\n"},
      {"holes.qdr", image_with(3, 2, 1, BV, holes),
       "minimum: 1\nmaximum: 6\nmean: 3.25\nnon-finite samples: 2\n"},
  };
  for (const auto &c : cases) {
    save_image(registry, dir.file(c.file), c.image.get());
    const ProcessResult info = run_quindor({"info", dir.file(c.file)});
    EXPECT_EQ(info.status, 0) << info.err;
    const size_t at = info.out.find("minimum: ");
    ASSERT_NE(at, std::string::npos) << info.out;
    // Comparing everything from "minimum:" to the end means that a class list printed after the
    // summary would fail the test.
    EXPECT_EQ(info.out.substr(at), c.expected) << c.file;
  }
}

// Takes the scene from MAT to QDR and back, then compares both results with the original, so that
// a mistake in either direction shows. The label map makes the first half of the trip as a named
// variable.
TEST(ConvertCommand, MatToQdrAndBackChangesNoSample) {
  TempDir dir;
  const PluginRegistry registry(plugin_dir());
  const ProcessResult to_qdr = run_quindor({"convert", kScene, dir.file("scene.qdr")});
  // ASSERT, not EXPECT, because the later steps read the file this command writes.
  ASSERT_EQ(to_qdr.status, 0) << to_qdr.err;
  EXPECT_EQ(to_qdr.out, kScene + " -> " + dir.file("scene.qdr") +
                            ": 4 × 5 × 3 (rows × columns × bands)\n");
  const ProcessResult to_mat = run_quindor({"convert", dir.file("scene.qdr"), dir.file("back.mat")});
  ASSERT_EQ(to_mat.status, 0) << to_mat.err;
  const ProcessResult gt = run_quindor({"convert", kScene + ":cube_gt", dir.file("gt.qdr")});
  ASSERT_EQ(gt.status, 0) << gt.err;

  Image original = load_image(registry, kScene);
  Image qdr = load_image(registry, dir.file("scene.qdr"));
  Image back = load_image(registry, dir.file("back.mat"));
  EXPECT_EQ(get_image_file_type(qdr.get()), QDR);  // a QDR file is not taken for a MAT file
  EXPECT_EQ(get_image_file_type(back.get()), MAT);
  EXPECT_EQ(samples_of(qdr.get()), samples_of(original.get()));
  EXPECT_EQ(samples_of(back.get()), samples_of(original.get()));
  EXPECT_EQ(get_image_width(back.get()), 5u);
  EXPECT_EQ(get_image_height(back.get()), 4u);
  EXPECT_EQ(samples_of(load_image(registry, dir.file("gt.qdr")).get()),
            samples_of(load_image(registry, kScene + ":cube_gt").get()));

  // --int stores the cube under the integer class.
  ASSERT_EQ(run_quindor({"convert", dir.file("scene.qdr"), dir.file("int.mat"), "--int"}).status, 0);
  const ProcessResult info = run_quindor({"info", dir.file("int.mat")});
  // The cube's samples are whole numbers up to 234, so --int accepts them without --round.
  EXPECT_NE(info.out.find("  cube: int32 4x5x3\n"), std::string::npos) << info.out;
}

// The host names a MAT output's variable after what it holds (the input's
// own variable when it had one), or as OUT.mat:NAME says; only the
// plug-in's own save keeps "Quindor".  Octave loading two outputs then
// keeps both.
TEST(ConvertCommand, MatOutputsNameTheirVariables) {
  TempDir dir;
  const PluginRegistry registry(plugin_dir());
  Image cube = image_with(3, 2, 2, BV, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  save_image(registry, dir.file("cube.qdr"), cube.get());
  save_map(registry, dir.file("map.qdr"), LabelMap(3, 2));
  struct Case {
    // The input comes first, then the output, then any options. Bare names are relative to the
    // temporary directory, in which the command is run.
    std::vector<std::string> args;
    const char *file, *variable;
  } cases[] = {
      {{"cube.qdr", "a.mat"}, "a.mat", "cube"},
      {{"map.qdr", "b.mat"}, "b.mat", "map"},
      {{kScene + ":cube_gt", "c.mat"}, "c.mat", "cube_gt"},
      {{kScene, "d.mat"}, "d.mat", "cube"},
      {{"cube.qdr", "e.mat:radiance"}, "e.mat", "radiance"},
      {{"cube.qdr", "f.mat:radiance", "--int"}, "f.mat", "radiance"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_quindor(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Listing the file's variables checks that there is exactly one, so the chosen name replaces
    // the default and is not added beside it.
    const std::vector<MatVariableInfo> variables = mat_variables(dir.file(c.file));
    ASSERT_EQ(variables.size(), 1u);
    EXPECT_EQ(variables[0].name, c.variable);
    // Read back by its name, the same samples.
    const std::string named = dir.file(c.file) + ":" + c.variable;
    // After "convert" is put in front, args[1] is the input. Paths that begin with kScene are used
    // as they stand; the others were relative to the command's directory and need it added here.
    EXPECT_EQ(samples_of(load_image(registry, named).get()),
              samples_of(load_image(registry, args[1].rfind(kScene, 0) == 0 ? args[1]
                                                                           : dir.file(args[1]))
                             .get()));
  }
  // A name MAT readers would not take is refused, and nothing is written.
  for (const char *bad : {"1st", "a-b", "with space"}) {
    const ProcessResult r =
        run_quindor({"convert", "cube.qdr", std::string("g.mat:") + bad}, dir.path());
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("is no MAT variable name"), std::string::npos) << r.err;
    struct stat info;
    EXPECT_NE(stat(dir.file("g.mat").c_str(), &info), 0) << bad;
  }
  // The plug-in's own save still writes "Quindor".
  const FormatPlugin *mat = registry.find_format("mat");
  ASSERT_NE(mat, nullptr);
  char error[128] = "";
  // Calls the plug-in's function directly, past the host's save_image, which would choose a name
  // itself. Zero means success; otherwise the buffer holds the reason shown on failure.
  ASSERT_EQ(mat->save_int(dir.file("plugin.mat").c_str(), cube.get(), error, FALSE), 0) << error;
  EXPECT_EQ(mat_variables(dir.file("plugin.mat"))[0].name, "Quindor");
}

// Integers hold no fractions: --int refuses them, with a count, unless
// --round rounds them first; what no 32-bit integer holds is refused always.
TEST(ConvertCommand, IntRefusesFractionsUnlessRounded) {
  TempDir dir;
  const PluginRegistry registry(plugin_dir());
  // 0.25, 2.5, -3.5 and 0.75 are the four fractions that the refusal counts among the six samples.
  save_image(registry, dir.file("reflectance.qdr"),
             image_with(3, 1, 2, BV, {0.25, 1, 2.5, -3.5, 4, 0.75}).get());
  // 3e9 exceeds the largest 32-bit integer, 2147483647, and NaN has no integer value, which makes
  // two bad samples of four. Rounding helps neither.
  save_image(registry, dir.file("huge.qdr"), image_with(2, 1, 2, BV, {1, 3e9, NAN, 2}).get());
  const ProcessResult refused =
      run_quindor({"convert", dir.file("reflectance.qdr"), dir.file("int.mat"), "--int"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "quindor: --int: 4 of 6 samples are not whole numbers; --round rounds them\n");
  struct stat info;
  // The refusal must leave no file behind, not even an empty or partial one.
  EXPECT_NE(stat(dir.file("int.mat").c_str(), &info), 0);

  const ProcessResult rounded = run_quindor(
      {"convert", dir.file("reflectance.qdr"), dir.file("int.mat"), "--int", "--round"});
  ASSERT_EQ(rounded.status, 0) << rounded.err;
  Image back = load_image(registry, dir.file("int.mat"));
  // Halves go away from zero: 2.5 becomes 3 and -3.5 becomes -4. Rounding halves to even would
  // give 2 for the first.
  EXPECT_EQ(samples_of(back.get()), (std::vector<double>{0, 1, 3, -4, 4, 1}));

  const ProcessResult beyond =
      run_quindor({"convert", dir.file("huge.qdr"), dir.file("huge.mat"), "--int", "--round"});
  EXPECT_EQ(beyond.status, 1);
  EXPECT_EQ(beyond.err,
            "quindor: --int: 2 of 4 samples are NaN, infinite or beyond the 32-bit integers\n");
  // --round without --int is a usage error, hence status 2 and not the 1 given for samples that
  // cannot be stored.
  EXPECT_EQ(run_quindor({"convert", dir.file("huge.qdr"), dir.file("x.mat"), "--round"}).status, 2);
}

// Works on a copy of the scene, so that a conversion which did overwrite its input would damage
// only the temporary directory and not the fixture.
TEST(ConvertCommand, ErrorsAreOneLineAndNeverWriteOverAnInput) {
  TempDir dir;
  write_file(dir.file("scene.mat"), read_file(kScene));
  const std::string before = read_file(dir.file("scene.mat"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 marks a command that is wrong as written, status 1 one that fails on its files or
  // formats. The second case names a variable of the output file: the input must be compared
  // without its ":cube_gt", or the file would be overwritten by a part of itself.
  const std::vector<Case> cases = {
      {{"convert", dir.file("scene.mat"), dir.file("scene.mat")}, 2,
       "quindor: refusing to write " + dir.file("scene.mat") + " over the input\n"},
      {{"convert", dir.file("scene.mat:cube_gt"), dir.file("scene.mat")}, 2,
       "quindor: refusing to write " + dir.file("scene.mat") + " over the input\n"},
      {{"convert", dir.file("absent.mat"), dir.file("out.qdr")}, 1,
       "quindor: cannot open " + dir.file("absent.mat") + ": No such file or directory\n"},
      {{"convert", dir.file("scene.mat"), dir.file("out.png")}, 1,
       "quindor: cannot save " + dir.file("out.png") + ": no format plug-in for \".png\"\n"},
      {{"convert", dir.file("scene.mat")}, 2, "quindor: usage: quindor convert IN OUT [--int] [--round]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult result = run_quindor(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
  }
  // The same bytes, not just the same samples, show that the file was never rewritten.
  EXPECT_EQ(read_file(dir.file("scene.mat")), before);
  // The copied scene must be the only entry left. ls -A counts hidden names too, so a leftover
  // temporary file would be noticed as well as an unwanted output.
  EXPECT_EQ(std::system(("test $(ls -A " + dir.path() + " | wc -l) -eq 1").c_str()), 0);
}

// Passes both references through a real run, the cube as the image and cube_gt as the map to be
// smoothed, and reads the result back as a 5 by 4 map.
TEST(NamedVariables, TheRunCommandTakesThemForImagesAndMaps) {
  TempDir dir;
  const ProcessResult run =
      run_quindor({"run", "smoothing", "--image", kScene + ":cube", "--classification",
                   kScene + ":cube_gt", "--out-classification", dir.file("smoothed.mat")});
  ASSERT_EQ(run.status, 0) << run.err;
  const PluginRegistry registry(plugin_dir());
  const LabelMap smoothed = load_map(registry, dir.file("smoothed.mat"), "smoothed", 5, 4);
  // The input's labels stop at 3 and smoothing must not invent a higher one. The test is an upper
  // bound because a class may lose all its pixels.
  EXPECT_LE(smoothed.largest(), 3u);
}

}  // namespace
}  // namespace quindor::test
