/*
 * mat_writer.h - an image as one named variable of a new MAT file.  The
 * matfile plug-in saves every image as "Quindor"; a host that writes
 * several maps and cubes names each variable after what it holds, so that
 * loading two of its files side by side keeps both.  Both write through
 * this one function: the same layout, the same read-back check and the
 * same whole-or-nothing rename.
 */
#ifndef QUINDOR_MAT_WRITER_H
#define QUINDOR_MAT_WRITER_H

#include <string>

#include "cubedata.h"

namespace quindor::mat {

// What MAT readers accept as a variable name: a letter, then letters,
// digits or underscores, 63 characters at most.
bool is_variable_name(const std::string &name);

// Writes `image` as the one variable `name` of a version-5 MAT file,
// zlib-compressed: rows x columns x bands doubles (int32 class with
// `data_int`) for several bands; one band as uint8 when every sample is a
// whole number in 0..255, else as doubles.  The file is written under a
// temporary name beside `filename`, read back, synced and renamed only when
// complete.  Returns "" on success, else the reason (the plug-in's texts);
// an existing file is then left as it was.
std::string save_variable(const std::string &filename, const std::string &name,
                          image_struct *image, bool data_int);

}  // namespace quindor::mat

#endif  // QUINDOR_MAT_WRITER_H
