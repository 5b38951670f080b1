/*
 * mat_variables.h - MAT files seen variable by variable.  Scenes are often
 * shared as one MAT file holding the cube and its ground truth; the matfile
 * plug-in loads only the first variable, so the host reads any other by name
 * ("scene.mat:scene_gt") through the MAT library's public reader
 * (matfile/include/mat_reader.h), converted by the same code the plug-in uses.
 */
#ifndef QUINDOR_HOST_MAT_VARIABLES_H
#define QUINDOR_HOST_MAT_VARIABLES_H

#include <string>
#include <vector>

#include "host/image_files.h"

namespace quindor {

struct MatVariableInfo {
  std::string name, class_text, size_text;  // "paviaU", "double", "610x340x103"
};

// Splits "FILE:VARIABLE" at its last colon when `text` names no existing
// file itself and both parts are non-empty.
bool split_variable_reference(const std::string &text, std::string *file, std::string *variable);

// The file a name refers to: FILE for "FILE:VARIABLE", else the name itself.
std::string referenced_file(const std::string &text);

// True when libmatio opens the file.
bool is_mat_file(const std::string &path);

// Every variable of a MAT file in file order.  Throws when it cannot be opened.
std::vector<MatVariableInfo> mat_variables(const std::string &path);

// The named variable as a band-sequential image.  Throws a one-line reason.
Image load_mat_variable(const std::string &path, const std::string &variable);

}  // namespace quindor

#endif
