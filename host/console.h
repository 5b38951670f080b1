/*
 * console.h - how much the quindor program says.  Its own progress lines
 * and the plug-ins' console lines go to standard output, warnings and
 * errors to standard error.  The plug-ins' lines (a fixed Spanish banner
 * for every run, progress of their own) say nothing a user of the program
 * needs, so the program captures them and shows them only when asked
 * (--verbose); --quiet leaves standard error alone.
 */
#ifndef QUINDOR_HOST_CONSOLE_H
#define QUINDOR_HOST_CONSOLE_H

namespace quindor {

enum class Verbosity {
  quiet,    // warnings and errors only
  normal,   // the program's own lines too
  verbose,  // and every line the plug-ins write
};

// Process-wide.  The default is `verbose`: a caller of the host library
// (the Python module, which passes the lines on itself) sees everything.
void set_verbosity(Verbosity level);
Verbosity verbosity();

// Below `quiet`: standard output goes nowhere from now on (descriptor 1
// onto /dev/null), the program's lines and the plug-ins' alike.
void silence_standard_output();

// Held around a plug-in call.  Below `verbose`, standard output (the
// descriptor, since plug-ins write with printf and puts) goes to a
// temporary file while any such call runs; when the last one ends it is put
// back and the lines are dropped, unless show() was called: a plug-in that
// fails says why in those lines.  Standard error is never captured, so a
// plug-in's error lines stay visible even when it ends the process.
class PluginConsole {
 public:
  PluginConsole();
  ~PluginConsole();
  PluginConsole(const PluginConsole &) = delete;
  PluginConsole &operator=(const PluginConsole &) = delete;
  // The call failed: what was captured is shown when the capture ends.
  void show();

 private:
  bool joined_ = false;
};

}  // namespace quindor

#endif
