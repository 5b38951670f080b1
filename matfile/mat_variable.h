/*
 * mat_variable.h - turning one MAT variable into an image record.
 *
 * Shared by the matfile plug-in (which loads the first variable of a file)
 * and the reader of named variables (mat_reader.h, which the host uses), so
 * that both convert every element the same way: rows become the image
 * height, columns its width,
 * pages its bands; every band is reordered from column-major to row-major;
 * each numeric class arrives as its own value in a double (signed integers
 * signed, single precision as its value, 64-bit integers rounded to the
 * nearest double, logical as 0 or 1).  What cannot be an image (complex,
 * sparse, cell, struct, character and the other non-numeric classes, or
 * more elements than 32 bits can count) is refused with a short message.
 */
#ifndef QUINDOR_MAT_VARIABLE_H
#define QUINDOR_MAT_VARIABLE_H

#include <matio.h>

#include <cstddef>
#include <memory>
#include <string>

#include "cubedata.h"

namespace quindor::mat {

// Owning handles of an open file and of a variable description.
struct FileClose {
  void operator()(mat_t *file) const { Mat_Close(file); }
};
using MatFile = std::unique_ptr<mat_t, FileClose>;
struct VariableFree {
  void operator()(matvar_t *variable) const { Mat_VarFree(variable); }
};
using Variable = std::unique_ptr<matvar_t, VariableFree>;

// Why the described variable cannot be loaded as an image (a message of at
// most 72 bytes), or nullptr when it can.  The rank comes first.
const char *refusal(const matvar_t *info);

// Fills `image` (whose name and path the caller has set) from the variable
// `info` describes: reads it from `file`, sets width, height, bands, file
// type MAT and layout BV, allocates the record's buffers, converts every
// element and makes band 0 current.  0 on success; 1 with a message in
// `error` otherwise, with everything this call allocated released.  `info`
// stays the caller's; `ordinal` is its place in the file (0 for the first).
guint8 load_variable(mat_t *file, const matvar_t *info, size_t ordinal, image_struct *image,
                     gchar *error);

// Converts the elements of a numeric variable (column-major, page after
// page) into band-sequential row-major doubles.  False when the data are
// missing or of a type this conversion does not know.
bool to_band_sequential(const matvar_t *variable, size_t height, size_t width, size_t bands,
                        double *out);

// "double", "uint8", "logical", "complex double", "sparse", "struct", ...
std::string class_text(const matvar_t *info);
// The dimensions as "rows x columns [x pages ...]".
std::string size_text(const matvar_t *info);

}  // namespace quindor::mat

#endif  // QUINDOR_MAT_VARIABLE_H
