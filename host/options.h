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

// Thrown by parse_options for --help or -h; main prints the usage on
// standard output and exits 0.  what() is the usage too, for callers that
// only know std::exception.
struct HelpRequested : std::runtime_error {
  explicit HelpRequested(const std::string &text) : std::runtime_error(text), usage(text) {}
  std::string usage;
};

struct Option {
  std::string name;        // "--out"
  std::string value_name;  // "DIR"; empty for a flag without a value
  std::function<void(const std::string &value)> apply;  // value empty for a flag
  std::string needs = "a value";  // what a missing value is said to be: "a folder"
};

// Applies the options in order and returns the other words (positional
// arguments, in order).  Throws HelpRequested, or UsageError naming an
// unknown option or an option whose value is missing.  With
// `leading_only`, reading stops at the first positional word, which is
// returned with every word after it.
std::vector<std::string> parse_options(const std::vector<std::string> &args,
                                       const std::vector<Option> &table, const std::string &usage,
                                       bool leading_only = false);

// parse_options, then from `least` to `most` positional words, or a
// UsageError with the synopsis of `usage`.
std::vector<std::string> parse_arguments(const std::vector<std::string> &args,
                                         const std::vector<Option> &table, const std::string &usage,
                                         size_t least, size_t most);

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

// The "usage:" lines of a command's help (and their indented
// continuations), without the explanation that follows: what a wrong
// number of arguments is answered with.
std::string synopsis(const std::string &usage);

// "a,b,c" into its pieces; a trailing comma gives an empty last piece.
std::vector<std::string> split_list(const std::string &text, char separator = ',');

}  // namespace quindor

#endif
