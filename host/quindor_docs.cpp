/*
 * quindor_docs.cpp - writes quindor(1) and the bash completion of quindor
 * from the option tables the commands parse with (command_docs()), at
 * build time, so that neither can list an option the program does not
 * take or miss one it does.  Usage: quindor_docs MAN_PAGE COMPLETION.
 */
#include <cctype>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "host/command_line.h"

namespace {

using quindor::CommandDoc;
using quindor::Occurs;
using quindor::Option;

// Text for a roff line: backslashes and hyphens escaped, a leading '.' or
// "'" kept from being read as a request.
std::string roff(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// The lines of a help text joined into paragraphs; lines that start with
// blanks (lists) kept as they are, in no-fill blocks.
std::string roff_paragraphs(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out, paragraph;
  bool in_block = false;
  auto flush = [&] {
    if (!paragraph.empty()) out += ".PP\n" + roff(paragraph) + "\n";
    paragraph.clear();
  };
  for (const std::string &line : lines) {
    const bool indented = !line.empty() && line[0] == ' ';
    if (indented && !in_block) {
      flush();
      out += ".PP\n.nf\n";
      in_block = true;
    } else if (!indented && in_block) {
      out += ".fi\n";
      in_block = false;
    }
    if (in_block) out += roff(line) + "\n";
    else if (line.empty()) flush();
    else paragraph += (paragraph.empty() ? "" : " ") + line;
  }
  if (in_block) out += ".fi\n";
  flush();
  return out;
}

std::string roff_option(const Option &o) {
  std::string head = o.short_name.empty() ? "" : "\\fB" + roff(o.short_name) + "\\fR, ";
  head += "\\fB" + roff(o.name) + "\\fR";
  if (!o.value_name.empty()) head += " \\fI" + roff(o.value_name) + "\\fR";
  return ".TP\n" + head + "\n" + roff(o.help) + "\n";
}

std::string man_page(const std::vector<CommandDoc> &docs) {
  const CommandDoc &program = docs.front();
  std::string page = ".TH QUINDOR 1 \"\" \"quindor " QUINDOR_VERSION "\" \"Quindor Manual\"\n";
  page += ".SH NAME\nquindor \\- the Quindor analysis plug-ins on the command line\n";
  page += ".SH SYNOPSIS\n.B quindor\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n";
  page += ".SH DESCRIPTION\n" + roff_paragraphs(program.command.text);
  page += ".SH OPTIONS\n";
  for (const Option &o : program.options) page += roff_option(o);
  page += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nshow the help, of the program or of a command\n";
  page += ".SH COMMANDS\n";
  for (size_t i = 1; i < docs.size(); ++i) {
    const CommandDoc &d = docs[i];
    page += ".SS \"" + roff(d.command.name) + "\"\n";
    std::string synopsis = quindor::synopsis(d.command, d.options);
    synopsis = synopsis.substr(synopsis.find(' ') + 1);  // without "usage:"
    page += ".nf\n" + roff(synopsis) + "\n.fi\n";
    page += roff_paragraphs(d.command.text);
    for (const Option &o : d.options) page += roff_option(o);
  }
  page += ".SH SEE ALSO\n\\fBquindor\\-plugins\\fR(7)\n";
  return page;
}

// What a value is completed with: the words of a choice ("tif|img|mat|qdr"),
// folders, file names, or nothing (numbers, lists).
std::string value_completion(const std::string &value_name) {
  bool choice = value_name.find('|') != std::string::npos;
  for (char c : value_name)
    if (!(std::islower(static_cast<unsigned char>(c)) || c == '|')) choice = false;
  if (choice) {
    std::string words = value_name;
    for (char &c : words)
      if (c == '|') c = ' ';
    return "_quindor_reply -W \"" + words + "\"";
  }
  if (value_name.rfind("DIR", 0) == 0) return "_quindor_reply -d";
  static const std::set<std::string> files = {"IN", "OUT", "GT", "MAP", "FILE", "TRAIN"};
  if (files.count(value_name)) return "_quindor_reply -f";
  return "COMPREPLY=()";
}

std::string option_words(const std::vector<Option> &options) {
  std::string words;
  for (const Option &o : options) {
    words += (words.empty() ? "" : " ") + o.name;
    if (!o.short_name.empty()) words += " " + o.short_name;
  }
  return words + (words.empty() ? "" : " ") + "--help -h";
}

std::string completion(const std::vector<CommandDoc> &docs) {
  const CommandDoc &program = docs.front();
  std::string commands, program_values;
  for (size_t i = 1; i < docs.size(); ++i)
    commands += (commands.empty() ? "" : " ") + docs[i].command.name;
  for (const Option &o : program.options)
    if (!o.value_name.empty())
      program_values += (program_values.empty() ? "" : "|") + o.name +
                        (o.short_name.empty() ? "" : "|" + o.short_name);
  std::string s =
      "# bash completion for quindor, generated from its option tables; do not edit.\n"
      "# One word per line of compgen, so that file names may hold blanks.\n"
      "_quindor_reply() {\n"
      "  mapfile -t COMPREPLY < <(compgen \"$@\" -- \"$cur\")\n"
      "}\n"
      "_quindor() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local command='' i=1\n"
      "  # The command is the first word that is no option of the program's\n"
      "  # own nor the value of one.\n"
      "  while [ \"$i\" -lt \"$COMP_CWORD\" ]; do\n"
      "    case ${COMP_WORDS[i]} in\n";
  if (!program_values.empty()) s += "      " + program_values + ") i=$((i + 1)) ;;\n";
  s += "      -*) ;;\n"
       "      *) command=${COMP_WORDS[i]}; break ;;\n"
       "    esac\n"
       "    i=$((i + 1))\n"
       "  done\n"
       "  case \"$command $prev\" in\n";
  for (const CommandDoc &d : docs)
    for (const Option &o : d.options) {
      if (o.value_name.empty()) continue;
      std::string pattern = "\"" + d.command.name + " " + o.name + "\"";
      if (!o.short_name.empty()) pattern += "|\"" + d.command.name + " " + o.short_name + "\"";
      s += "    " + pattern + ") " + value_completion(o.value_name) + "; return ;;\n";
    }
  s += "  esac\n"
       "  local options\n"
       "  case $command in\n";
  for (const CommandDoc &d : docs)
    s += "    \"" + d.command.name + "\") options=\"" + option_words(d.options) + "\" ;;\n";
  s += "    *) options=\"--help -h\" ;;\n"
       "  esac\n"
       "  if [[ $cur == -* ]]; then\n"
       "    _quindor_reply -W \"$options\"\n"
       "  elif [ -z \"$command\" ]; then\n"
       "    _quindor_reply -W \"" + commands + "\"\n"
       "  else\n"
       "    _quindor_reply -f\n"
       "  fi\n"
       "}\n"
       "complete -o filenames -F _quindor quindor\n";
  return s;
}

bool write(const std::string &path, const std::string &text) {
  FILE *file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fputs("usage: quindor_docs MAN_PAGE COMPLETION\n", stderr);
    return 2;
  }
  try {
    const std::vector<CommandDoc> docs = quindor::command_docs();
    if (!write(argv[1], man_page(docs)) || !write(argv[2], completion(docs))) {
      std::fprintf(stderr, "quindor_docs: cannot write %s or %s\n", argv[1], argv[2]);
      return 1;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quindor_docs: %s\n", e.what());
    return 1;
  }
  return 0;
}
