// The quindor program end to end on small generated files: listing the
// plug-ins, running one on a map, and the errors that must stop a run
// before anything is written.
#include <sys/stat.h>

#include "host/mat_variables.h"
#include "host/plugin_texts.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// Each test gets its own fixture object, so the files written under dir never carry over from one
// test to the next. The tests build their inputs and read results back through registry in this
// process, while the program under test runs through run_quindor and loads plug-ins from the
// folders its own arguments name. The two sides meet in the files in dir.
class HostCli : public ::testing::Test {
 protected:
  TempDir dir;
  PluginRegistry registry{plugin_dir()};

  // Width comes before height here, whereas the program's messages say rows × columns: a map
  // written with 1, 2 is reported as 2 × 1. The copy has no bound of its own, so labels must not
  // hold more than w * h entries.
  void write_map(const std::string &name, guint32 w, guint32 h, const std::vector<guint32> &labels) {
    LabelMap map(w, h);
    std::copy(labels.begin(), labels.end(), map.data);
    save_map(registry, dir.file(name), map);
  }
  // The labels are copied into a vector before the map goes out of scope, so that a test can
  // compare a whole map with == and keep the result.
  std::vector<guint32> read_map(const std::string &name) {
    LabelMap map = load_map(registry, dir.file(name), "map");
    return std::vector<guint32>(map.data, map.data + map.size());
  }
};

}  // namespace

TEST_F(HostCli, PluginsListsEveryPluginAndShowsHelp) {
  ProcessResult list = run_quindor({"--plugins", plugin_dir(), "plugins"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("smoothing: Smoothing 1.0 by "), std::string::npos);
  // The parameter lines are matched together with the end of the scope line, which pins their
  // order and indentation as well as the widths and defaults.
  EXPECT_NE(list.out.find("(scope 11)\n  parameter 0: width 4, default \"8\"\n"
                          "  parameter 1: width 4, default \"50\"\n"),
            std::string::npos);
  // Format plug-ins belong in the same list as the processing ones.
  EXPECT_NE(list.out.find("qdr: format plug-in"), std::string::npos);

  // With a plug-in's name after it, the same command prints that plug-in's help text.
  ProcessResult one = run_quindor({"--plugins", plugin_dir(), "plugins", "smoothing"});
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("This postprocessing technique introduces spatial information \n"),
            std::string::npos);
}

TEST_F(HostCli, RunSmoothsAMapAndWritesOnlyTheOutput) {
  std::vector<guint32> labels(25, 2);
  // Index 12 is row 2, column 2, the centre of the 5 × 5 map. All eight of its neighbours hold 2,
  // so with 8 neighbours and a 50 percent majority the lone 1 must turn into 2.
  labels[12] = 1;
  write_map("map.qdr", 5, 5, labels);
  // The plug-in works in a temporary folder, which goes afterwards.
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
  // TMPDIR points to an empty folder of the test's own, so that whatever the run leaves there can
  // be noticed below.
  setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  ProcessResult r = run_quindor({"--plugins", plugin_dir(), "run", "smoothing", "--image",
                                 dir.file("map.qdr"), "--classification", dir.file("map.qdr"),
                                 "--out-classification", dir.file("smooth.qdr"), "-p", "8", "-p", "50"},
                                dir.path());
  // Unset before the first assertion: a failed ASSERT leaves the test at once and would otherwise
  // hand this TMPDIR to the tests that follow.
  unsetenv("TMPDIR");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("SMOOTHING"), std::string::npos) << "the banner shows only with --verbose";
  EXPECT_EQ(read_map("smooth.qdr"), std::vector<guint32>(25, 2));
  // The input file has to keep its lone 1 although the smoothed map was written beside it.
  EXPECT_EQ(read_map("map.qdr"), labels);
  struct stat info;
  // A stat that fails means that no plugins folder appeared in the working directory, which is
  // where one would land if the plug-in worked there instead of in the temporary folder.
  EXPECT_NE(stat(dir.file("plugins").c_str(), &info), 0);
  // rmdir succeeds on an empty folder alone, so a result of 0 proves that the run removed what it
  // had put there.
  EXPECT_EQ(rmdir(dir.file("tmp").c_str()), 0) << "the temporary folder is left behind";

  // MAT outputs are named after what they hold, or as the path says.
  r = run_quindor({"--plugins", plugin_dir(), "run", "smoothing", "--image", "map.qdr",
                   "--classification", "map.qdr", "--out-classification", "smooth.mat",
                   "--save", "image.mat:scene"},
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The path had no name after it, so the variable is called after its content. The ASSERT on the
  // status comes first because indexing [0] needs a file with at least one variable.
  EXPECT_EQ(mat_variables(dir.file("smooth.mat"))[0].name, "classification");
  // In image.mat:scene the part before the colon is the file and the part after it the variable's
  // name.
  EXPECT_EQ(mat_variables(dir.file("image.mat"))[0].name, "scene");

  // --keep-inspection keeps the plug-in's folder where it says.
  r = run_quindor({"--plugins", plugin_dir(), "run", "watershed", "--image", dir.file("map.qdr"),
                   "--keep-inspection", "kept"},
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The folder was given as the relative name kept, yet it is announced with its full path under
  // the working directory.
  EXPECT_NE(r.out.find("inspection images under " + dir.file("kept/plugins/output/")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(stat(dir.file("kept/plugins/output/watershed.pgm").c_str(), &info), 0);
}

// How much is said: the plug-ins' banners only with --verbose, the
// program's own lines unless --quiet, warnings and errors always; info's
// answer is no progress and stays under --quiet.
TEST_F(HostCli, VerbosityDecidesWhatIsPrinted) {
  write_map("map.qdr", 5, 5, std::vector<guint32>(25, 1));
  const std::string banner = "###           SMOOTHING             ### \n";
  const std::string own = "inspection images under";
  // The -p 5 below provokes this warning, since the neighbours field takes 4 or 8. It is expected
  // at each level, even under --quiet.
  const std::string warning = "quindor: warning: smoothing parameter 0";
  // level holds the options put before the command; banner and own say whether the plug-in's
  // banner and the program's own line should then show on standard output.
  struct Case {
    std::vector<std::string> level;
    bool banner, own;
  } cases[] = {
      {{}, false, true},
      {{"--verbose"}, true, true},
      {{"--quiet"}, false, false},
      {{"-q"}, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level.empty() ? "default" : c.level[0]);
    std::vector<std::string> args = {"--plugins", plugin_dir()};
    args.insert(args.end(), c.level.begin(), c.level.end());
    for (const char *word : {"run", "smoothing", "--image", "map.qdr", "--classification",
                             "map.qdr", "--keep-inspection", "kept", "-p", "5"})
      args.push_back(word);
    const ProcessResult r = run_quindor(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(banner) != std::string::npos, c.banner) << r.out;
    EXPECT_EQ(r.out.find(own) != std::string::npos, c.own) << r.out;
    // Under --quiet the whole of standard output must be empty, which is stricter than the two
    // searches above.
    if (!c.own) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;

    // The same level is tried on info, whose answer has to appear even where progress lines are
    // silenced.
    args = {"--plugins", plugin_dir()};
    args.insert(args.end(), c.level.begin(), c.level.end());
    args.insert(args.end(), {"info", "map.qdr"});
    EXPECT_NE(run_quindor(args, dir.path()).out.find("rows: 5\ncolumns: 5\n"), std::string::npos);
    // The file name is the last argument, so replacing it turns the same command line into one
    // that must fail, and the error has to show at this level too.
    args.back() = "absent.qdr";
    EXPECT_NE(run_quindor(args, dir.path()).err.find("cannot open absent.qdr"), std::string::npos);
  }
  const ProcessResult version = run_quindor({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match nowhere but at the start, so this checks how the text begins.
  // Together with the newline count it pins the output to one line.
  EXPECT_EQ(version.out.rfind("quindor ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
}

TEST_F(HostCli, ErrorsStopBeforeAnythingIsWritten) {
  // Label 9 lies beyond the two classes of gt.qdr, which makes smoothing fail in the case that
  // passes both files. small.qdr is one column by two rows and so does not fit the 2 × 2 image.
  write_map("map.qdr", 2, 2, {1, 9, 1, 1});
  write_map("gt.qdr", 2, 2, {1, 2, 0, 0});
  write_map("small.qdr", 1, 2, {1, 1});
  const std::string p = plugin_dir();
  // Status 2 is for a command line that is wrong in itself, such as a missing option or a text too
  // long for its field. Status 1 is for a run that fails on what it was pointed at: an unknown
  // plug-in, an unreadable file, a map of the wrong size or a failure the plug-in reports.
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {"no command", {"--plugins", p}, 2, "usage: quindor"},
      {"unknown command", {"--plugins", p, "frobnicate"}, 2, "unknown command frobnicate"},
      {"unknown plug-in", {"--plugins", p, "run", "nosuch", "--image", dir.file("map.qdr")}, 1,
       "no processing plug-in \"nosuch\""},
      {"missing image option", {"--plugins", p, "run", "smoothing"}, 2, "--image is required"},
      {"unreadable image", {"--plugins", p, "run", "smoothing", "--image", dir.file("absent.qdr")},
       1, "cannot open"},
      {"output over an input",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("map.qdr"), "--classification",
        dir.file("map.qdr"), "--out-classification", dir.file("map.qdr")},
       2, "refusing to write"},
      {"map of another size",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("map.qdr"), "--classification",
        dir.file("small.qdr"), "--out-classification", dir.file("out.qdr")},
       1, "is 2 × 1, the image 2 × 2 (rows × columns)"},
      {"plug-in sets fail (label 9 beyond 2 classes)",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("map.qdr"), "--gt", dir.file("gt.qdr"),
        "--classification", dir.file("map.qdr"), "--out-classification", dir.file("out.qdr")},
       1, "smoothing reported a failure"},
      {"parameter longer than its field",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("map.qdr"), "-p", "12345"}, 2,
       "longer than its 4-byte field"},
      {"too many parameters",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("map.qdr"), "-p", "8", "-p", "50",
        "-p", "1"},
       2, "takes 2 parameter(s), 3 given"},
      // A usage error: refused before the image is even read.
      {"parameter longer than its field, image absent",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("absent.qdr"), "-p", "12345"}, 2,
       "longer than its 4-byte field"},
  };
  // The checks are EXPECTs, so one failing case does not hide the others; what names the case in
  // the message.
  for (const Case &c : cases) {
    ProcessResult r = run_quindor(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') >= 1, true) << c.what;
  }
  struct stat info;
  // Checked after all the cases: two of them name out.qdr as their output, and neither may have
  // created it.
  EXPECT_NE(stat(dir.file("out.qdr").c_str(), &info), 0);
  // One case asked for map.qdr itself as the output, so its labels must still be the ones written
  // at the start.
  EXPECT_EQ(read_map("map.qdr"), (std::vector<guint32>{1, 9, 1, 1}));
}

TEST_F(HostCli, LibraryWithoutItsExportsIsReportedAndSkipped) {
  TempDir plugins;
  // A copy of the qdr library under another name lacks is_valid_broken_file.
  write_file(plugins.file("broken.so"), read_file(plugin_path("qdr")));
  // A sound library stands beside the broken one to show that skipping the one does not cost the
  // other.
  write_file(plugins.file("smoothing.so"), read_file(plugin_path("smoothing")));
  ProcessResult r = run_quindor({"--plugins", plugins.path(), "plugins"});
  // A library that cannot be used is a message on standard error and does not fail the command.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("broken.so: missing export(s) is_valid_broken_file"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("smoothing: Smoothing"), std::string::npos);
}

// A search list: the folders in order, the built-in one last unless
// --no-default-plugins, a name found again taken from the first folder with
// one line naming both copies.  The same list from $QUINDOR_PLUGIN_PATH.
TEST_F(HostCli, PluginSearchListTakesTheFirstCopyAndKeepsTheBuiltInPlugins) {
  // Smoothing exists in both folders and watershed in the second alone, so the first folder must
  // win for the one while the second still supplies the other. Both also exist in the built-in
  // folder, which adds a further copy of each when it is searched.
  TempDir first, second;
  write_file(first.file("smoothing.so"), read_file(plugin_path("smoothing")));
  write_file(second.file("smoothing.so"), read_file(plugin_path("smoothing")));
  write_file(second.file("watershed.so"), read_file(plugin_path("watershed")));
  const std::string list = first.path() + ":" + second.path();
  // Counts the places where part occurs, moving on by one character after a match, so overlapping
  // matches would count too. An empty part is not meant to be passed.
  const auto count = [](const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  // builtin_listed tells whether the built-in folder is searched as well, and the expected counts
  // of skipped copies below follow from it.
  struct Case {
    const char *what;
    std::vector<std::string> args;
    bool from_env, builtin_listed;
  };
  const Case cases[] = {
      {"--plugins list", {"--plugins", list, "plugins"}, false, true},
      {"$QUINDOR_PLUGIN_PATH", {"plugins"}, true, true},
      {"--no-default-plugins", {"--plugins", list, "--no-default-plugins", "plugins"}, false, false},
  };
  for (const Case &c : cases) {
    if (c.from_env) setenv("QUINDOR_PLUGIN_PATH", list.c_str(), 1);
    const ProcessResult r = run_quindor(c.args);
    // Unset before the assertions, so that a failing case cannot leave the list in the environment
    // of later tests.
    if (c.from_env) unsetenv("QUINDOR_PLUGIN_PATH");
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(count(r.out, "smoothing: Smoothing"), 1u) << c.what << ": " << r.out;
    EXPECT_EQ(count(r.out, "watershed: Watershed"), 1u) << c.what << ": " << r.out;
    // Neither test folder holds denoising, so its presence shows that the built-in folder was
    // searched. The qdr format plug-in serves the same purpose on the next line.
    EXPECT_EQ(r.out.find("denoising: Denoising") != std::string::npos, c.builtin_listed) << c.what;
    EXPECT_EQ(count(r.out, "qdr: format plug-in"), c.builtin_listed ? 1u : 0u) << c.what;
    // One line per copy left out, naming the copy that is used.
    EXPECT_NE(r.err.find(second.file("smoothing.so") + ": skipped, smoothing is taken from " +
                         first.file("smoothing.so")),
              std::string::npos)
        << c.what << ": " << r.err;
    // The first folder's smoothing displaces the second folder's copy and, when it is searched,
    // the built-in one: 2 lines with the built-in folder, 1 without.
    EXPECT_EQ(count(r.err, "is taken from " + first.file("smoothing.so")), c.builtin_listed ? 2u : 1u)
        << c.what << ": " << r.err;
    // The second folder's watershed has a rival in the built-in folder alone, hence 1 line or
    // none.
    EXPECT_EQ(count(r.err, "is taken from " + second.file("watershed.so")), c.builtin_listed ? 1u : 0u)
        << c.what << ": " << r.err;
    // The total leaves no room for other messages: 2 for smoothing and 1 for watershed make 3, and
    // without the built-in folder the single smoothing line remains.
    EXPECT_EQ(count(r.err, "\n"), c.builtin_listed ? 3u : 1u) << c.what << ": " << r.err;
  }
}

TEST_F(HostCli, HelpOnEveryCommandAndUsageErrorsNamed) {
  const std::string p = plugin_dir();
  // The empty string stands for no command at all, which asks for the program's general help.
  for (const std::string command : {"", "plugins", "run", "info", "convert", "classify", "demo"})
    for (const char *help : {"--help", "-h"}) {
      std::vector<std::string> args = {"--plugins", p};
      if (!command.empty()) args.push_back(command);
      args.push_back(help);
      const ProcessResult r = run_quindor(args, dir.path());
      // The general usage goes on with its options, as in "usage: quindor [--plugins", while a
      // command's usage goes on with its name, as in "usage: quindor run ".
      const std::string usage = "usage: quindor " + (command.empty() ? "[--plugins" : command + " ");
      EXPECT_EQ(r.status, 0) << command << " " << help << ": " << r.err;
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << command << " " << help << ": " << r.out;
      // Help that was asked for is an answer, so it goes to standard output with status 0 and
      // leaves standard error empty.
      EXPECT_EQ(r.err, "") << command << " " << help;
    }
  // Help wins wherever it stands, even after other words.
  ProcessResult late = run_quindor({"--plugins", p, "classify", "cube.qdr", "gt.qdr", "--help"}, dir.path());
  // Neither cube.qdr nor gt.qdr exists in this test's folder, so success also shows that help is
  // given before the files are opened.
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.out.rfind("usage: quindor classify ", 0), 0u);

  // message is compared with the start of standard error. Where it ends in a newline, the check
  // for a single line below makes it the entire output; the others leave the rest of the line
  // open.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--plugins"}, "quindor: --plugins needs a folder or a list of folders: --plugins DIR[:DIR...]\n"},
      {{"--threads"}, "quindor: --threads needs a whole number of at least 1: --threads N\n"},
      {{"--plugins", p, "frobnicate"}, "quindor: unknown command frobnicate (--help lists the commands)\n"},
      {{"--bogus"}, "quindor: unknown option --bogus (--help lists the options)\n"},
      {{"--plugins", p, "plugins", "--bogus"}, "quindor: unknown option --bogus"},
      {{"--plugins", p, "run", "smoothing", "--bogus"}, "quindor: unknown option --bogus"},
      {{"--plugins", p, "run", "smoothing", "--image"}, "quindor: --image needs a value: --image IN\n"},
      {{"--plugins", p, "info", "--bogus"}, "quindor: unknown option --bogus"},
      {{"--plugins", p, "convert", "a.qdr", "b.qdr", "--bogus"}, "quindor: unknown option --bogus"},
      {{"--plugins", p, "demo", "--bogus"}, "quindor: unknown option --bogus"},
      {{"--plugins", p, "classify", "a", "b", "--bogus"}, "quindor: unknown option --bogus"},
  };
  for (const Case &c : cases) {
    const ProcessResult r = run_quindor(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << c.message << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// run -p passes values as given, but says what the plug-in will make of
// one outside its range; values within it pass without a word.
TEST_F(HostCli, RunWarnsWhatThePluginWillUse) {
  write_map("map.qdr", 5, 5, std::vector<guint32>(25, 1));
  // The cube is 8 × 4 with 3 bands, hence 96 samples. Its size sets the upper limits quoted in the
  // warnings below: 2 stages for denoising and 3 components for pcaprofile.
  Image cube = image_with(8, 4, 3, BV, std::vector<double>(96, 1.5));
  save_image(registry, dir.file("cube.qdr"), cube.get());
  // values go to the plug-in's parameters in order, and warnings lists what standard error should
  // hold for them. A text like 75x is warned about although 75 is in range, because the x is
  // dropped.
  struct Case {
    std::string plugin, image;
    std::vector<std::string> values;
    std::vector<std::string> warnings;
  } cases[] = {
      {"smoothing", "map.qdr", {"5", "20"},
       {"smoothing parameter 0 (neighbours) \"5\" is not 4 or 8; the plug-in will use 8\n",
        "smoothing parameter 1 (majority) \"20\" is not a whole number from 50 to 100; the "
        "plug-in will use 50\n"}},
      {"smoothing", "map.qdr", {"4", "75x"},
       {"smoothing parameter 1 (majority) \"75x\" is not a whole number from 50 to 100; the "
        "plug-in will use 75\n"}},
      {"smoothing", "map.qdr", {"4", "75"}, {}},
      {"denoising", "cube.qdr", {"9", "abc"},
       {"denoising parameter 0 (stages) \"9\" is not a whole number from 1 to 2; the plug-in "
        "will use 2\n",
        "denoising parameter 1 (threshold) \"abc\" is not a number from 0 up; the plug-in will use 0\n"}},
      {"denoising", "cube.qdr", {"2", "2.5"}, {}},
      {"pcaprofile", "cube.qdr", {"500", "7", "4;9"},
       {"pcaprofile parameter 0 (components) \"500\" is not a whole number from 1 to 3; the "
        "plug-in will use 3\n",
        "pcaprofile parameter 2 (radius range) \"4;9\" is not empty or START;END;STEP with START "
        "and END from 1 to 30 and STEP from 1 up; the plug-in will use its default radii"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--plugins", plugin_dir(), "run", c.plugin, "--image", dir.file(c.image)};
    // Smoothing works on a classification map, so it needs this option besides the image; the
    // other plug-ins here run on the cube alone.
    if (c.plugin == "smoothing") args.insert(args.end(), {"--classification", dir.file("map.qdr")});
    for (const std::string &v : c.values) args.insert(args.end(), {"-p", v});
    const ProcessResult r = run_quindor(args, dir.path());
    // A value out of range is a warning and not an error: the run still ends with status 0.
    EXPECT_EQ(r.status, 0) << c.plugin << ": " << r.err;
    if (c.warnings.empty()) {
      EXPECT_EQ(r.err, "") << c.plugin;
    }
    for (const std::string &w : c.warnings)
      EXPECT_NE(r.err.find("quindor: warning: " + w), std::string::npos) << r.err;
    // One line per expected warning and no more, so a value within its range cannot add a line
    // unnoticed. In the pcaprofile case the 7 in the middle draws none.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::ptrdiff_t(c.warnings.size())) << r.err;
  }
}

// A failure whose text comes from a plug-in gets an English sentence too,
// the plug-in's own words quoted after it.
TEST_F(HostCli, PluginFailureTextsComeWithEnglish) {
  const std::string whole = qdr_file(4, 4, 2, std::vector<double>(32, 0.25));
  // Dropping the last 10 bytes leaves the start of the file intact but its data short, so the
  // loader fails with the plug-in's own message for a truncated file.
  write_file(dir.file("truncated.qdr"), whole.substr(0, whole.size() - 10));
  const ProcessResult r = run_quindor({"--plugins", plugin_dir(), "info", dir.file("truncated.qdr")});
  EXPECT_EQ(r.status, 1);
  // The whole text is compared, which fixes the order: the file, the English sentence, then the
  // plug-in's words in quotes.
  EXPECT_EQ(r.err, "quindor: cannot load " + dir.file("truncated.qdr") +
                       ": the file is truncated (\"El fichero QDR está truncado.\")\n");
  // english_for and explained are called directly here, for texts that the run above does not
  // produce.
  EXPECT_EQ(english_for("No se puede abrir el fichero."), "the file cannot be opened");
  EXPECT_EQ(explained("Error opening MAT file."), "Error opening MAT file.");  // English already
}

// --threads sets the plug-ins' thread count; anything but a whole number of
// at least 1 is refused before a command runs.
TEST_F(HostCli, ThreadsOptionSetsTheCountAndRefusesNonsense) {
  // 8 × 8 samples in 2 bands make the 128 values.
  Image cube = image_with(8, 8, 2, BV, std::vector<double>(128, 1.5));
  save_image(registry, dir.file("cube.qdr"), cube.get());
  ProcessResult r = run_quindor({"--plugins", plugin_dir(), "--threads", "3", "--verbose", "run", "denoising",
                                 "--image", dir.file("cube.qdr"), "--save", dir.file("out.qdr")},
                                dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The count is read from the output of the run, which is why the command above passes --verbose.
  EXPECT_NE(r.out.find("(CONFIG) OMP_NUM_THREADS : 3\n"), std::string::npos) << r.out;
  // Zero and a negative number are below the minimum, 2x would pass if just its leading digit were
  // read, and the empty text holds no number.
  for (const char *bad : {"0", "-2", "2x", ""}) {
    ProcessResult refused = run_quindor({"--plugins", plugin_dir(), "--threads", bad, "plugins"});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("--threads needs a whole number of at least 1"), std::string::npos)
        << refused.err;
    // The plugins command would have printed its list, so empty output shows that it never
    // started.
    EXPECT_EQ(refused.out, "") << bad;
  }
}
