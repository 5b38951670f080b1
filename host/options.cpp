/*
 * options.cpp - the option table reader and the locale-free number reading.
 */
#include "host/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "field_text.h"

namespace quindor {

namespace {

// Turns command-line words into option actions, positional words and checked numbers, and lays out
// the help from the same option table. parse_arguments adds a count check to parse_options, and
// both answer mistakes with a UsageError, often ending in the synopsis. Each option's action runs
// as soon as its word is read, so actions may already have run when a later word is refused. Help
// is thrown as an exception carrying the finished text.
constexpr size_t kLineWidth = 79;

// "--out DIR" as the synopsis and the option list show it.
std::string option_words(const Option &o) {
  return o.value_name.empty() ? o.name : o.name + " " + o.value_name;
}

// `text` filled into lines of at most kLineWidth, every line after the
// first indented by `indent` spaces; words are never broken.
std::string filled(const std::vector<std::string> &words, size_t indent, size_t first_column) {
  std::string out;
  size_t column = first_column;
  for (const std::string &word : words) {
    // The 1 is the joining space: at column 70 a word of 8 ends at 79 and stays, one of 9 wraps. A
    // word already at the indent is not wrapped, so an overlong one sticks out instead of leaving
    // a blank line.
    if (column > indent && column + 1 + word.size() > kLineWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > first_column || (column > indent && !out.empty())) {
      out += " ";
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    // min turns npos into the text's end, which closes the last word; runs of spaces give no empty
    // words.
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

HelpRequested::HelpRequested(const CommandHelp &c, const std::vector<Option> &table)
    : std::runtime_error(usage_text(c, table)), usage(usage_text(c, table)), command(c) {
  // Copied by value, so clearing the action leaves the caller's table intact.
  for (Option o : table) {
    o.apply = nullptr;  // the actions belong to the parse that threw
    options.push_back(o);
  }
}

// A sub-command shows its operands before the options, the bare program after them. Options that
// may be left out stand in brackets, and repeated ones add "...".
std::string synopsis(const CommandHelp &command, const std::vector<Option> &table) {
  const std::string head = "usage: quindor" + (command.name.empty() ? "" : " " + command.name);
  std::vector<std::string> words;
  if (!command.name.empty()) {
    const std::vector<std::string> operands = words_of(command.operands);
    words.insert(words.end(), operands.begin(), operands.end());
  }
  for (const Option &o : table) {
    const std::string shown = option_words(o);
    if (o.occurs == Occurs::required) words.push_back(shown);
    else words.push_back("[" + shown + "]" + (o.occurs == Occurs::repeated ? "..." : ""));
  }
  if (command.name.empty()) {
    const std::vector<std::string> operands = words_of(command.operands);
    words.insert(words.end(), operands.begin(), operands.end());
  }
  return head + " " + filled(words, head.size() + 1, head.size());
}

std::string usage_text(const CommandHelp &command, const std::vector<Option> &table) {
  std::string text = synopsis(command, table) + "\n";
  if (!command.text.empty()) text += "\n" + command.text + (command.text.back() == '\n' ? "" : "\n");
  text += "\noptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Option &o : table)
    rows.push_back({(o.short_name.empty() ? "" : o.short_name + ", ") + option_words(o), o.help});
  rows.push_back({"-h, --help", "show this help"});
  size_t width = 0;
  for (const auto &row : rows) width = std::max(width, row.first.size());
  // The left column is capped at 28, so one long option cannot squeeze the help text; a longer
  // entry puts its help on the next line.
  width = std::min<size_t>(width, 28);
  for (const auto &[left, help] : rows) {
    std::string line = "  " + left;
    // width + 4 is two leading spaces, the column and a gap of two. With width 10, an entry of 6
    // gets 6 spaces, and its help starts at column 14.
    if (left.size() > width) line += "\n" + std::string(width + 4, ' ');
    else line += std::string(width - left.size() + 2, ' ');
    text += line + filled(words_of(help), width + 4, width + 4) + "\n";
  }
  return text;
}

std::vector<std::string> parse_options(const std::vector<std::string> &args,
                                       const std::vector<Option> &table,
                                       const CommandHelp &command, bool leading_only) {
  std::vector<std::string> positional;
  // Points into `table`, so the check for required options can compare addresses.
  std::vector<const Option *> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &word = args[i];
    if (word == "--help" || word == "-h") throw HelpRequested(command, table);
    // An empty word and a lone "-" count as positional; "-5" here is looked up as an option.
    if (word.size() < 2 || word[0] != '-') {
      if (leading_only) {
        positional.assign(args.begin() + std::ptrdiff_t(i), args.end());
        break;
      }
      positional.push_back(word);
      continue;
    }
    const Option *option = nullptr;
    for (const Option &o : table)
      if (o.name == word || (!o.short_name.empty() && o.short_name == word)) option = &o;
    if (option == nullptr) throw UsageError("unknown option " + word + " (--help lists the options)");
    given.push_back(option);
    if (option->value_name.empty()) {
      option->apply("");
      continue;
    }
    if (i + 1 >= args.size())
      throw UsageError(word + " needs " + option->needs + ": " + word + " " + option->value_name);
    // The next word is taken as the value whatever it looks like, so "--help" right after such an
    // option is its value and shows no help.
    option->apply(args[++i]);
  }
  // Also reached after the leading_only break, so required options must come before the first
  // positional word.
  for (const Option &o : table)
    if (o.occurs == Occurs::required && std::find(given.begin(), given.end(), &o) == given.end())
      throw UsageError(o.name + " is required\n" + synopsis(command, table));
  return positional;
}

std::vector<std::string> parse_arguments(const std::vector<std::string> &args,
                                         const std::vector<Option> &table,
                                         const CommandHelp &command, size_t least, size_t most) {
  std::vector<std::string> positional = parse_options(args, table, command);
  if (positional.size() > most) {
    // A word that cannot be a file, right after an option's value, is the
    // likeliest stray: "--train 5 %" meant "--train 5%".
    auto takes_value = [&](const std::string &word) {
      return std::any_of(table.begin(), table.end(), [&](const Option &o) {
        return !o.value_name.empty() && (o.name == word || o.short_name == word);
      });
    };
    // Starts at 2 because a stray needs an option and its value before it: in "--train 5 %", word
    // 2 is "%" and word 0 is "--train".
    for (size_t i = 2; i < args.size(); ++i) {
      const std::string &word = args[i];
      if (word.empty() || std::isalnum(static_cast<unsigned char>(word[0])) ||
          std::strchr("/._-~", word[0]) != nullptr || !takes_value(args[i - 2]))
        continue;
      const std::string given = args[i - 2] + " " + args[i - 1];
      throw UsageError("unexpected \"" + word + "\" after " + given + " (without the space: " +
                       given + word + ")\n" + synopsis(command, table));
    }
    std::string extra;
    // With most = 1 and positional words a b c, the message names "b", "c".
    for (size_t i = most; i < positional.size(); ++i)
      extra += (extra.empty() ? "\"" : ", \"") + positional[i] + "\"";
    throw UsageError("unexpected " + extra + ": " +
                     (command.name.empty() ? "quindor" : command.name) + " takes " +
                     (command.operands.empty() ? "no arguments" : command.operands) + "\n" +
                     synopsis(command, table));
  }
  if (positional.size() < least) throw UsageError(synopsis(command, table));
  return positional;
}

std::optional<int64_t> read_integer(const std::string &text) {
  const char *begin = text.data(), *end = text.data() + text.size();
  // from_chars takes a leading minus but no plus, so the plus is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  int64_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // stop != end refuses "12x", and the error code refuses digits too large for 64 bits.
  if (begin == end || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<double> read_decimal(const std::string &text) {
  const char *begin = text.data(), *end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  double value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
  // from_chars also reads "inf" and "nan", hence the finite test.
  if (begin == end || error != std::errc() || stop != end || !std::isfinite(value))
    return std::nullopt;
  return value;
}

int64_t leading_integer(const std::string &text) { return field_text::parse_int(text.c_str()); }

double leading_decimal(const std::string &text) { return field_text::parse_decimal(text.c_str()); }

int64_t integer_option(const std::string &option, const std::string &text, int64_t low,
                       int64_t high) {
  const std::optional<int64_t> value = read_integer(text);
  // The empty result is tested first, since it must not be dereferenced; both bounds are
  // themselves accepted.
  if (!value || *value < low || *value > high)
    throw UsageError(option + " takes a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\"");
  return *value;
}

double positive_option(const std::string &option, const std::string &text) {
  const std::optional<double> value = read_decimal(text);
  if (!value || !(*value > 0))
    throw UsageError(option + " takes a positive number, not \"" + text + "\"");
  return *value;
}

std::vector<std::string> split_list(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final piece:
  // "a,,b" gives "a", "" and "b".
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  // The loop makes one empty piece of an empty text; clearing it gives an empty list instead.
  if (text.empty()) parts.clear();
  return parts;
}

}  // namespace quindor
