/*
 * main.cpp - the quindor command line: loads the plug-ins the way the
 * application does and runs one sub-command.
 */
#include <omp.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "commands.h"

namespace {

constexpr const char kHelp[] =
    "usage: quindor [--plugins DIR] [--threads N] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  plugins [NAME]        list the plug-ins, or show one with its help text\n"
    "  run PLUGIN ...        run one processing plug-in on files (quindor run --help)\n"
    "  info FILE             format, size, layout, range and classes of an image file;\n"
    "                        for a MAT file also its variables\n"
    "  convert IN OUT [--int [--round]]  an image into another format (by OUT's\n"
    "                        extension: .qdr, .mat); --int stores a MAT cube as\n"
    "                        integers, --round rounds fractions first\n"
    "  classify CUBE GT ...  spectral-spatial classification of a scene (quindor classify)\n"
    "  demo [--out DIR]      make the synthetic scene and classify it\n"
    "\n"
    "Wherever an image or a map is read, FILE:VARIABLE names one variable of a\n"
    "MAT file (scene.mat:scene_gt).\n"
    "\n"
    "Plug-ins are loaded from --plugins DIR, $QUINDOR_PLUGIN_PATH, or ../plugins\n"
    "beside this program.\n"
    "\n"
    "--threads N runs the plug-ins and the workflow on N threads (default: every\n"
    "core, or OMP_NUM_THREADS when it is set); results do not depend on it.\n";

using Command = int (*)(const quindor::PluginRegistry &, const quindor::Arguments &);

}  // namespace

int main(int argc, char **argv) {
  const std::map<std::string, Command> commands = {
      {"plugins", quindor::command_plugins},
      {"run", quindor::command_run},
      {"demo", quindor::command_demo},
      {"classify", quindor::command_classify},
      {"info", quindor::command_info},
      {"convert", quindor::command_convert},
  };
  std::string plugin_dir;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--plugins") == 0 && i + 1 < argc) {
      plugin_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      const char *text = i + 1 < argc ? argv[++i] : "";
      int threads = 0;
      const char *end = text + std::strlen(text);
      const std::from_chars_result read = std::from_chars(text, end, threads);
      if (read.ec != std::errc() || read.ptr != end || threads < 1) {
        std::fprintf(stderr, "quindor: --threads needs a whole number of at least 1, not '%s'\n",
                     text);
        return 2;
      }
      omp_set_num_threads(threads);
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "quindor: unknown option %s\n%s", argv[i], kHelp);
      return 2;
    }
  }
  if (i >= argc) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  const auto command = commands.find(argv[i]);
  if (command == commands.end()) {
    std::fprintf(stderr, "quindor: unknown command %s\n%s", argv[i], kHelp);
    return 2;
  }
  const quindor::Arguments args(argv + i + 1, argv + argc);
  try {
    if (plugin_dir.empty()) plugin_dir = quindor::default_plugin_directory();
    const quindor::PluginRegistry registry(plugin_dir);
    for (const std::string &warning : registry.warnings())
      std::fprintf(stderr, "quindor: warning: %s\n", warning.c_str());
    const int status = command->second(registry, args);
    std::fflush(stdout);
    return status;
  } catch (const quindor::UsageError &e) {
    std::fprintf(stderr, "quindor: %s\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quindor: %s\n", e.what());
    return 1;
  }
}
