/*
 * mat_variables.cpp - named MAT variables: "FILE:VARIABLE" references, and
 * the MAT library's reader (mat_reader.h) behind the host's own types.
 */
#include "host/mat_variables.h"

#include <sys/stat.h>

#include <stdexcept>

#include "mat_reader.h"
#include "host/plugin_texts.h"

namespace quindor {

namespace {

// Resolves "FILE:VARIABLE" words and fetches the variable they name from a MAT file. A word is
// split first, then its file is listed or loaded through the MAT reader, whose results go into the
// host's own records. Splitting consults the file system, so the same word can resolve differently
// once a file of that very name exists.
bool exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool split_variable_reference(const std::string &text, std::string *file, std::string *variable) {
  const size_t colon = text.find_last_of(':');
  // "a:b.mat:gt" splits at index 7 into "a:b.mat" and "gt". The stat comes last, so a word that
  // could not be split costs no file access.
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

bool is_mat_file(const std::string &path) { return mat::opens(path); }

std::vector<MatVariableInfo> mat_variables(const std::string &path) {
  std::vector<MatVariableInfo> list;
  for (const mat::VariableSummary &v : mat::variables(path))
    list.push_back({v.name, v.class_text, v.size_text});
  return list;
}

Image load_mat_variable(const std::string &path, const std::string &variable) {
  Image image(new_image());
  if (!image) throw std::runtime_error("out of memory for an image record");
  set_image_path(image.get(), path.c_str());
  set_image_name(image.get(), (base_name(path) + ":" + variable).c_str());
  try {
    mat::load_variable_named(path, variable, image.get());
  } catch (const std::runtime_error &e) {
    // The reader's reason, after "cannot load FILE:VARIABLE: ", is the
    // MAT plug-in's own text.
    const std::string prefix = "cannot load " + path + ":" + variable + ": ", text = e.what();
    // rfind from position 0 is a prefix test; a message of another form is rethrown unchanged,
    // since substr would cut it in the wrong place.
    if (text.rfind(prefix, 0) != 0) throw;
    throw std::runtime_error(prefix + explained(text.substr(prefix.size())));
  }
  return image;
}

}  // namespace quindor
