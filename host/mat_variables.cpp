/*
 * mat_variables.cpp - named MAT variables through libmatio.
 */
#include "mat_variables.h"

#include <matio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "mat_screen.h"
#include "mat_variable.h"
#include "plugin_texts.h"

namespace quindor {

namespace {

using mat::MatFile;
using mat::Variable;

bool exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

MatFile open_mat(const std::string &path) {
  FILE *probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::fclose(probe);
  if (const char *why = mat::screen_before_open(path.c_str()))
    throw std::runtime_error("cannot read " + path + ": " + why);
  MatFile file(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!file) throw std::runtime_error("cannot open " + path + " as a MAT file");
  return file;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool split_variable_reference(const std::string &text, std::string *file, std::string *variable) {
  const size_t colon = text.find_last_of(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || exists(text))
    return false;
  if (file) *file = text.substr(0, colon);
  if (variable) *variable = text.substr(colon + 1);
  return true;
}

std::string referenced_file(const std::string &text) {
  std::string file;
  return split_variable_reference(text, &file, nullptr) ? file : text;
}

bool is_mat_file(const std::string &path) {
  if (mat::screen_before_open(path.c_str()) != nullptr) return false;
  mat_t *file = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (file == nullptr) return false;
  Mat_Close(file);
  return true;
}

std::vector<MatVariableInfo> mat_variables(const std::string &path) {
  MatFile file = open_mat(path);
  mat::ElementScreen screen(file.get());
  std::vector<MatVariableInfo> list;
  for (;;) {
    if (const char *why = screen.next())
      throw std::runtime_error("cannot read " + path + ": " + why);
    Variable info(Mat_VarReadNextInfo(file.get()));
    if (!info) break;
    list.push_back({info->name ? info->name : "", mat::class_text(info.get()),
                    mat::size_text(info.get())});
  }
  return list;
}

Image load_mat_variable(const std::string &path, const std::string &variable) {
  const std::string what = path + ":" + variable;
  MatFile file = open_mat(path);
  // Walk the file in order: the variable's place is needed to check that
  // it is stored whole, and the first of a repeated name is the one taken.
  std::vector<std::string> names;
  mat::ElementScreen screen(file.get());
  for (size_t ordinal = 0;; ++ordinal) {
    if (const char *why = screen.next())
      throw std::runtime_error("cannot load " + what + ": " + why);
    Variable info(Mat_VarReadNextInfo(file.get()));
    if (!info) break;
    const std::string name = info->name ? info->name : "";
    if (name != variable) {
      names.push_back(name);
      continue;
    }
    Image image(new_image());
    if (!image) throw std::runtime_error("out of memory for an image record");
    set_image_path(image.get(), path.c_str());
    set_image_name(image.get(), (base_name(path) + ":" + variable).c_str());
    char error[256] = "";
    if (mat::load_variable(file.get(), info.get(), ordinal, image.get(), error) != 0)
      throw std::runtime_error("cannot load " + what + ": " + explained(error));
    return image;
  }
  std::string list;
  for (const std::string &name : names) list += (list.empty() ? "" : ", ") + name;
  throw std::runtime_error("cannot load " + what + ": no variable \"" + variable + "\" in " +
                           path + (list.empty() ? " (it holds none)" : " (it holds " + list + ")"));
}

}  // namespace quindor
