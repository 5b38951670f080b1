// Writes that fail half way: every writer of the system (the format
// plug-ins, GeoTIFF and ENVI through gdal among them, the host library's PGM
// files, the host's PNG pictures and the convert command) runs in a child process
// whose files cannot grow beyond 8 KiB, over an earlier file of the same
// name.  Each must report the failure, leave the earlier file exactly as it
// was and leave no temporary file behind; the same write without the cap
// must succeed, so the cap is what the row tests.
#include <sys/stat.h>

#include <random>
#include <stdexcept>

#include "atomic_file.h"
#include "host/workflow/pictures.h"
#include "tests/support/test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

constexpr uint64_t kCap = 8192;
const char kEarlier[] = "an earlier file that a failed write must leave alone";

std::vector<uint8_t> noise_bytes(size_t count) {
  std::mt19937 rng(14);
  std::vector<uint8_t> out(count);
  for (uint8_t &v : out) v = uint8_t(rng());
  return out;
}

// A writer: writes `target` (a path in the working directory) and says
// whether it reported success, with the message it gave otherwise.
struct Outcome {
  bool ok;
  std::string message;
};
struct Row {
  const char *what;
  std::string target;
  std::function<Outcome(const std::string &)> write;
  std::vector<std::string> message;  // what its failure message must hold under the cap
};

std::string error_text(const char *error) { return error; }

}  // namespace

TEST(FailedWrites, EveryWriterReportsAndKeepsTheEarlierFile) {
  TempDir dir(true);
  PluginLibrary qdr("qdr"), matfile("matfile"), gdal("gdal");
  auto save_qdr = qdr.fn<save_data_fn>("save_qdr_data");
  auto save_mat = matfile.fn<save_data_int_fn>("save_mat_data");
  auto save_gdal = gdal.fn<save_data_fn>("save_gdal_data");
  // An ENVI save writes the header beside the data file: an earlier one too.
  write_file("envi.hdr", kEarlier);
  const guint32 w = 128, h = 96;  // every file beyond the cap
  Image cube = image_with(w, h, 4, BV, uniform_noise(size_t(w) * h * 4, 14));
  const std::vector<uint8_t> bytes = noise_bytes(size_t(w) * h);

  const std::vector<Row> rows = {
      {"QDR save", "cube.qdr",
       [&](const std::string &path) {
         char error[128] = "";
         const bool ok = save_qdr(path.c_str(), cube.get(), error) == 0;
         return Outcome{ok, error_text(error)};
       },
       {"Error al guardar los datos de la imagen."}},
      {"MAT save", "cube.mat",
       [&](const std::string &path) {
         char error[128] = "";
         const bool ok = save_mat(path.c_str(), cube.get(), error, FALSE) == 0;
         return Outcome{ok, error_text(error)};
       },
       {"Error writing variable Quindor in MAT file."}},
      {"GeoTIFF save", "cube.tif",
       [&](const std::string &path) {
         char error[128] = "";
         const bool ok = save_gdal(path.c_str(), cube.get(), error) == 0;
         return Outcome{ok, error_text(error)};
       },
       {"Cannot write the "}},
      {"ENVI save", "envi.img",
       [&](const std::string &path) {
         char error[128] = "";
         const bool ok = save_gdal(path.c_str(), cube.get(), error) == 0;
         if (!ok && read_file("envi.hdr") != kEarlier) return Outcome{false, "header replaced"};
         return Outcome{ok, error_text(error)};
       },
       {"Cannot write the "}},
      {"PGM of the host library", "grey.pgm",
       [&](const std::string &path) {
         char error[128] = "";
         const bool ok =
             save_pgm_byte(path.c_str(), bytes.data(), w, h, error, "creator", "comment") == 0;
         return Outcome{ok, error_text(error)};
       },
       {"Error al escribir el fichero PGM."}},
      {"PNG picture of the host", "grey.png",
       [&](const std::string &path) {
         try {
           write_grey_png(path, bytes.data(), w, h);
           return Outcome{true, ""};
         } catch (const std::runtime_error &e) {
           return Outcome{false, e.what()};
         }
       },
       {"cannot write grey.png"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(std::system("rm -rf plugins && mkdir -p plugins/output"), 0);
    const size_t slash = row.target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : row.target.substr(0, slash);
    const std::string name = row.target.substr(slash + 1);
    write_file(row.target, kEarlier);
    const std::vector<std::string> before = folder_entries(folder);

    const int verdict = run_with_file_size_limit(kCap, [&] {
      const Outcome o = row.write(row.target);
      if (o.ok) return 2;
      bool found = true;
      for (const std::string &piece : row.message) found = found && o.message.find(piece) != std::string::npos;
      if (!found) {
        std::fprintf(stderr, "message: %s\n", o.message.c_str());
        return 3;
      }
      return 0;
    });
    EXPECT_EQ(verdict, 0) << "2: reported success, 3: another message";
    EXPECT_TRUE(read_file(row.target) == kEarlier) << "the earlier file changed";
    EXPECT_EQ(folder_entries(folder), before) << "a temporary file was left behind";

    // Without the cap the same write replaces the earlier file.
    const Outcome free = row.write(row.target);
    EXPECT_TRUE(free.ok) << free.message;
    EXPECT_GT(read_file(row.target).size(), kCap);
    EXPECT_EQ(folder_entries(folder), before);
  }
}

// The command line, over an earlier output: convert between both formats.
TEST(FailedWrites, ConvertExitsWithStatusOneAndKeepsTheEarlierFile) {
  TempDir dir;
  PluginLibrary qdr("qdr");
  Image cube = image_with(128, 96, 4, BV, uniform_noise(128 * 96 * 4, 14));
  char error[128] = "";
  ASSERT_EQ(qdr.fn<save_data_fn>("save_qdr_data")(dir.file("in.qdr").c_str(), cube.get(), error), 0);
  ASSERT_EQ(run_quindor({"--plugins", plugin_dir(), "convert", "in.qdr", "in.mat"}, dir.path()).status, 0);
  for (const auto &[from, to] : {std::pair{"in.mat", "out.mat"}, {"in.qdr", "out.mat"},
                                 {"in.mat", "out.qdr"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    write_file(dir.file(to), kEarlier);
    const std::vector<std::string> before = folder_entries(dir.path());
    const ProcessResult r =
        run_quindor({"--plugins", plugin_dir(), "convert", from, to}, dir.path(), kCap);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("cannot save ") + to), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(dir.file(to)) == kEarlier) << "the earlier file changed";
    EXPECT_EQ(folder_entries(dir.path()), before);
  }
}

// Two writers of one target at once each get their own temporary file, made
// with the mode the umask allows; the last commit wins and nothing is left.
TEST(AtomicFile, TemporaryFilesAreUniqueAndTakeTheUmask) {
  TempDir dir;
  const mode_t previous = umask(027);
  {
    AtomicFile first(dir.file("target")), second(dir.file("target"));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first.temp_path(), second.temp_path());
    std::fputs("first", first.stream());
    std::fputs("second", second.stream());
    EXPECT_TRUE(first.commit());
    EXPECT_TRUE(second.commit());
  }
  umask(previous);
  struct stat info;
  ASSERT_EQ(stat(dir.file("target").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(dir.file("target")), "second");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"target"});
}
