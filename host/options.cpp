/*
 * options.cpp - the option table reader and the locale-free number reading.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "field_text.h"

namespace quindor {

std::vector<std::string> parse_options(const std::vector<std::string> &args,
                                       const std::vector<Option> &table, const std::string &usage,
                                       bool leading_only) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &word = args[i];
    if (word == "--help" || word == "-h") throw HelpRequested(usage);
    if (word.size() < 2 || word[0] != '-') {
      if (leading_only) {
        positional.assign(args.begin() + std::ptrdiff_t(i), args.end());
        return positional;
      }
      positional.push_back(word);
      continue;
    }
    const Option *option = nullptr;
    for (const Option &o : table)
      if (o.name == word) option = &o;
    if (option == nullptr) throw UsageError("unknown option " + word + " (--help lists the options)");
    if (option->value_name.empty()) {
      option->apply("");
      continue;
    }
    if (i + 1 >= args.size())
      throw UsageError(word + " needs " + option->needs + ": " + word + " " + option->value_name);
    option->apply(args[++i]);
  }
  return positional;
}

std::vector<std::string> parse_arguments(const std::vector<std::string> &args,
                                         const std::vector<Option> &table, const std::string &usage,
                                         size_t least, size_t most) {
  std::vector<std::string> positional = parse_options(args, table, usage);
  if (positional.size() < least || positional.size() > most) throw UsageError(synopsis(usage));
  return positional;
}

std::optional<int64_t> read_integer(const std::string &text) {
  const char *begin = text.data(), *end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  int64_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (begin == end || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<double> read_decimal(const std::string &text) {
  const char *begin = text.data(), *end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  double value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
  if (begin == end || error != std::errc() || stop != end || !std::isfinite(value))
    return std::nullopt;
  return value;
}

int64_t leading_integer(const std::string &text) { return field_text::parse_int(text.c_str()); }

double leading_decimal(const std::string &text) { return field_text::parse_decimal(text.c_str()); }

int64_t integer_option(const std::string &option, const std::string &text, int64_t low,
                       int64_t high) {
  const std::optional<int64_t> value = read_integer(text);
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

std::string synopsis(const std::string &usage) {
  std::string lines;
  size_t start = 0;
  while (start < usage.size()) {
    const size_t end = std::min(usage.find('\n', start), usage.size());
    const std::string line = usage.substr(start, end - start);
    if (!(line.rfind("usage:", 0) == 0 || (!lines.empty() && line.rfind(" ", 0) == 0))) break;
    lines += (lines.empty() ? "" : "\n") + line;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> split_list(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (text.empty()) parts.clear();
  return parts;
}

}  // namespace quindor
