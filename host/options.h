/*
 * options.h - the command line read the same way by every command: a table
 * of the command's options, --help / -h anywhere, unknown options named as
 * such, and every number read locale-independently (std::from_chars), so a
 * desktop locale with a decimal comma reads "2.5" as 2.5.
 */
#ifndef QUINDOR_HOST_OPTIONS_H
#define QUINDOR_HOST_OPTIONS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quindor {

// A command line or setting that cannot run: one line naming the option and
// what it takes; the program exits 2 and nothing was done.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How often an option may be given: at most once, exactly once, or any
// number of times (each value kept, in order).
enum class Occurs { optional, required, repeated };

// One row of a command's option table.  The table is the one description
// of the option: the parser reads it, and so do --help, the manual page
// and the shell completion (all generated from it).
struct Option {
  std::string name;        // "--out"
  std::string value_name;  // "DIR"; empty for a flag without a value
  std::function<void(const std::string &value)> apply;  // value empty for a flag
  std::string help = "";   // what it does, a sentence or two
  std::string short_name = "";  // "-q"; empty: none
  Occurs occurs = Occurs::optional;
  std::string needs = "a value";  // what a missing value is said to be: "a folder"
};

// A command as its help shows it: "quindor NAME [options] OPERANDS" and
// what it does.  The program itself has no name.
struct CommandHelp {
  std::string name;      // "convert"
  std::string operands;  // "IN OUT"
  std::string summary;   // one line, for the list of commands
  std::string text;      // what it does; paragraphs separated by empty lines
};

// Thrown by parse_options for --help or -h; main prints the usage on
// standard output and exits 0.  what() is the usage too, for callers that
// only know std::exception.  It carries the command and its table (the
// actions left out), which is how the manual page and the completion are
// generated from the tables the parser reads.
struct HelpRequested : std::runtime_error {
  HelpRequested(const CommandHelp &command, const std::vector<Option> &table);
  std::string usage;
  CommandHelp command;
  std::vector<Option> options;
};

// The "usage:" line of a command (wrapped, continuations indented) and
// its whole help: that line, the text and the options with their help.
std::string synopsis(const CommandHelp &command, const std::vector<Option> &table);
std::string usage_text(const CommandHelp &command, const std::vector<Option> &table);

// Applies the options in order and returns the other words (positional
// arguments, in order).  Throws HelpRequested, or UsageError naming an
// unknown option, an option whose value is missing or a required one left
// out.  With `leading_only`, reading stops at the first
// positional word, which is returned with every word after it.
std::vector<std::string> parse_options(const std::vector<std::string> &args,
                                       const std::vector<Option> &table,
                                       const CommandHelp &command, bool leading_only = false);

// parse_options, then from `least` to `most` positional words, or a
// UsageError with the synopsis; a word too many is named, and the option
// value it follows ("--train 5 %").
std::vector<std::string> parse_arguments(const std::vector<std::string> &args,
                                         const std::vector<Option> &table,
                                         const CommandHelp &command, size_t least, size_t most);

// The whole text as one number, or nothing: no blanks, no trailing
// characters, finite.  Decimal point '.', whatever the locale.
std::optional<int64_t> read_integer(const std::string &text);
std::optional<double> read_decimal(const std::string &text);

// The number a plug-in makes of its parameter text: the plug-ins' own
// reader (field_text.h), atoi / atof without the locale.
int64_t leading_integer(const std::string &text);
double leading_decimal(const std::string &text);

// Option values that must be numbers: one line naming the option and what
// it takes, as a UsageError, otherwise.
int64_t integer_option(const std::string &option, const std::string &text, int64_t low,
                       int64_t high);
double positive_option(const std::string &option, const std::string &text);

// "a,b,c" into its pieces; a trailing comma gives an empty last piece.
std::vector<std::string> split_list(const std::string &text, char separator = ',');

}  // namespace quindor

#endif
