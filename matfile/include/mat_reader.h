/*
 * mat_reader.h - MAT files variable by variable, for programs other than the
 * matfile plug-in.  Scenes are often shared as one MAT file holding the cube
 * and its ground truth; the plug-in loads only the first variable, so a host
 * reads any other by name through these functions, which screen every
 * variable header and convert exactly as the plug-in does (rows = height,
 * columns = width, pages = bands, band-sequential doubles).
 */
#ifndef QUINDOR_MAT_READER_H
#define QUINDOR_MAT_READER_H

#include <string>
#include <vector>

#include "cubedata.h"

namespace quindor::mat {

struct VariableSummary {
  std::string name, class_text, size_text;  // "paviaU", "double", "610x340x103"
};

// True when the file passes the screen and the MAT reader opens it.
bool opens(const std::string &path);

// Every variable of the file in file order.  Throws std::runtime_error
// ("cannot open PATH..." / "cannot read PATH: why") when it cannot be read.
std::vector<VariableSummary> variables(const std::string &path);

// Loads the first variable named `variable` into `image` (whose name and
// path the caller has set) as a band-sequential image.  Throws
// std::runtime_error with a one-line reason, the record's buffers released.
void load_variable_named(const std::string &path, const std::string &variable,
                         image_struct *image);

}  // namespace quindor::mat

#endif  // QUINDOR_MAT_READER_H
