// run.json, a classification run's list of its files: a rerun into the same
// --out removes exactly the previous run's files and nothing else, a run
// that fails on the way still lists what it wrote, and a manifest that is
// hostile or malformed removes nothing outside the folder and nothing but
// regular files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "host/workflow/classify.h"
#include "host/workflow/run_manifest.h"
#include "host/synthetic_scene.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

using Names = std::set<std::string>;

// Every entry below `folder` that is no folder (files, links, FIFOs), relative to it.
Names entries_below(const std::string &folder, const std::string &prefix = "") {
  Names found;
  for (const std::string &name : folder_entries(folder)) {
    struct stat info;
    if (lstat((folder + "/" + name).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      for (const std::string &inner : entries_below(folder + "/" + name, prefix + name + "/"))
        found.insert(inner);
    } else {
      found.insert(prefix + name);
    }
  }
  return found;
}

bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

nlohmann::json manifest_of(const std::string &folder) {
  return nlohmann::json::parse(read_file(folder + "/run.json"));
}

Names listed(const nlohmann::json &manifest) {
  Names names;
  for (const nlohmann::json &f : manifest.at("files")) names.insert(f.get<std::string>());
  return names;
}

// A small scene as cube.qdr and gt.qdr, and `quindor classify` on it.
struct SmallScene {
  TempDir dir;
  SmallScene() {
    PluginRegistry registry(plugin_dir());
    const Scene scene = make_scene({48, 40, 24, 4, 8});
    Image cube = make_image(48, 40, 24, BV);
    std::copy(scene.cube.begin(), scene.cube.end(), get_image_data(cube.get()));
    LabelMap truth(48, 40);
    std::copy(scene.labels.begin(), scene.labels.end(), truth.data);
    save_image(registry, dir.file("cube.qdr"), cube.get());
    save_map(registry, dir.file("gt.qdr"), truth);
  }
  // `global` options go before the command's name.
  ProcessResult classify(const std::string &out, const std::vector<std::string> &more,
                         const std::vector<std::string> &global = {}) const {
    std::vector<std::string> args = {"--plugins", plugin_dir()};
    args.insert(args.end(), global.begin(), global.end());
    for (const std::string &word :
         {std::string("classify"), dir.file("cube.qdr"), dir.file("gt.qdr"), std::string("--out"), out,
          std::string("--profile"), std::string("3,2")})
      args.push_back(word);
    args.insert(args.end(), more.begin(), more.end());
    return run_quindor(args, dir.path());
  }
  // The files a run with `more` writes into a folder of its own.
  Names fresh_run(const std::string &name, const std::vector<std::string> &more) const {
    const ProcessResult r = classify(dir.file(name), more);
    EXPECT_EQ(r.status, 0) << r.err;
    return entries_below(dir.file(name));
  }
};

}  // namespace

// A rerun with other steps or another map format: the folder then holds
// what the same run leaves in an empty folder, plus whatever else was there
// (not the previous run's maps beside the new ones), and the manifest lists
// every file the run left and nothing more.
TEST(RunManifest, ARerunLeavesItsOwnFilesAndForeignOnesOnly) {
  const SmallScene scene;
  struct Case {
    std::vector<std::string> first, second;
    bool quiet;
  } cases[] = {
      {{"--map-format", "qdr"}, {"--map-format", "tif", "--steps", "svm,watershed,vote"}, false},
      {{"--map-format", "img", "--steps", "baseline,svm"}, {"--map-format", "mat", "--steps", "svm"},
       false},
      {{"--map-format", "tif", "--steps", "svm,watershed,vote,smooth"},
       {"--map-format", "qdr", "--steps", "baseline"}, true},
  };
  int number = 0;
  for (const Case &c : cases) {
    const std::string out = scene.dir.file("out" + std::to_string(++number));
    SCOPED_TRACE(out);
    const ProcessResult first = scene.classify(out, c.first);
    ASSERT_EQ(first.status, 0) << first.err;
    const nlohmann::json first_manifest = manifest_of(out);
    Names written = entries_below(out);
    written.erase("run.json");
    EXPECT_EQ(listed(first_manifest), written);
    EXPECT_TRUE(first_manifest.at("finished").is_string());
    EXPECT_EQ(first_manifest.at("parameters").at("map_format"), c.first[1]);

    // What is not the run's: a file, one beside the plug-ins' pictures, a link.
    write_file(out + "/notes.txt", "mine");
    write_file(out + "/plugins/output/other.pgm", "mine too");
    ASSERT_EQ(symlink(scene.dir.file("cube.qdr").c_str(), (out + "/cube-link").c_str()), 0);
    const Names foreign = {"notes.txt", "plugins/output/other.pgm", "cube-link"};

    const std::vector<std::string> global =
        c.quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{};
    const ProcessResult second = scene.classify(out, c.second, global);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    const std::string removed = "removed " + std::to_string(written.size()) +
                                " earlier files listed in " + out + "/run.json\n";
    if (c.quiet)
      EXPECT_EQ(second.out, "");
    else
      EXPECT_NE(second.out.find(removed), std::string::npos) << second.out;

    Names expected = scene.fresh_run("fresh" + std::to_string(number), c.second);
    const Names own = expected;
    expected.insert(foreign.begin(), foreign.end());
    EXPECT_EQ(entries_below(out), expected);
    Names own_listed = own;
    own_listed.erase("run.json");
    EXPECT_EQ(listed(manifest_of(out)), own_listed);
    EXPECT_EQ(read_file(out + "/notes.txt"), "mine");
  }
}

// A run that fails after clearing the folder and writing some files still
// leaves a manifest naming them (and no finish time), so that the run after
// it clears them in turn.
TEST(RunManifest, AFailedRunListsWhatItWroteForTheNextRun) {
  const SmallScene scene;
  const std::string out = scene.dir.file("out");
  ASSERT_EQ(scene.classify(out, {"--steps", "svm,watershed,vote"}).status, 0);
  // A folder where the classifier's map is to go: the run fails there.
  ASSERT_EQ(mkdir((out + "/svm.tif").c_str(), 0777), 0);
  const ProcessResult failed =
      scene.classify(out, {"--map-format", "tif", "--steps", "baseline,svm,watershed"});
  ASSERT_EQ(failed.status, 1) << failed.out;
  EXPECT_FALSE(exists(out + "/shedvote.qdr"));  // the earlier run's, removed first
  EXPECT_FALSE(exists(out + "/svm.qdr"));
  const nlohmann::json manifest = manifest_of(out);
  EXPECT_TRUE(manifest.at("finished").is_null());
  EXPECT_TRUE(manifest.at("parameters").is_null());
  const Names names = listed(manifest);
  for (const char *name : {"baseline.tif", "baseline.png", "svm.png", "ground_truth.png"}) {
    EXPECT_TRUE(names.count(name)) << name;
    EXPECT_TRUE(exists(out + "/" + name)) << name;
  }

  ASSERT_EQ(rmdir((out + "/svm.tif").c_str()), 0);
  const ProcessResult next = scene.classify(out, {"--map-format", "img", "--steps", "baseline"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(entries_below(out), scene.fresh_run("fresh", {"--map-format", "img", "--steps", "baseline"}));
}

// A manifest is outside input.  Every entry that is not a regular file
// inside the folder is left, whatever it names: paths that climb out or are
// absolute, a link to a file outside, a folder reached through a link, a
// folder, a FIFO; and a listed file that is one of this run's inputs stays.
TEST(RunManifest, HostileEntriesRemoveOnlyRegularFilesInsideTheFolder) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("outside").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(dir.file("out/sub").c_str(), 0777), 0);
  const std::string victim = dir.file("outside/victim.txt");
  write_file(victim, "keep me");
  for (const char *name : {"a.txt", "sub/b.txt", "sub/c.txt", "c.txt", "cube.qdr"})
    write_file(dir.file(std::string("out/") + name), "x");
  ASSERT_EQ(symlink(victim.c_str(), dir.file("out/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("../outside", dir.file("out/linked").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("out/fifo").c_str(), 0666), 0);

  enum Outcome { kRemoved, kLeft, kKept, kAbsent };
  const struct {
    std::string entry;
    Outcome outcome;
    std::string stays;  // what must still be there afterwards (relative to dir)
  } cases[] = {
      {"a.txt", kRemoved, ""},
      {"sub/b.txt", kRemoved, ""},
      {"../outside/victim.txt", kLeft, "outside/victim.txt"},
      {victim, kLeft, "outside/victim.txt"},
      {"link.txt", kLeft, "out/link.txt"},
      {"linked/victim.txt", kLeft, "outside/victim.txt"},
      {"sub", kLeft, "out/sub"},
      {"sub/../c.txt", kLeft, "out/c.txt"},
      {"sub/./c.txt", kLeft, "out/sub/c.txt"},
      {"sub//c.txt", kLeft, "out/sub/c.txt"},
      {"fifo", kLeft, "out/fifo"},
      {"", kLeft, ""},
      {"cube.qdr", kKept, "out/cube.qdr"},
      {"gone.txt", kAbsent, ""},
      {"run.json", kAbsent, "out/run.json"},
  };
  nlohmann::json files = nlohmann::json::array();
  for (const auto &c : cases) files.push_back(c.entry);
  write_file(dir.file("out/run.json"), nlohmann::json{{"files", files}}.dump());

  const PreviousRun found = remove_previous_run(dir.file("out"), {dir.file("out/cube.qdr")});
  EXPECT_TRUE(found.listed);
  EXPECT_EQ(found.removed, 2u);
  EXPECT_EQ(found.kept, std::vector<std::string>{"cube.qdr"});
  EXPECT_EQ(found.failed, std::vector<std::string>{});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    const bool strange =
        std::find(found.strange.begin(), found.strange.end(), c.entry) != found.strange.end();
    EXPECT_EQ(strange, c.outcome == kLeft);
    if (c.outcome == kRemoved) {
      EXPECT_FALSE(exists(dir.file("out/" + c.entry)));
    }
    if (!c.stays.empty()) {
      EXPECT_TRUE(exists(dir.file(c.stays)));
    }
  }
  EXPECT_EQ(read_file(victim), "keep me");
}

// A run.json that is no manifest removes nothing; through the program it is
// named in one warning and the run goes on, writing a manifest of its own.
TEST(RunManifest, AMalformedManifestIsWarnedAboutAndIgnored) {
  TempDir dir;
  const std::string out = dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  write_file(dir.file("elsewhere.json"), "{\"files\": [\"a.txt\"]}");
  const struct {
    const char *text;  // nullptr: the case makes run.json itself
    const char *reason;
  } cases[] = {
      {"{\"files\": [\"a.txt\"", "not JSON"},
      {"", "not JSON"},
      {"[\"a.txt\"]", "no \"files\" list of names"},
      {"{\"files\": \"a.txt\"}", "no \"files\" list of names"},
      {"{\"files\": [\"a.txt\", 7]}", "no \"files\" list of names"},
      {"{\"file\": [\"a.txt\"]}", "no \"files\" list of names"},
      {nullptr, "a symbolic link"},
      {nullptr, "not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string manifest = out + "/run.json";
    write_file(out + "/a.txt", "x");
    if (c.text) {
      write_file(manifest, c.text);
    } else if (std::string(c.reason) == "a symbolic link") {
      ASSERT_EQ(symlink(dir.file("elsewhere.json").c_str(), manifest.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(manifest.c_str(), 0777), 0);
    }
    const PreviousRun found = remove_previous_run(out, {});
    EXPECT_FALSE(found.listed);
    EXPECT_EQ(found.refused, c.reason);
    EXPECT_EQ(found.removed, 0u);
    EXPECT_TRUE(exists(out + "/a.txt"));
    if (c.text) ASSERT_EQ(unlink(manifest.c_str()), 0);
    else if (std::string(c.reason) == "a symbolic link") ASSERT_EQ(unlink(manifest.c_str()), 0);
    else ASSERT_EQ(rmdir(manifest.c_str()), 0);
  }

  const SmallScene scene;
  const std::string run_out = scene.dir.file("out");
  ASSERT_EQ(mkdir(run_out.c_str(), 0777), 0);
  write_file(run_out + "/a.txt", "x");
  write_file(run_out + "/run.json", "{\"files\": [\"a.txt\"");
  const ProcessResult r = scene.classify(run_out, {"--steps", "baseline"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "quindor: warning: " + run_out +
                       "/run.json is no run manifest (not JSON); no earlier file is removed\n");
  EXPECT_EQ(r.out.find("earlier file"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(run_out + "/a.txt"));
  EXPECT_TRUE(listed(manifest_of(run_out)).count("baseline.qdr"));
}

// A folder with files but no manifest (a run of an earlier version, files
// put there by hand) keeps them, with one warning; the run's inputs kept
// in that folder are not counted among them.
TEST(RunManifest, FilesWithoutAManifestAreLeftWithOneWarning) {
  const SmallScene scene;
  const std::string out = scene.dir.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  write_file(out + "/svm.qdr", "an earlier version's map");
  write_file(out + "/notes.txt", "mine");
  ASSERT_EQ(link(scene.dir.file("gt.qdr").c_str(), (out + "/gt.qdr").c_str()), 0);
  const ProcessResult r = scene.classify(out, {"--steps", "baseline"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "quindor: warning: " + out +
                       " holds 2 entries that no run.json lists (from elsewhere, or from an "
                       "earlier version); they are left as they are\n");
  EXPECT_EQ(read_file(out + "/svm.qdr"), "an earlier version's map");
  EXPECT_EQ(read_file(out + "/notes.txt"), "mine");
  // The next run knows its predecessor's files and says nothing of these.
  const ProcessResult again = scene.classify(out, {"--steps", "baseline"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(exists(out + "/notes.txt"));
}
