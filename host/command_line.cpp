/*
 * command_line.cpp - the program's options (plug-in folders, threads, how
 * much it says), the dispatch to a command and the exit status: 0 success,
 * 1 a run that failed, 2 a usage error (nothing was done).
 */
#include "command_line.h"

#include <omp.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "console.h"

namespace quindor {

namespace {

// The initial values are what holds when an option is not given; the actions in program_options
// overwrite them while the command line is parsed.
struct ProgramSettings {
  std::string plugin_dir;
  bool default_plugins = true;
  bool version = false;
  Verbosity verbosity = Verbosity::normal;
};

// Each action but that of --threads writes through a reference to s, so the settings must outlive
// the returned table. The action of --threads keeps nothing in s: it changes the process itself,
// as soon as the option is read.
std::vector<Option> program_options(ProgramSettings &s) {
  return {
      {"--plugins", "DIR[:DIR...]", [&s](const std::string &v) { s.plugin_dir = v; },
       "load the plug-ins from these folders (else from $QUINDOR_PLUGIN_PATH), then from the "
       "built-in folder",
       "", Occurs::optional, "a folder or a list of folders"},
      {"--no-default-plugins", "", [&s](const std::string &) { s.default_plugins = false; },
       "leave out the built-in plug-in folder"},
      {"--threads", "N",
       [](const std::string &v) {
         const std::optional<int64_t> threads = read_integer(v);
         // The upper bound keeps the cast to int below exact: 3000000000 fits an int64_t but not
         // an int, so it is refused just as 0 is.
         if (!threads || *threads < 1 || *threads > INT_MAX)
           throw UsageError("--threads needs a whole number of at least 1, not '" + v + "'");
         omp_set_num_threads(int(*threads));
         // For `classify --dask local:N`, whose Python workers share them.
         setenv("QUINDOR_THREADS", std::to_string(*threads).c_str(), 1);
       },
       "run the plug-ins and the workflow on N threads (default: every core, or "
       "OMP_NUM_THREADS); results do not depend on it",
       "", Occurs::optional, "a whole number of at least 1"},
      {"--quiet", "", [&s](const std::string &) { s.verbosity = Verbosity::quiet; },
       "print only warnings and errors (info and plugins still print their answer)", "-q"},
      {"--verbose", "", [&s](const std::string &) { s.verbosity = Verbosity::verbose; },
       "also print what the plug-ins write (their banners and progress lines)"},
      {"--version", "", [&s](const std::string &) { s.version = true; },
       "print the program's version and exit"},
  };
}

// The text is written by hand, not built from command_list(), so a command added there needs its
// line here too. The empty name marks the program's own entry among those of the commands.
CommandHelp program_help() {
  constexpr const char kText[] =
      "Loads the analysis plug-ins the way the Quindor application does and runs them,\n"
      "alone or chained into a classification workflow, on image files.\n"
      "\n"
      "commands (quindor COMMAND --help shows one):\n"
      "  plugins [NAME]        list the plug-ins, or show one with its help text\n"
      "  run PLUGIN ...        run one processing plug-in on files\n"
      "  info FILE             format, size, layout, range and classes of an image file;\n"
      "                        for a MAT file also its variables\n"
      "  convert IN OUT        an image into another format, by OUT's extension\n"
      "  classify CUBE GT ...  spectral-spatial classification of a scene\n"
      "  predict CUBE --model MODEL ...\n"
      "                        a model saved by classify --save-model applied to a scene\n"
      "  demo                  make the synthetic scene and classify it\n"
      "\n"
      "Wherever an image or a map is read, FILE:VARIABLE names one variable of a\n"
      "MAT file (scene.mat:scene_gt); wherever one is written as MAT, OUT.mat:NAME\n"
      "names its variable.\n"
      "\n"
      "Plug-ins are loaded from the folders of --plugins, else of $QUINDOR_PLUGIN_PATH\n"
      "(':'-separated lists), then from the built-in folder (../plugins beside this\n"
      "program, or the installed one) unless --no-default-plugins; a name found twice\n"
      "is taken from the first folder.  Writing plug-ins: quindor-plugins(7).\n"
      "\n"
      "Exit status: 0 done, 1 the run failed, 2 a usage error (nothing was done).";
  return {"", "COMMAND [ARGS]", "", kText};
}

}  // namespace

const std::vector<CommandEntry> &command_list() {
  // Built on the first call and kept until the program ends, so pointers to its entries stay
  // valid, as run_command_line needs.
  static const std::vector<CommandEntry> list = {
      {"plugins", command_plugins, false}, {"run", command_run, true},
      {"info", command_info, false},       {"convert", command_convert, true},
      {"classify", command_classify, true}, {"predict", command_predict, true},
      {"demo", command_demo, true},
  };
  return list;
}

// Turns every outcome derived from std::exception into an exit status. Handlers are tried in
// order, so the general one stands last; placed earlier, it would also take the usage errors
// derived from it and return 1 instead of 2.
int run_command_line(const Arguments &argv) {
  try {
    ProgramSettings settings;
    const std::vector<Option> options = program_options(settings);
    const Arguments words = parse_options(argv, options, program_help(), true);
    // Tested before the check for a missing command, so --version alone succeeds instead of ending
    // as a usage error.
    if (settings.version) {
      std::printf("quindor %s\n", QUINDOR_VERSION);
      return 0;
    }
    // Without a command the usage goes to stderr with status 2, whereas help that was asked for
    // goes to stdout with status 0.
    if (words.empty()) {
      std::fputs(usage_text(program_help(), options).c_str(), stderr);
      return 2;
    }
    const CommandEntry *command = nullptr;
    for (const CommandEntry &c : command_list())
      if (words[0] == c.name) command = &c;
    // A misspelt command stops here, before any plug-in folder is searched.
    if (command == nullptr)
      throw UsageError("unknown command " + words[0] + " (--help lists the commands)");
    set_verbosity(settings.verbosity);
    // Done before the registry is built and the command runs, so that what they print is already
    // covered. Commands whose output is the answer itself, such as info, keep their standard
    // output even under --quiet.
    if (settings.verbosity == Verbosity::quiet && command->reports_progress)
      silence_standard_output();
    // words is not empty here, so begin() + 1 is valid: "info a.mat" hands the command just
    // "a.mat".
    const Arguments args(words.begin() + 1, words.end());
    const PluginRegistry registry(
        plugin_search_path(settings.plugin_dir, settings.default_plugins));
    // Written to stderr, so these do not mix with an answer on standard output.
    for (const std::string &warning : registry.warnings())
      std::fprintf(stderr, "quindor: warning: %s\n", warning.c_str());
    const int status = command->run(registry, args);
    std::fflush(stdout);
    return status;
  } catch (const HelpRequested &help) {
    std::fputs(help.usage.c_str(), stdout);
    // Ends the help with a newline if it lacks one, without doubling one already there.
    if (help.usage.empty() || help.usage.back() != '\n') std::fputc('\n', stdout);
    return 0;
  } catch (const UsageError &e) {
    // The format below adds the newline, so those at the end of the message are dropped first;
    // otherwise blank lines would follow it.
    std::string text = e.what();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stderr, "quindor: %s\n", text.c_str());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quindor: %s\n", e.what());
    return 1;
  }
}

// Collects the tables by asking for --help and catching the HelpRequested that the parser throws,
// which carries both the help and the options. The program's own entry comes first, then one for
// each command.
std::vector<CommandDoc> command_docs() {
  std::vector<CommandDoc> docs;
  auto take = [&docs](const HelpRequested &help) {
    docs.push_back({help.command, help.options});
  };
  try {
    ProgramSettings settings;
    parse_options({"--help"}, program_options(settings), program_help(), true);
  } catch (const HelpRequested &help) {
    take(help);
  }
  // Every command reads its options before anything else, so --help gives
  // its table back without a plug-in being needed.
  const PluginRegistry none("");
  for (const CommandEntry &c : command_list()) {
    try {
      c.run(none, {"--help"});
    } catch (const HelpRequested &help) {
      take(help);
    }
    // A command that returns normally adds no entry, so the last one is still its predecessor's:
    // if run gave no help, the name found here would be "plugins". The mismatch stops the
    // generation instead of leaving a gap in the documentation.
    if (docs.back().command.name != c.name)
      throw std::logic_error(std::string("quindor ") + c.name + " --help gave no help");
  }
  return docs;
}

}  // namespace quindor
