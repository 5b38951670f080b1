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
 * host's named-variable reader both call it before every
 * Mat_VarReadNextInfo.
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
  std::FILE *stream_ = nullptr;
  bool active_ = false;
  const char *refused_ = nullptr;  // once refused, every later call says why
  bool swapped_ = false;
  uint64_t position_ = 128;
  uint64_t end_ = 0;
};

// Checks the array header `bytes` (the contents of a miMATRIX element from
// its array flags on, `length` of them at hand) against `capacity`, the most
// bytes the element can hold.  nullptr when plausible.  Exposed for tests.
const char *screen_array_header(const unsigned char *bytes, size_t length, uint64_t capacity,
                                bool swapped);

}  // namespace quindor::mat

#endif  // QUINDOR_MAT_SCREEN_H
