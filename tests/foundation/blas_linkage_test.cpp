// Which BLAS a plug-in brings into its host.  Each plug-in is loaded the way
// the host loads it, in a child process of its own that starts with no BLAS
// mapped, and the child reports every BLAS or LAPACK library in its
// /proc/self/maps: pcaprofile must map the serial OpenBLAS and nothing else
// (whatever the machine's alternatives select), gdal only libraries of the
// serial build, every other plug-in none.
// All plug-ins loaded together, as the host holds them, map that one too.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

using namespace quindor::test;

namespace {

// The BLAS libraries mapped after loading `plugins`, one path a line, or
// "cannot load ..." when a plug-in does not load.
std::string mapped_after_loading(const std::vector<std::string> &plugins) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string report;
    for (const std::string &plugin : plugins)
      if (dlopen(plugin_path(plugin).c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
        report += std::string("cannot load ") + dlerror() + "\n";
    for (const std::string &path : mapped_blas_libraries()) report += path + "\n";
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

const std::vector<std::string> kPlugins = {"smoothing", "qdr",      "matfile",    "gdal",
                                           "watershed", "rqsvote",  "shedvote",   "pcaprofile",
                                           "denoising"};

// True when every library of the report lies in the serial build's folder
// and the serial OpenBLAS is among them.  gdal also maps that folder's
// libblas.so.3 and liblapack.so.3, which armadillo (a dependency of
// libgdal) links by those names.
bool only_serial_build(const std::string &report) {
  const std::string folder = serial_openblas().substr(0, serial_openblas().find_last_of('/') + 1);
  bool openblas = false;
  size_t start = 0;
  for (size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = report.substr(start, end - start);
    if (line.rfind(folder, 0) != 0) return false;
    openblas = openblas || line == serial_openblas();
  }
  return openblas && start == report.size();
}

}  // namespace

TEST(BlasLinkage, ThisProgramMapsNoBlasOfItsOwn) {
  EXPECT_TRUE(mapped_blas_libraries().empty());
}

TEST(BlasLinkage, EachPluginMapsTheSerialOpenBlasOrNone) {
  for (const std::string &plugin : kPlugins) {
    const std::string mapped = mapped_after_loading({plugin});
    if (plugin == "gdal")
      EXPECT_TRUE(only_serial_build(mapped)) << mapped;
    else
      EXPECT_EQ(mapped, plugin == "pcaprofile" ? serial_openblas() + "\n" : "") << plugin;
  }
}

TEST(BlasLinkage, AllPluginsTogetherMapOnlyTheSerialOpenBlas) {
  const std::string mapped = mapped_after_loading(kPlugins);
  EXPECT_TRUE(only_serial_build(mapped)) << mapped;
}
