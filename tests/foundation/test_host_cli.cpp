// The quindor program end to end on small generated files: listing the
// plug-ins, running one on a map, and the errors that must stop a run
// before anything is written.
#include <sys/stat.h>

#include "test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

class HostCli : public ::testing::Test {
 protected:
  TempDir dir;
  PluginRegistry registry{plugin_dir()};

  void write_map(const std::string &name, guint32 w, guint32 h, const std::vector<guint32> &labels) {
    LabelMap map(w, h);
    std::copy(labels.begin(), labels.end(), map.data);
    save_map(registry, dir.file(name), map);
  }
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
  EXPECT_NE(list.out.find("(scope 11)\n  parameter 0: width 4, default \"8\"\n"
                          "  parameter 1: width 4, default \"50\"\n"),
            std::string::npos);
  EXPECT_NE(list.out.find("qdr: format plug-in"), std::string::npos);

  ProcessResult one = run_quindor({"--plugins", plugin_dir(), "plugins", "smoothing"});
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("This postprocessing technique introduces spatial information \n"),
            std::string::npos);
}

TEST_F(HostCli, RunSmoothsAMapAndWritesOnlyTheOutput) {
  std::vector<guint32> labels(25, 2);
  labels[12] = 1;
  write_map("map.qdr", 5, 5, labels);
  // The plug-in works in a temporary folder, which goes afterwards.
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
  setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  ProcessResult r = run_quindor({"--plugins", plugin_dir(), "run", "smoothing", "--image",
                                 dir.file("map.qdr"), "--classification", dir.file("map.qdr"),
                                 "--out-classification", dir.file("smooth.qdr"), "-p", "8", "-p", "50"},
                                dir.path());
  unsetenv("TMPDIR");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("###           SMOOTHING             ### \n"), std::string::npos);
  EXPECT_EQ(read_map("smooth.qdr"), std::vector<guint32>(25, 2));
  EXPECT_EQ(read_map("map.qdr"), labels);
  struct stat info;
  EXPECT_NE(stat(dir.file("plugins").c_str(), &info), 0);
  EXPECT_EQ(rmdir(dir.file("tmp").c_str()), 0) << "the temporary folder is left behind";

  // --keep-inspection keeps the plug-in's folder where it says.
  r = run_quindor({"--plugins", plugin_dir(), "run", "watershed", "--image", dir.file("map.qdr"),
                   "--keep-inspection", "kept"},
                  dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("inspection images under " + dir.file("kept/plugins/output/")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(stat(dir.file("kept/plugins/output/watershed.pgm").c_str(), &info), 0);
}

TEST_F(HostCli, ErrorsStopBeforeAnythingIsWritten) {
  write_map("map.qdr", 2, 2, {1, 9, 1, 1});
  write_map("gt.qdr", 2, 2, {1, 2, 0, 0});
  write_map("small.qdr", 1, 2, {1, 1});
  const std::string p = plugin_dir();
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
       1, "is 1 x 2, the image 2 x 2"},
      {"plug-in sets fail (label 9 beyond 2 classes)",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("map.qdr"), "--gt", dir.file("gt.qdr"),
        "--classification", dir.file("map.qdr"), "--out-classification", dir.file("out.qdr")},
       1, "smoothing reported a failure"},
      {"parameter longer than its field",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("map.qdr"), "-p", "12345"}, 1,
       "longer than its 4-byte field"},
      {"too many parameters",
       {"--plugins", p, "run", "smoothing", "--image", dir.file("map.qdr"), "-p", "8", "-p", "50",
        "-p", "1"},
       1, "takes 2 parameter(s), 3 given"},
  };
  for (const Case &c : cases) {
    ProcessResult r = run_quindor(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') >= 1, true) << c.what;
  }
  struct stat info;
  EXPECT_NE(stat(dir.file("out.qdr").c_str(), &info), 0);
  EXPECT_EQ(read_map("map.qdr"), (std::vector<guint32>{1, 9, 1, 1}));
}

TEST_F(HostCli, LibraryWithoutItsExportsIsReportedAndSkipped) {
  TempDir plugins;
  // A copy of the qdr library under another name lacks is_valid_broken_file.
  write_file(plugins.file("broken.so"), read_file(plugin_path("qdr")));
  write_file(plugins.file("smoothing.so"), read_file(plugin_path("smoothing")));
  ProcessResult r = run_quindor({"--plugins", plugins.path(), "plugins"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("broken.so: missing export(s) is_valid_broken_file"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("smoothing: Smoothing"), std::string::npos);
}

// --threads sets the plug-ins' thread count; anything but a whole number of
// at least 1 is refused before a command runs.
TEST_F(HostCli, ThreadsOptionSetsTheCountAndRefusesNonsense) {
  Image cube = image_with(8, 8, 2, BV, std::vector<double>(128, 1.5));
  save_image(registry, dir.file("cube.qdr"), cube.get());
  ProcessResult r = run_quindor({"--plugins", plugin_dir(), "--threads", "3", "run", "denoising",
                                 "--image", dir.file("cube.qdr"), "--save", dir.file("out.qdr")},
                                dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(CONFIG) OMP_NUM_THREADS : 3\n"), std::string::npos) << r.out;
  for (const char *bad : {"0", "-2", "2x", ""}) {
    ProcessResult refused = run_quindor({"--plugins", plugin_dir(), "--threads", bad, "plugins"});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("--threads needs a whole number of at least 1"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "") << bad;
  }
}
