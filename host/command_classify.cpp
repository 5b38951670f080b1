/*
 * command_classify.cpp - `quindor classify CUBE GT [options]`: the options
 * read once, then the workflow run in this process, or, with --dask, the
 * same words handed to the quindor.dask Python module, which runs the same
 * stage plan on a Dask cluster.
 */
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "interrupt.h"
#include "workflow/classify.h"

namespace quindor {

namespace {

bool is_folder(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder holding the quindor Python package: beside the program in the
// build tree, or the installed dist-packages folder under the prefix.
std::string python_package_parent() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  self[length] = '\0';
  std::string prefix(self);
  prefix = prefix.substr(0, prefix.find_last_of('/')) + "/..";
  if (is_folder(prefix + "/python/quindor")) return prefix + "/python";
  for (const char *lib : {"/lib/", "/" QUINDOR_LIBDIR "/"}) {
    glob_t found = {};
    const std::string pattern = prefix + lib + "python3*/dist-packages";
    std::string folder;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0)
      for (size_t i = 0; i < found.gl_pathc && folder.empty(); ++i)
        if (is_folder(std::string(found.gl_pathv[i]) + "/quindor")) folder = found.gl_pathv[i];
    globfree(&found);
    if (!folder.empty()) return folder;
  }
  return "";
}

}  // namespace

// `quindor classify ... --dask WHERE` (and predict, its words led by
// "predict"): the same words to quindor.dask's command, in the Python
// interpreter, with the program's plug-ins.
int run_on_dask(const PluginRegistry &registry, const Arguments &args) {
  const std::string parent = python_package_parent();
  if (parent.empty())
    throw std::runtime_error("--dask needs the quindor Python module, which is not installed "
                             "beside this program");
  const char *old_path = std::getenv("PYTHONPATH");
  const std::string path = parent + (old_path && *old_path ? ":" + std::string(old_path) : "");
  setenv("PYTHONPATH", path.c_str(), 1);
  setenv("QUINDOR_PLUGIN_PATH", registry.directory().c_str(), 1);
  const char *chosen = std::getenv("QUINDOR_PYTHON");
  const std::string python = chosen && *chosen ? chosen
                             : access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3"
                                                                     : "python3";
  std::vector<std::string> words = {python, "-m", "quindor.dask"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  std::fflush(nullptr);
  restore_signals_for_exec();  // the Python run handles them itself
  execvp(argv[0], argv.data());
  throw std::runtime_error("cannot start " + python + ": " + std::strerror(errno));
}

int command_classify(const PluginRegistry &registry, const Arguments &args) {
  const ClassifyOptions options = parse_classify_options(args);
  if (!options.dask.empty()) return run_on_dask(registry, args);
  run_classification(registry, options);
  return 0;
}

}  // namespace quindor
