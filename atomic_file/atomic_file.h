/*
 * atomic_file.h - writing a file so that it either appears whole or not at
 * all.  The data go to a fresh temporary file beside the target, created
 * exclusively under a unique name with mode 0666 less the umask (as a plain
 * fopen would make it); once everything has been written, flushed and
 * synced to disk the temporary file is renamed over the target and the
 * folder is synced, so the new name survives a crash too.  A failed save
 * leaves an existing file untouched and nothing behind.  Used by the format
 * plug-ins, the plug-ins' inspection images and the host for every output.
 * The inspection images skip both syncs: a crash that loses one loses no
 * data, and each sync waits for the disk.
 * Where the program keeps a list of live temporaries (the quindor host, to
 * clear up after an interrupted run), each one is listed while it lives.
 */
#ifndef QUINDOR_ATOMIC_FILE_H
#define QUINDOR_ATOMIC_FILE_H

#include <cstdio>
#include <string>

namespace quindor {

class AtomicFile {
 public:
  // kSkip: written and renamed whole, but neither the file nor the folder
  // is synced (for pictures that only show a result).
  enum class Sync { kToDisk, kSkip };
  // Creates the temporary file; ok() tells whether that worked.
  explicit AtomicFile(const std::string &target, Sync sync = Sync::kToDisk);
  ~AtomicFile();  // removes the temporary file unless committed
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string &temp_path() const { return temp_path_; }
  // The open stream on the temporary file ("w+b"), or nullptr.
  FILE *stream() const { return stream_; }
  // Closes our stream, for writers that open the temporary path themselves;
  // commit() still syncs whatever they wrote there.
  void close_stream();
  // Flushes and closes the stream (false if any write through it failed),
  // syncs the file, renames it over the target and syncs the folder (no
  // syncs with Sync::kSkip).  False when any step fails; only a failed
  // folder sync comes after the rename.
  bool commit();

  // `bytes` written to `target` whole, as above; false when any step fails.
  static bool write_whole(const std::string &target, const std::string &bytes,
                          Sync sync = Sync::kToDisk);

 private:
  std::string target_;
  Sync sync_;
  std::string temp_path_;
  int fd_ = -1;  // kept for the final sync, whoever writes the file
  FILE *stream_ = nullptr;
  bool stream_failed_ = false;
  bool committed_ = false;
};

}  // namespace quindor

#endif  // QUINDOR_ATOMIC_FILE_H
