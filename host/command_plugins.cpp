/*
 * command_plugins.cpp - `quindor plugins [NAME]`: what every plug-in says
 * about itself, and with NAME its help text.
 */
#include <cstdio>

#include "host/commands.h"
#include "host/options.h"
#include "host/segmentation_forms.h"

namespace quindor {

namespace {

// Serves both the list and the single view; only the latter asks for the help text. Parameters are
// numbered from 0 in field order, so parameter 0 is the one that the first -p of quindor run sets.
void describe(const ProcessingPlugin &p, bool with_help) {
  std::printf("%s: %s %s by %s (scope %u)\n", p.id.c_str(), p.name().c_str(), p.version().c_str(),
              p.author().c_str(), p.ambito());
  const std::vector<ParameterInfo> params = p.parameters();
  if (params.empty()) std::printf("  no parameters\n");
  for (size_t i = 0; i < params.size(); ++i)
    std::printf("  parameter %zu: width %u, default \"%s\"\n", i, params[i].width,
                params[i].default_text.c_str());
  // An empty text means there is nothing to say about the segmentation, and the line is left out.
  const std::string segmentation = segmentation_expectation(p.id);
  if (!segmentation.empty()) std::printf("  %s\n", segmentation.c_str());
  // No newline is added after the description; the one that begins the caller's scope note
  // separates the two.
  if (with_help) std::printf("\n%s", p.description().c_str());
}

// What a plug-in's ambito means here, said wherever it is shown.
constexpr const char kScopeNote[] =
    "The scope (ambito) is shown as each plug-in gives it; this host does nothing else\n"
    "with it: any processing plug-in runs on any image.";

}  // namespace

// Without a name, lists the processing plug-ins and then the format plug-ins. With one, processing
// plug-ins are looked up first, so an id that both kinds share shows the processing plug-in.
int command_plugins(const PluginRegistry &registry, const Arguments &words) {
  const CommandHelp help = {
      "plugins", "[NAME]", "list the plug-ins, or show one with its help text",
      "Lists the plug-ins with their parameter fields; with NAME, one plug-in and its help\n"
      "text."};
  const std::vector<std::string> args = parse_arguments(words, {}, help, 0, 1);
  if (args.size() == 1) {
    if (const ProcessingPlugin *p = registry.find_processing(args[0])) {
      describe(*p, true);
      std::printf("\n%s\n", kScopeNote);
      return 0;
    }
    if (const FormatPlugin *f = registry.find_format(args[0])) {
      std::printf("%s: format plug-in %s (is_valid_%s_file, load_%s_data, save_%s_data)\n",
                  f->id.c_str(), f->path.c_str(), f->id.c_str(), f->id.c_str(), f->id.c_str());
      return 0;
    }
    // An unknown name is a failed run (status 1), not a usage error, because it depends on which
    // plug-ins were loaded.
    throw std::runtime_error("no plug-in \"" + args[0] + "\" in " + registry.directory());
  }
  for (const ProcessingPlugin &p : registry.processing()) describe(p, false);
  for (const FormatPlugin &f : registry.formats())
    std::printf("%s: format plug-in (is_valid_%s_file, load_%s_data, save_%s_data)\n",
                f.id.c_str(), f.id.c_str(), f.id.c_str(), f.id.c_str());
  // Printed once after the whole list, and even when no plug-in was found.
  std::printf("%s\n", kScopeNote);
  return 0;
}

}  // namespace quindor
