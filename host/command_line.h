/*
 * command_line.h - the quindor program as a function: its own options, the
 * list of its commands, and every command's help and option table for the
 * manual page and the shell completion, which are generated from the very
 * tables the parsers read.
 */
#ifndef QUINDOR_HOST_COMMAND_LINE_H
#define QUINDOR_HOST_COMMAND_LINE_H

#include <string>
#include <vector>

#include "host/commands.h"
#include "host/options.h"

namespace quindor {

using CommandFunction = int (*)(const PluginRegistry &, const Arguments &);

struct CommandEntry {
  const char *name;
  CommandFunction run;
  // Its output is progress on work it does (dropped by --quiet), not the
  // answer asked for (info, plugins).
  bool reports_progress;
};
// In the order the help lists them.
const std::vector<CommandEntry> &command_list();

// The whole program on the words after its name: the exit status, every
// message printed.
int run_command_line(const Arguments &args);

// The program's help and options first, then each command's, in the order
// of command_list().
struct CommandDoc {
  CommandHelp command;
  std::vector<Option> options;  // without their actions
};
std::vector<CommandDoc> command_docs();

}  // namespace quindor

#endif
