/*
 * class_names.cpp - reading a names file line by line (every refusal names
 * its line, so a long list is mended quickly) and the names' forms for the
 * console, the tables and the legends.
 */
#include "class_names.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "options.h"

namespace quindor {

namespace {

// Only spaces and tabs count as blanks. The early return matters because substr would throw if
// given npos as its start.
std::string trimmed(const std::string &s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

ClassNames parse_class_names(const std::string &text, const std::string &source) {
  ClassNames names;
  std::istringstream lines(text);
  std::string line;
  // Skipped lines are counted too, so the number in a message matches what an editor shows.
  for (size_t number = 1; std::getline(lines, line); ++number) {
    // getline leaves the '\r' of a CRLF ending, and trimmed() keeps it: a blank line would not be
    // skipped and a name would be refused for a control character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The byte-order mark spreadsheets put before a UTF-8 file's first line.
    if (number == 1 && line.rfind("\xef\xbb\xbf", 0) == 0) line.erase(0, 3);
    const std::string where = source + " line " + std::to_string(number) + ": ";
    if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
    const size_t comma = line.find(',');
    if (comma == std::string::npos)
      throw UsageError(where + "\"" + line + "\" is not label,name");
    const std::string label_text = trimmed(line.substr(0, comma));
    const std::string name = trimmed(line.substr(comma + 1));
    uint32_t label = 0;
    const char *end = label_text.data() + label_text.size();
    // from_chars takes no sign or leading blank and reports overflow, so "-3" and 4294967296 are
    // refused. The test against end refuses "3x", where reading stops early.
    const auto read = std::from_chars(label_text.data(), end, label);
    if (label_text.empty() || read.ec != std::errc() || read.ptr != end || label == 0)
      throw UsageError(where + "the label \"" + label_text +
                       "\" is not a whole number from 1 to 4294967295");
    if (name.empty()) throw UsageError(where + "label " + label_text + " has an empty name");
    // The bytes are taken as unsigned, so those of a UTF-8 sequence (0x80 and up) pass instead of
    // comparing as negative.
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7f)
        throw UsageError(where + "the name of label " + label_text + " holds a control character");
    // Labels are compared as numbers, so "7" and "07" clash.
    if (!names.emplace(label, name).second)
      throw UsageError(where + "label " + label_text + " is named twice");
  }
  return names;
}

ClassNames read_class_names_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the class names " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return parse_class_names(text.str(), "--class-names " + path);
}

ClassNames class_names_of_image(image_struct *image) {
  ClassNames names;
  const guint32 count = image ? get_image_class_names_number(image) : 0;
  for (guint32 label = 1; label < count; ++label) {
    const std::string name = get_image_class_name(image, label);
    if (!name.empty()) names.emplace(label, name);
  }
  return names;
}

// One walk over both lists, which works only if `present` is increasing, since `at` never goes
// back. With names for 2, 5 and 9 and present {2, 9}, label 5 stops at 9 and is returned.
std::vector<uint32_t> unknown_labels(const ClassNames &names, const std::vector<uint32_t> &present) {
  std::vector<uint32_t> unknown;
  size_t at = 0;  // both increasing
  for (const auto &entry : names) {
    while (at < present.size() && present[at] < entry.first) ++at;
    if (at == present.size() || present[at] != entry.first) unknown.push_back(entry.first);
  }
  return unknown;
}

std::string class_name(const ClassNames &names, uint32_t label) {
  const auto at = names.find(label);
  return at == names.end() ? "" : at->second;
}

std::string labelled_name(const ClassNames &names, uint32_t label) {
  const std::string name = class_name(names, label);
  return std::to_string(label) + (name.empty() ? "" : " " + name);
}

std::string ascii_name(const std::string &name, size_t most) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
      ++i;
      continue;
    }
    // One '?' for a whole UTF-8 sequence: its lead byte and the
    // continuation bytes after it.
    out += '?';
    ++i;
    // A stray continuation byte (0x80 to 0xbf) is below 0xc0 and gets its own '?', while the two
    // bytes of "ï" share one.
    if (c >= 0xc0)
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xc0) == 0x80) ++i;
  }
  // Cutting comes after the replacement, so `most` counts drawn characters: at 32, a longer name
  // keeps 29 and the dots. A `most` below 3 leaves the name uncut.
  if (out.size() > most && most >= 3) out = out.substr(0, most - 3) + "...";
  return out;
}

}  // namespace quindor
