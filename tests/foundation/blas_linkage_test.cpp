// Which BLAS a plug-in brings into its host, and whether one already there
// changes its results.  Each case runs in a child process of its own that
// starts with no BLAS mapped.  pcaprofile carries the serial OpenBLAS linked
// in, so it maps no shared BLAS (whatever the machine's alternatives select);
// gdal maps only libraries of the serial build, every other plug-in none.
// A host that has already loaded the threaded build under its usual soname
// (as numpy does in a Python process) and set it to many threads must get
// the very bytes a bare host gets: the shared library would be bound by that
// soname and its decomposition varies with the thread count.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using namespace quindor::test;

namespace {

// What `body` returns, computed in a child process; "child failed" when the
// child does not end normally.
std::string in_child(const std::function<std::string()> &body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const std::string report = body();
    const ssize_t written = write(pipe_fds[1], report.data(), report.size());
    _exit(written == ssize_t(report.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, size_t(got));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child failed\n";
  return report;
}

// The BLAS libraries mapped after loading `plugins`, one path a line, or
// "cannot load ..." when a plug-in does not load.
std::string mapped_after_loading(const std::vector<std::string> &plugins) {
  return in_child([&] {
    std::string report;
    for (const std::string &plugin : plugins)
      if (dlopen(plugin_path(plugin).c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
        report += std::string("cannot load ") + dlerror() + "\n";
    for (const std::string &path : mapped_blas_libraries()) report += path + "\n";
    return report;
  });
}

const std::vector<std::string> kPlugins = {"smoothing", "qdr",      "matfile",    "gdal",
                                           "watershed", "rqsvote",  "shedvote",   "pcaprofile",
                                           "denoising"};

// True when the report lists libraries, all in the serial build's folder.
// gdal maps that folder's libblas.so.3 and liblapack.so.3 (and through them
// its OpenBLAS), which armadillo (a dependency of libgdal) links by those
// names.
bool only_serial_build(const std::string &report) {
  const std::string folder = serial_blas_folder() + "/";
  size_t start = 0;
  for (size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1)
    if (report.compare(start, folder.size(), folder) != 0) return false;
  return !report.empty() && start == report.size();
}

// pcaprofile's bytes (samples and band count) with its default fields on a
// 103-band cube of random spectra, in a child; with `threaded_first`, the
// threaded OpenBLAS is loaded into the global scope first and set to 8
// threads, as a Python host with numpy has it.
std::string pcaprofile_bytes(bool threaded_first) {
  return in_child([threaded_first]() -> std::string {
    if (threaded_first) {
      void *threaded = dlopen(threaded_openblas().c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (threaded == nullptr) return std::string("cannot load ") + dlerror();
      auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(threaded, "openblas_set_num_threads"));
      if (set_threads == nullptr) return "no openblas_set_num_threads";
      set_threads(8);
    }
    constexpr guint32 width = 37, height = 29, bands = 103;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> sample(0.0, 1000.0);
    std::vector<double> cube(size_t(width) * height * bands);
    for (double &v : cube) v = sample(rng);
    PluginLibrary lib("pcaprofile");
    std::vector<guchar> block(lib.fn<tamano_total_param_fn>("tamano_total_param")(), 0);
    size_t offset = 0;
    for (guint32 i = 0; i < lib.fn<num_param_fn>("num_param")(); ++i) {
      lib.fn<parametro_data_fn>("parametro_data")(guint8(i), block.data() + offset);
      offset += lib.fn<parametros_fn>("parametros")(guint8(i));
    }
    quindor::Image image = image_with(width, height, bands, PV, cube);
    guint32 *classification = nullptr, *segmentation = nullptr;
    int fail = -1;
    {
      StdoutCapture quiet;
      lib.fn<run_fn>("run")(image.get(), nullptr, nullptr, &classification, &segmentation,
                            block.data(), &fail);
    }
    if (fail != 0) return "pcaprofile failed";
    const std::vector<double> samples = samples_of(image.get());
    std::string bytes(reinterpret_cast<const char *>(samples.data()), samples.size() * sizeof(double));
    return std::to_string(get_image_bands(image.get())) + " bands\n" + bytes;
  });
}

}  // namespace

TEST(BlasLinkage, ThisProgramMapsNoBlasOfItsOwn) {
  EXPECT_TRUE(mapped_blas_libraries().empty());
}

TEST(BlasLinkage, OnlyGdalMapsASharedBlasAndOnlyTheSerialBuild) {
  for (const std::string &plugin : kPlugins) {
    const std::string mapped = mapped_after_loading({plugin});
    if (plugin == "gdal")
      EXPECT_TRUE(only_serial_build(mapped)) << mapped;
    else
      EXPECT_EQ(mapped, "") << plugin;
  }
  const std::string together = mapped_after_loading(kPlugins);
  EXPECT_TRUE(only_serial_build(together)) << together;
}

TEST(BlasLinkage, PcaprofileGivesTheSameBytesBesideAThreadedBlas) {
  struct stat info;
  if (stat(threaded_openblas().c_str(), &info) != 0) GTEST_SKIP() << "no " << threaded_openblas();
  const std::string bare = pcaprofile_bytes(false), beside = pcaprofile_bytes(true);
  ASSERT_NE(bare.find(" bands\n"), std::string::npos) << bare.substr(0, 200);
  EXPECT_TRUE(bare == beside) << beside.substr(0, 200);
}
