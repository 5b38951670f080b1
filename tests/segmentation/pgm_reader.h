/*
 * pgm_reader.h - a small decoder of binary PGM files (P5, comments allowed,
 * one or two bytes per sample) so the tests can read back what the
 * plug-ins write.
 */
#ifndef QUINDOR_TESTS_PGM_READER_H
#define QUINDOR_TESTS_PGM_READER_H

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace quindor::test {

struct Pgm {
  bool ok = false;
  unsigned width = 0, height = 0, maxval = 0;
  std::vector<uint32_t> samples;
};

inline Pgm decode_pgm(const std::string &bytes) {
  Pgm pgm;
  size_t at = 0;
  auto token = [&]() {
    for (;;) {
      while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
      if (at < bytes.size() && bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
        continue;
      }
      break;
    }
    std::string t;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at])))
      t += bytes[at++];
    return t;
  };
  if (token() != "P5") return pgm;
  pgm.width = unsigned(std::stoul(token()));
  pgm.height = unsigned(std::stoul(token()));
  pgm.maxval = unsigned(std::stoul(token()));
  ++at;  // the single white-space character before the samples
  const size_t per = pgm.maxval > 255 ? 2 : 1;
  const size_t count = size_t(pgm.width) * pgm.height;
  if (bytes.size() - at != count * per) return pgm;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes.data() + at + i * per);
    pgm.samples.push_back(per == 2 ? (uint32_t(s[0]) << 8) | s[1] : s[0]);
  }
  pgm.ok = true;
  return pgm;
}

}  // namespace quindor::test

#endif
