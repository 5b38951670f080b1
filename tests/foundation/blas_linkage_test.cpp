// Which BLAS a plug-in brings into its host.  Each plug-in is loaded the way
// the host loads it, in a child process of its own that starts with no BLAS
// mapped, and the child reports every BLAS or LAPACK library in its
// /proc/self/maps: pcaprofile must map the serial OpenBLAS and nothing else
// (whatever the machine's alternatives select), every other plug-in none.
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

const std::vector<std::string> kPlugins = {"smoothing", "qdr",      "matfile",    "watershed",
                                           "rqsvote",   "shedvote", "pcaprofile", "denoising"};

}  // namespace

TEST(BlasLinkage, ThisProgramMapsNoBlasOfItsOwn) {
  EXPECT_TRUE(mapped_blas_libraries().empty());
}

TEST(BlasLinkage, EachPluginMapsTheSerialOpenBlasOrNone) {
  for (const std::string &plugin : kPlugins) {
    const std::string expected = plugin == "pcaprofile" ? serial_openblas() + "\n" : "";
    EXPECT_EQ(mapped_after_loading({plugin}), expected) << plugin;
  }
}

TEST(BlasLinkage, AllPluginsTogetherMapOnlyTheSerialOpenBlas) {
  EXPECT_EQ(mapped_after_loading(kPlugins), serial_openblas() + "\n");
}
