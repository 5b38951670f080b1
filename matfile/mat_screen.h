/*
 * mat_screen.h - a look at each variable's header before the reader trusts it.
 *
 * The MAT reader sizes its buffers from the counts a file declares (the
 * dimensions' byte count, the name's length, the number of elements) before
 * it has seen whether the file holds that much, so a few hostile bytes can
 * make it ask for gigabytes.  The screen walks the top-level data elements of
 * a version-5 file in the order the reader describes them and, for each one,
 * checks that its header is plausible: the element lies inside the file, the
 * array header (inflated from the first few KB of a compressed element) has a
 * rank of at most 32 and a name of reasonable length, and the declared
 * elements can fit in what the element can hold (a compressed stream never
 * inflates to more than about 1032 times its size).  The plug-in and the
 * reader of named variables both call it before every
 * Mat_VarReadNextInfo.  Version-4 files (no header; each variable a
 * 20-byte description, its name and its data) are walked the same way.
 */
#ifndef QUINDOR_MAT_SCREEN_H
#define QUINDOR_MAT_SCREEN_H

#include <matio.h>

#include <cstdint>
#include <cstdio>

namespace quindor::mat {

constexpr const char kBadHeader[] = "Cabecera de variable MAT no válida.";

class ElementScreen {
 public:
  // Opens `file`'s path a second time for our own reading; files of other
  // versions than 5 are left to the reader.
  explicit ElementScreen(mat_t *file);
  ~ElementScreen();
  ElementScreen(const ElementScreen &) = delete;
  ElementScreen &operator=(const ElementScreen &) = delete;

  // Checks the element the next Mat_VarReadNextInfo will describe and steps
  // past it: nullptr when it is plausible or none is left, otherwise why not
  // (at most 72 bytes).
  const char *next();

 private:
  const char *next_version4();
  std::FILE *stream_ = nullptr;
  bool active_ = false;
  const char *refused_ = nullptr;  // once refused, every later call says why
  bool swapped_ = false;
  bool version4_ = false;
  uint64_t position_ = 128;
  uint64_t end_ = 0;
};

// What the reader's opening would trust before any element is screened: a
// file without a version-5 (or 7.3) header is read as version 4, whose first
// variable's name length and data size the opening itself allocates from.
// nullptr when plausible or not version 4; checked before every Mat_Open.
const char *screen_before_open(const char *path);

// Whether `path` starts as a MAT file does: a version-5 (or 7.3) header, or
// a version-4 description that a writer could have made (imaginary flag 0
// or 1, a name ending in its only NUL).  The validity test asks this first,
// so that raw samples that happen to parse as a version-4 type code are
// left to the other format plug-ins.
bool looks_like_mat(const char *path);

constexpr const char kFewerValues[] = "La variable tiene menos valores de los que indican sus dimensiones.";

// What the reader does not check before it fills a variable: that the
// top-level data elements of the version-5 file at `path` up to and
// including number `ordinal` lie wholly inside the file, and that the data
// of that one hold every value its dimensions promise (a compressed element
// must inflate, to its end, to at least the bytes its matrix tag declares).
// The reader fills whatever is missing with zeros and reports nothing.
// nullptr when complete, else why not (at most 72 bytes).  Files of other
// versions are taken as read.  The saver checks its own file the same way.
const char *screen_stored_values(const char *path, size_t ordinal);

// Checks the array header `bytes` (the contents of a miMATRIX element from
// its array flags on, `length` of them at hand) against `capacity`, the most
// bytes the element can hold.  nullptr when plausible.  Exposed for tests.
const char *screen_array_header(const unsigned char *bytes, size_t length, uint64_t capacity,
                                bool swapped);

}  // namespace quindor::mat

#endif  // QUINDOR_MAT_SCREEN_H
