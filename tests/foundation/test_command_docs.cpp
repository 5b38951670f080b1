// quindor(1) and the bash completion, as built: every option of every
// command's table (the one the parser reads) appears in both, neither names
// an option the parser does not take, the page renders without a warning,
// and the completion, run in bash, offers the options, the commands and
// the choices of a value.
#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "command_line.h"
#include "test_support.h"

using namespace quindor;
using namespace quindor::test;

namespace {

// The roff form of an option name on the page: "\fB\-\-out\fR".
std::string on_page(const std::string &name) {
  std::string escaped;
  for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  return "\\fB" + escaped + "\\fR";
}

// What the completion offers for the words typed so far (the last one
// being completed), as bash-completion would call it.
std::string complete(const std::vector<std::string> &words, const std::string &cwd = "") {
  std::string array;
  for (const std::string &w : words) array += " '" + w + "'";
  const std::string script = "source '" QUINDOR_TEST_COMPLETION "'; COMP_WORDS=(" + array +
                             "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                             "; _quindor; printf '%s\\n' \"${COMPREPLY[@]}\"";
  return run_program({"/bin/bash", "-c", script}, cwd).out;
}

std::set<std::string> lines_of(const std::string &text) {
  std::set<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) lines.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

TEST(CommandDocs, EveryOptionIsInThePageAndTheCompletion) {
  const std::string page = read_file(QUINDOR_TEST_MAN_PAGE);
  const std::string script = read_file(QUINDOR_TEST_COMPLETION);
  const std::vector<CommandDoc> docs = command_docs();
  ASSERT_EQ(docs.size(), command_list().size() + 1);
  std::set<std::string> taken = {"--help", "-h"};
  for (const CommandDoc &d : docs) {
    const std::string name = d.command.name.empty() ? "quindor" : d.command.name;
    if (!d.command.name.empty()) {
      EXPECT_NE(page.find(".SS \"" + d.command.name + "\""), std::string::npos) << name;
      // The program's help lists every command.
      EXPECT_NE(docs.front().command.text.find("\n  " + d.command.name + " "), std::string::npos)
          << name;
    }
    std::vector<std::string> typed = {"quindor"};
    if (!d.command.name.empty()) typed.push_back(d.command.name);
    typed.push_back("-");
    const std::set<std::string> offered = lines_of(complete(typed));
    for (const Option &o : d.options) {
      for (const std::string &word : {o.name, o.short_name}) {
        if (word.empty()) continue;
        taken.insert(word);
        EXPECT_NE(page.find(on_page(word)), std::string::npos) << name << " " << word;
        EXPECT_TRUE(offered.count(word)) << name << " " << word << " not offered";
      }
      EXPECT_FALSE(o.help.empty()) << name << " " << o.name << " has no help";
    }
  }
  // Nothing on the page that no parser takes.
  const std::regex option_on_page(R"(\\fB((\\-)+[a-z][a-z\\-]*)\\fR)");
  size_t found = 0;
  for (auto m = std::sregex_iterator(page.begin(), page.end(), option_on_page);
       m != std::sregex_iterator(); ++m) {
    std::string word = (*m)[1];
    for (size_t at; (at = word.find("\\-")) != std::string::npos;) word.replace(at, 2, "-");
    EXPECT_TRUE(taken.count(word)) << word << " is on the page but no command takes it";
    ++found;
  }
  EXPECT_GE(found, taken.size() - 1) << "the page's options were not found";
  // It renders without a warning.
  const ProcessResult groff =
      run_program({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", QUINDOR_TEST_MAN_PAGE});
  EXPECT_EQ(groff.status, 0);
  EXPECT_EQ(groff.err, "");
}

TEST(CommandDocs, CompletionOffersCommandsAndValues) {
  struct Case {
    std::vector<std::string> typed;
    std::set<std::string> offered;
  } cases[] = {
      {{"quindor", ""}, {"plugins", "run", "info", "convert", "classify", "predict", "demo"}},
      {{"quindor", "c"}, {"classify", "convert"}},
      // The program's options and their values come before the command.
      {{"quindor", "--threads", "4", "-q", "c"}, {"classify", "convert"}},
      {{"quindor", "classify", "a.qdr", "b.qdr", "--map-format", ""}, {"tif", "img", "mat", "qdr"}},
      {{"quindor", "classify", "a.qdr", "b.qdr", "--watershed-on", "f"}, {"features"}},
      {{"quindor", "--plugins", "x", "convert", "--r"}, {"--round"}},
      {{"quindor", "run", "smoothing", "-p", ""}, {}},
  };
  for (const Case &c : cases) {
    std::string typed;
    for (const std::string &w : c.typed) typed += w + " ";
    EXPECT_EQ(lines_of(complete(c.typed)), c.offered) << typed;
  }
  // File names are offered whole, blanks and all.
  TempDir dir;
  write_file(dir.file("my scene.qdr"), "");
  EXPECT_EQ(lines_of(complete({"quindor", "info", "my"}, dir.path())),
            std::set<std::string>{"my scene.qdr"});
  EXPECT_EQ(lines_of(complete({"quindor", "run", "x", "--image", "my"}, dir.path())),
            std::set<std::string>{"my scene.qdr"});
}
