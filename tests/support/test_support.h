/*
 * test_support.h - what the suites share: opening a built plug-in the way
 * the host does, a scratch folder, capturing standard output, running the
 * quindor program, and building small images.
 */
#ifndef QUINDOR_TEST_SUPPORT_H
#define QUINDOR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <cstring>
#include <functional>
#include <vector>

#include "host/image_files.h"
#include "quindor_plugin.h"

namespace quindor::test {

std::string plugin_dir();
std::string plugin_path(const std::string &name);

// One plug-in library opened with RTLD_NOW | RTLD_LOCAL.
class PluginLibrary {
 public:
  explicit PluginLibrary(const std::string &name);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary &) = delete;
  PluginLibrary &operator=(const PluginLibrary &) = delete;
  void *symbol(const char *name) const;  // fails the test when absent
  template <class Fn>
  Fn fn(const char *name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }
  // The text a plug-in text function appends to an empty buffer.
  std::string text(const char *function) const;

 private:
  void *handle_ = nullptr;
};

// A fresh folder, removed with its contents afterwards.  With enter = true
// the working directory moves there for the object's lifetime.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

// Everything written to one file descriptor (C stdio included) while alive.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture &) = delete;
  FdCapture &operator=(const FdCapture &) = delete;
  std::string finish();  // stops capturing and returns the text

 private:
  int fd_;
  int saved_ = -1;
  FILE *sink_ = nullptr;
  bool done_ = false;
  std::string text_;
};
struct StdoutCapture : FdCapture {
  StdoutCapture() : FdCapture(1) {}
};
struct StderrCapture : FdCapture {
  StderrCapture() : FdCapture(2) {}
};

struct ProcessResult {
  int status = -1;  // exit code, or -1 when killed
  std::string out, err;
};
// Runs the program argv[0] (a path) with its arguments in `cwd` (empty:
// current folder), standard input from /dev/null.  A non-zero
// `file_size_limit` caps every file it writes at that many bytes: writes
// beyond fail with EFBIG, as on a full disk (SIGXFSZ is ignored).
ProcessResult run_program(const std::vector<std::string> &argv, const std::string &cwd = "",
                          uint64_t file_size_limit = 0);
// run_program for build/bin/quindor with `args`.
ProcessResult run_quindor(const std::vector<std::string> &args, const std::string &cwd = "",
                          uint64_t file_size_limit = 0);

// Runs `body` in a forked child under the same cap; the child's exit status
// is body's result (-1 when it died).  The child leaves with _exit.
int run_with_file_size_limit(uint64_t bytes, const std::function<int()> &body);

// The whole process under another locale while alive (setlocale(LC_ALL)),
// as a desktop host that calls setlocale(LC_ALL, "") would be; the C locale
// again afterwards.  active() is false when the locale is not installed.
class LocaleScope {
 public:
  explicit LocaleScope(const char *name);
  ~LocaleScope();
  LocaleScope(const LocaleScope &) = delete;
  LocaleScope &operator=(const LocaleScope &) = delete;
  bool active() const { return active_; }

 private:
  bool active_;
};
// The comma-decimal locale the locale tests use (scripts/install-deps.sh
// generates it).
constexpr const char kCommaLocale[] = "de_DE.UTF-8";

// The names in `folder` other than "." and "..", sorted.
std::vector<std::string> folder_entries(const std::string &folder);

// The real paths of every BLAS or LAPACK library mapped into this process
// (reference BLAS, LAPACK, LAPACKE, CBLAS, any OpenBLAS build), each once.
std::vector<std::string> mapped_blas_libraries();
// The serial OpenBLAS build's folder, and the threaded build's library.
inline std::string serial_blas_folder() { return QUINDOR_TEST_SERIAL_BLAS_DIR; }
inline std::string threaded_openblas() { return QUINDOR_TEST_THREADED_OPENBLAS; }

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// Image with the given samples (in the given layout), band 0 current.
Image image_with(guint32 width, guint32 height, guint32 bands, data_type_enum layout,
                 const std::vector<double> &samples);
std::vector<double> samples_of(image_struct *image);
// Samples uniform in 0..1 from a seeded generator: no compressor shrinks
// them much, so every file written from them is about its raw size.
std::vector<double> uniform_noise(size_t count, uint64_t seed);

// QDR files byte by byte: the 20-byte header, zlib's stream of some bytes,
// and a whole file of the given samples in band-view layout.
std::string qdr_header(guint32 w, guint32 h, guint32 b, guint8 layout, guint32 length);
std::string deflate_bytes(const std::string &raw);
std::string double_bytes(const std::vector<double> &values);
std::string qdr_file(guint32 w, guint32 h, guint32 b, const std::vector<double> &samples);
// Band-sequential samples of `pixels` pixels reordered pixel after pixel.
std::vector<double> to_pixel_view(const std::vector<double> &band_view, size_t pixels, size_t bands);

}  // namespace quindor::test

#endif
