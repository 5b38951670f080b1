/*
 * commands.h - the sub-commands of the quindor command line.  Each takes the
 * words after its name and the plug-in registry, and returns the exit code;
 * errors are thrown as std::runtime_error (exit 1) or UsageError (options.h,
 * exit 2).
 */
#ifndef QUINDOR_HOST_COMMANDS_H
#define QUINDOR_HOST_COMMANDS_H

#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"
#include "plugin_registry.h"

namespace quindor {

using Arguments = std::vector<std::string>;

int command_plugins(const PluginRegistry &registry, const Arguments &args);
int command_run(const PluginRegistry &registry, const Arguments &args);
int command_demo(const PluginRegistry &registry, const Arguments &args);
int command_classify(const PluginRegistry &registry, const Arguments &args);
int command_predict(const PluginRegistry &registry, const Arguments &args);
// The words to `python3 -m quindor.dask` (which runs the chain on a Dask
// cluster); returns only when the interpreter cannot be started.
int run_on_dask(const PluginRegistry &registry, const Arguments &args);
int command_info(const PluginRegistry &registry, const Arguments &args);
int command_convert(const PluginRegistry &registry, const Arguments &args);

}  // namespace quindor

#endif
