/*
 * main.cpp - the quindor command line: loads the plug-ins the way the
 * application does and runs one sub-command.  Exit codes: 0 success, 1 a
 * run that failed, 2 a usage error (nothing was done).
 */
#include <omp.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "commands.h"
#include "interrupt.h"
#include "options.h"

namespace {

constexpr const char kHelp[] =
    "usage: quindor [--plugins DIR[:DIR...]] [--no-default-plugins] [--threads N]\n"
    "               COMMAND [ARGS]\n"
    "\n"
    "commands (quindor COMMAND --help shows one):\n"
    "  plugins [NAME]        list the plug-ins, or show one with its help text\n"
    "  run PLUGIN ...        run one processing plug-in on files\n"
    "  info FILE             format, size, layout, range and classes of an image file;\n"
    "                        for a MAT file also its variables\n"
    "  convert IN OUT [--int [--round]]  an image into another format (by OUT's\n"
    "                        extension: .qdr, .mat, .tif, .img, .hdr); --int stores\n"
    "                        a MAT cube as integers, --round rounds fractions first\n"
    "  classify CUBE GT ...  spectral-spatial classification of a scene\n"
    "  demo [--out DIR]      make the synthetic scene and classify it\n"
    "\n"
    "Wherever an image or a map is read, FILE:VARIABLE names one variable of a\n"
    "MAT file (scene.mat:scene_gt).\n"
    "\n"
    "Plug-ins are loaded from the folders of --plugins, else of $QUINDOR_PLUGIN_PATH\n"
    "(':'-separated lists), then from the built-in folder (../plugins beside this\n"
    "program, or the installed one) unless --no-default-plugins; a name found twice\n"
    "is taken from the first folder.  Writing plug-ins: quindor-plugins(7).\n"
    "\n"
    "--threads N runs the plug-ins and the workflow on N threads (default: every\n"
    "core, or OMP_NUM_THREADS when it is set); results do not depend on it.\n"
    "\n"
    "Exit status: 0 done, 1 the run failed, 2 a usage error (nothing was done).\n";

using Command = int (*)(const quindor::PluginRegistry &, const quindor::Arguments &);

}  // namespace

int main(int argc, char **argv) {
  quindor::watch_interruptions();  // before any thread starts, so that all of them block the signals
  const std::map<std::string, Command> commands = {
      {"plugins", quindor::command_plugins},
      {"run", quindor::command_run},
      {"demo", quindor::command_demo},
      {"classify", quindor::command_classify},
      {"info", quindor::command_info},
      {"convert", quindor::command_convert},
  };
  try {
    std::string plugin_dir;
    bool default_plugins = true;
    const std::vector<quindor::Option> options = {
        {"--plugins", "DIR[:DIR...]", [&](const std::string &v) { plugin_dir = v; },
         "a folder or a list of folders"},
        {"--no-default-plugins", "", [&](const std::string &) { default_plugins = false; }},
        {"--threads", "N",
         [](const std::string &v) {
           const std::optional<int64_t> threads = quindor::read_integer(v);
           if (!threads || *threads < 1 || *threads > INT_MAX)
             throw quindor::UsageError("--threads needs a whole number of at least 1, not '" + v +
                                       "'");
           omp_set_num_threads(int(*threads));
           // For `classify --dask local:N`, whose Python workers share them.
           setenv("QUINDOR_THREADS", std::to_string(*threads).c_str(), 1);
         },
         "a whole number of at least 1"},
    };
    const quindor::Arguments words =
        quindor::parse_options(quindor::Arguments(argv + 1, argv + argc), options, kHelp, true);
    if (words.empty()) {
      std::fputs(kHelp, stderr);
      return 2;
    }
    const auto command = commands.find(words[0]);
    if (command == commands.end())
      throw quindor::UsageError("unknown command " + words[0] + " (--help lists the commands)");
    const quindor::Arguments args(words.begin() + 1, words.end());
    const quindor::PluginRegistry registry(quindor::plugin_search_path(plugin_dir, default_plugins));
    for (const std::string &warning : registry.warnings())
      std::fprintf(stderr, "quindor: warning: %s\n", warning.c_str());
    const int status = command->second(registry, args);
    std::fflush(stdout);
    return status;
  } catch (const quindor::HelpRequested &help) {
    std::fputs(help.usage.c_str(), stdout);
    if (help.usage.empty() || help.usage.back() != '\n') std::fputc('\n', stdout);
    return 0;
  } catch (const quindor::UsageError &e) {
    std::string text = e.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "quindor: %s\n", text.c_str());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quindor: %s\n", e.what());
    return 1;
  }
}
