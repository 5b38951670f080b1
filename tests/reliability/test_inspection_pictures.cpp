// Inspection pictures that cannot be written: no plugins/output folder, a
// folder in the file's place, or a file-size cap.  The watershed and the
// votes still succeed with the maps a run that wrote its picture gives,
// and one line on standard error names the file; `quindor run
// --keep-inspection` warns about each picture the call did not write and
// never takes an earlier file for this call's.
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <functional>
#include <random>
#include <string_view>

#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

constexpr uint64_t kCap = 8192;
const char kEarlier[] = "an earlier picture that a failed write must leave alone";
constexpr guint32 kWidth = 128, kHeight = 96;  // every picture beyond the cap
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// What a run gave back (its maps as digests), and everything it printed.
struct Outcome {
  guint8 result = 9;
  int fail = -1;
  size_t classification = 0, segmentation = 0;
  std::string out, err;
  bool operator==(const Outcome &o) const {
    return result == o.result && fail == o.fail && classification == o.classification &&
           segmentation == o.segmentation && out == o.out && err == o.err;
  }
};

size_t digest(const guint32 *map) {
  if (map == nullptr) return 0;
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char *>(map), kPixels * sizeof(guint32)));
}

struct PluginCase {
  const char *plugin;
  const char *picture;  // under plugins/output
};

// One plug-in run on fixed inputs: the watershed on a noise cube, the votes
// on random classes over runs of four pixels (row-major roots for the
// watershed vote, column-major for the RQS one).
Outcome run_plugin(const PluginLibrary &library, const std::string &plugin) {
  Outcome o;
  Image image = image_with(kWidth, kHeight, 4, PV, uniform_noise(kPixels * 4, 21));
  std::vector<double> truth(kPixels, 0);
  truth[0] = 3;
  Image gt = image_with(kWidth, kHeight, 1, BV, truth);
  std::mt19937 rng(5);
  std::vector<guint32> classes(kPixels), roots(kPixels);
  for (guint32 &c : classes) c = 1 + rng() % 3;
  for (size_t x = 0; x < kWidth; ++x)
    for (size_t y = 0; y < kHeight; ++y) {
      if (plugin == "rqsvote") roots[x * kHeight + y] = guint32(x * kHeight + y / 4 * 4);
      else roots[y * kWidth + x] = guint32(y * kWidth + x / 4 * 4);
    }
  guint32 *classification = classes.data();
  guint32 *segmentation = plugin == "watershed" ? nullptr : roots.data();
  {
    StdoutCapture out;
    StderrCapture err;
    o.result = library.fn<run_fn>("run")(plugin == "watershed" ? image.get() : nullptr, nullptr,
                                         gt.get(), &classification, &segmentation, nullptr,
                                         &o.fail);
    o.err = err.finish();
    o.out = out.finish();
  }
  o.classification = digest(classification);
  o.segmentation = digest(segmentation);
  if (plugin == "watershed") std::free(segmentation);
  return o;
}

// run_plugin in a forked child under a file-size cap (0: none), every run
// alike: OpenMP cannot start again in a child once the parent has used it.
// The outcome comes back through a pipe.
Outcome run_forked(uint64_t cap, const PluginLibrary &library, const std::string &plugin) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const int status = run_with_file_size_limit(cap ? cap : uint64_t(RLIM_INFINITY), [&] {
    close(channel[0]);
    const Outcome o = run_plugin(library, plugin);
    char head[128];
    const int length = std::snprintf(head, sizeof head, "%u %d %zu %zu %zu\n", unsigned(o.result),
                                     o.fail, o.classification, o.segmentation, o.out.size());
    const std::string text = std::string(head, size_t(length)) + o.out + o.err;
    return write(channel[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1;
  });
  close(channel[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, size_t(n));
  close(channel[0]);
  Outcome o;
  unsigned result = 0;
  size_t out_size = 0;
  const size_t newline = text.find('\n');
  if (status != 0 || newline == std::string::npos ||
      std::sscanf(text.c_str(), "%u %d %zu %zu %zu", &result, &o.fail, &o.classification,
                  &o.segmentation, &out_size) != 5 ||
      newline + 1 + out_size > text.size())
    return {};
  o.result = guint8(result);
  o.out = text.substr(newline + 1, out_size);
  o.err = text.substr(newline + 1 + out_size);
  return o;
}

}  // namespace

TEST(InspectionPictures, AFailedPictureChangesNothingOfThePluginRun) {
  TempDir dir(true);
  enum class Place { kNoFolder, kFolderAtPath, kSizeCap };
  const struct {
    const char *name;
    Place place;
  } places[] = {{"no plugins/output folder", Place::kNoFolder},
                {"a folder at the picture's path", Place::kFolderAtPath},
                {"a file-size cap over an earlier picture", Place::kSizeCap}};
  for (const PluginCase &c : {PluginCase{"watershed", "watershed.pgm"},
                              PluginCase{"shedvote", "majorityVote.pgm"},
                              PluginCase{"rqsvote", "majorityVote.pgm"}}) {
    const PluginLibrary library(c.plugin);
    const std::string picture = std::string("plugins/output/") + c.picture;
    ASSERT_EQ(std::system("rm -rf plugins && mkdir -p plugins/output"), 0);
    const Outcome expected = run_forked(0, library, c.plugin);
    ASSERT_EQ(expected.fail, 0) << expected.out;
    ASSERT_EQ(expected.err, "");
    ASSERT_NE(expected.segmentation, 0u);
    ASSERT_GT(read_file(picture).size(), kCap);

    for (const auto &p : places) {
      SCOPED_TRACE(std::string(c.plugin) + ", " + p.name);
      ASSERT_EQ(std::system("rm -rf plugins"), 0);
      if (p.place != Place::kNoFolder) {
        ASSERT_EQ(std::system("mkdir -p plugins/output"), 0);
      }
      if (p.place == Place::kFolderAtPath) {
        ASSERT_EQ(mkdir(picture.c_str(), 0777), 0);
      }
      if (p.place == Place::kSizeCap) write_file(picture, kEarlier);
      const std::vector<std::string> before = folder_entries("plugins/output");

      const Outcome o = run_forked(p.place == Place::kSizeCap ? kCap : 0, library, c.plugin);
      EXPECT_EQ(o.result, 0u);
      EXPECT_EQ(o.fail, 0);
      EXPECT_EQ(o.classification, expected.classification) << "another classification map";
      EXPECT_EQ(o.segmentation, expected.segmentation) << "another segmentation map";
      if (std::string(c.plugin) == "watershed") {
        // The same stdout, and one line naming the file on stderr.
        EXPECT_EQ(o.out, expected.out);
        EXPECT_NE(o.err.find(picture), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
      } else {
        EXPECT_EQ(o.err, "No puedo grabar fichero " + picture + "\n");
      }

      struct stat info;
      switch (p.place) {
        case Place::kNoFolder:
          EXPECT_NE(stat("plugins", &info), 0) << "the plug-in made folders";
          break;
        case Place::kFolderAtPath:
          EXPECT_TRUE(stat(picture.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
          EXPECT_EQ(folder_entries(picture), std::vector<std::string>{});
          break;
        case Place::kSizeCap:
          EXPECT_TRUE(read_file(picture) == kEarlier) << "the earlier picture changed";
          break;
      }
      EXPECT_EQ(folder_entries("plugins/output"), before) << "a temporary file was left behind";
    }
  }
}

// `quindor run --keep-inspection` over a kept folder: a picture the run
// could not write gets one warning line naming it, whether an earlier file
// is there (which stays as it was) or a folder, and the run succeeds.  A
// picture that was written over an earlier one gets none.
TEST(InspectionPictures, KeptRunWarnsAboutAPictureItDidNotWrite) {
  TempDir dir;
  PluginRegistry registry(plugin_dir());
  save_image(registry, dir.file("cube.qdr"),
             image_with(kWidth, kHeight, 2, BV, uniform_noise(kPixels * 2, 21)).get());
  LabelMap classes(kWidth, kHeight), truth(kWidth, kHeight);
  for (size_t p = 0; p < kPixels; ++p) classes.data[p] = 1 + guint32(p % 7 % 3);
  truth.data[0] = 3;
  save_map(registry, dir.file("cls.qdr"), classes);
  save_map(registry, dir.file("gt.qdr"), truth);
  ASSERT_EQ(run_quindor({"run", "watershed", "--image", "cube.qdr", "--out-segmentation",
                         "seg.qdr"},
                        dir.path())
                .status,
            0);
  const std::string kept = dir.file("kept/plugins/output/");

  enum class Place { kFolderAtPath, kSizeCapOverEarlier, kEarlier };
  for (const PluginCase &c : {PluginCase{"watershed", "watershed.pgm"},
                              PluginCase{"shedvote", "majorityVote.pgm"}}) {
    const std::vector<std::string> args =
        std::string(c.plugin) == "watershed"
            ? std::vector<std::string>{"run", "watershed", "--image", "cube.qdr",
                                       "--keep-inspection", "kept"}
            : std::vector<std::string>{"run", "shedvote", "--image", "cube.qdr", "--gt", "gt.qdr",
                                       "--classification", "cls.qdr", "--segmentation",
                                       "seg.qdr", "--keep-inspection", "kept"};
    for (const Place place : {Place::kFolderAtPath, Place::kSizeCapOverEarlier, Place::kEarlier}) {
      SCOPED_TRACE(std::string(c.plugin) + ", case " + std::to_string(int(place)));
      ASSERT_EQ(std::system(("rm -rf " + dir.file("kept") + " && mkdir -p " + kept).c_str()), 0);
      const std::string picture = kept + c.picture;
      if (place == Place::kFolderAtPath) {
        ASSERT_EQ(mkdir(picture.c_str(), 0777), 0);
      } else {
        write_file(picture, kEarlier);
      }

      const ProcessResult r =
          run_quindor(args, dir.path(), place == Place::kSizeCapOverEarlier ? kCap : 0);
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string warning = "quindor: warning: the inspection image " + picture +
                                  " was not written by this run";
      if (place == Place::kEarlier) {
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_GT(read_file(picture).size(), kCap);
        continue;
      }
      const std::string line =
          warning + (place == Place::kSizeCapOverEarlier ? " (the file there is an earlier one)\n"
                                                         : "\n");
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("quindor: warning"), r.err.rfind("quindor: warning")) << "one warning";
      if (place == Place::kSizeCapOverEarlier) {
        EXPECT_TRUE(read_file(picture) == kEarlier);
      }
    }
  }
}
