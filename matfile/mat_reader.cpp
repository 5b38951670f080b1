/*
 * mat_reader.cpp - named MAT variables: the file screened and walked in
 * order, each variable described or converted by mat_variable.cpp.
 */
#include "mat_reader.h"

#include <matio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "matfile/mat_screen.h"
#include "matfile/mat_variable.h"

namespace quindor::mat {

namespace {

// Opens in three steps so that each failure gives its own reason: a plain fopen for the system's
// error text, the header screen, then the MAT reader. The result is never null, and every failure
// throws.
MatFile open_mat(const std::string &path) {
  FILE *probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::fclose(probe);
  // Has to come before Mat_Open, which may already allocate from a version-4 description.
  if (const char *why = screen_before_open(path.c_str()))
    throw std::runtime_error("cannot read " + path + ": " + why);
  MatFile file(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!file) throw std::runtime_error("cannot open " + path + " as a MAT file");
  return file;
}

}  // namespace

// The signature test is needed as well, because screen_before_open also returns null for a file it
// cannot open or does not recognise.
bool opens(const std::string &path) {
  if (!looks_like_mat(path.c_str()) || screen_before_open(path.c_str()) != nullptr) return false;
  mat_t *file = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (file == nullptr) return false;
  Mat_Close(file);
  return true;
}

std::vector<VariableSummary> variables(const std::string &path) {
  MatFile file = open_mat(path);
  ElementScreen screen(file.get());
  std::vector<VariableSummary> list;
  for (;;) {
    // One next() goes before each Mat_VarReadNextInfo: the screen keeps its own stream and
    // position, so the two stay on the same variable only when called in turn.
    if (const char *why = screen.next())
      throw std::runtime_error("cannot read " + path + ": " + why);
    Variable info(Mat_VarReadNextInfo(file.get()));
    if (!info) break;
    list.push_back({info->name ? info->name : "", class_text(info.get()), size_text(info.get())});
  }
  return list;
}

void load_variable_named(const std::string &path, const std::string &variable,
                         image_struct *image) {
  const std::string what = path + ":" + variable;
  MatFile file = open_mat(path);
  // Walk the file in order: the variable's place is needed to check that
  // it is stored whole, and the first of a repeated name is the one taken.
  std::vector<std::string> names;
  ElementScreen screen(file.get());
  // Skipped variables count too, from 0: the third one in the file has ordinal 2.
  for (size_t ordinal = 0;; ++ordinal) {
    if (const char *why = screen.next())
      throw std::runtime_error("cannot load " + what + ": " + why);
    Variable info(Mat_VarReadNextInfo(file.get()));
    if (!info) break;
    const std::string name = info->name ? info->name : "";
    if (name != variable) {
      // Kept only for the message below, which lists what the file does hold.
      names.push_back(name);
      continue;
    }
    char error[256] = "";
    if (load_variable(file.get(), info.get(), ordinal, image, error) != 0)
      throw std::runtime_error("cannot load " + what + ": " + error);
    return;
  }
  std::string list;
  // Names "cube" and "gt" become "cube, gt"; an empty list selects the other wording.
  for (const std::string &name : names) list += (list.empty() ? "" : ", ") + name;
  throw std::runtime_error("cannot load " + what + ": no variable \"" + variable + "\" in " +
                           path + (list.empty() ? " (it holds none)" : " (it holds " + list + ")"));
}

}  // namespace quindor::mat
