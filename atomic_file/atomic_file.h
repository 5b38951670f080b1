/*
 * atomic_file.h - writing a file so that it either appears whole or not at
 * all.  The data go to a fresh temporary file beside the target, which is
 * renamed over the target only once everything has been written and
 * flushed; a failed save leaves an existing file untouched and nothing
 * behind.  Used by the format plug-ins and the host for every output.
 */
#ifndef QUINDOR_ATOMIC_FILE_H
#define QUINDOR_ATOMIC_FILE_H

#include <cstdio>
#include <string>

namespace quindor {

class AtomicFile {
 public:
  // Creates the temporary file; ok() tells whether that worked.
  explicit AtomicFile(const std::string &target);
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  bool ok() const { return !temp_path_.empty(); }
  const std::string &temp_path() const { return temp_path_; }
  // The open stream on the temporary file ("w+b"), or nullptr.
  FILE *stream() const { return stream_; }
  // Closes our stream, for writers that open the temporary path themselves.
  void close_stream();
  // Flushes, closes and renames over the target.  False when any step fails.
  bool commit();

 private:
  std::string target_;
  std::string temp_path_;
  FILE *stream_ = nullptr;
  bool committed_ = false;
};

}  // namespace quindor

#endif  // QUINDOR_ATOMIC_FILE_H
