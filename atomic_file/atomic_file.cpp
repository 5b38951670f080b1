/*
 * atomic_file.cpp - temporary file beside the target, synced and renamed on
 * success.
 *
 * The temporary file is made with open(O_CREAT | O_EXCL, 0666), so the
 * kernel applies the process umask itself: reading the umask would mean
 * setting it, and another thread could create a file in that window.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

// The process's list of live temporary files, where the program keeps one
// (the quindor host, host/interrupt.cpp, so that an interrupted run can
// remove them): a lock around each creation, rename and removal, and what
// it did.  Weak, so that a library loaded where nobody keeps the list sees
// null and lists nothing.
extern "C" {
__attribute__((weak, visibility("default"))) void quindor_temporaries_lock(void);
__attribute__((weak, visibility("default"))) void quindor_temporaries_unlock(int event,
                                                                           const char *temporary,
                                                                           const char *target);
}

namespace quindor {

namespace {

struct ListedStep {
  enum Event { kNothing = 0, kCreated = 1, kCommitted = 2, kRemoved = 3 };
  const bool listed = quindor_temporaries_lock != nullptr && quindor_temporaries_unlock != nullptr;
  Event event = kNothing;
  const std::string *temporary = nullptr, *target = nullptr;
  ListedStep() {
    if (listed) quindor_temporaries_lock();
  }
  ~ListedStep() {
    if (listed)
      quindor_temporaries_unlock(event, temporary ? temporary->c_str() : nullptr,
                                 target ? target->c_str() : nullptr);
  }
};

// Six characters that no other writer is likely to pick at the same moment:
// random bytes when the kernel gives them, else the clock and a counter.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    bits = uint64_t(now.tv_nsec) * 0x9e3779b97f4a7c15ull ^ uint64_t(getpid()) << 32;
  }
  bits ^= counter.fetch_add(1) * 0xbf58476d1ce4e5b9ull;
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i, bits /= 62) suffix += kAlphabet[bits % 62];
  return suffix;
}

// Syncs the folder that holds `path`, so a rename into it is on disk.
// File systems that cannot sync a folder say EINVAL; that is no failure.
bool sync_folder(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return synced;
}

}  // namespace

AtomicFile::AtomicFile(const std::string &target, Sync sync) : target_(target), sync_(sync) {
  ListedStep step;
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    const std::string name = dir + "." + base + ".tmp-" + unique_suffix();
    fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) temp_path_ = name;
    else if (errno != EEXIST) return;
  }
  if (fd_ < 0) return;
  const int stream_fd = dup(fd_);
  stream_ = stream_fd >= 0 ? fdopen(stream_fd, "w+b") : nullptr;
  if (stream_ == nullptr) {
    if (stream_fd >= 0) close(stream_fd);
    close(fd_);
    fd_ = -1;
    unlink(temp_path_.c_str());
    temp_path_.clear();
    return;
  }
  step.event = ListedStep::kCreated;
  step.temporary = &temp_path_;
}

AtomicFile::~AtomicFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (fd_ >= 0) close(fd_);
  if (committed_ || temp_path_.empty()) return;
  ListedStep step;
  unlink(temp_path_.c_str());
  step.event = ListedStep::kRemoved;
  step.temporary = &temp_path_;
}

void AtomicFile::close_stream() {
  if (stream_ == nullptr) return;
  const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
  stream_failed_ = (std::fclose(stream_) != 0 || !flushed) || stream_failed_;
  stream_ = nullptr;
}

bool AtomicFile::write_whole(const std::string &target, const std::string &bytes, Sync sync) {
  AtomicFile file(target, sync);
  return file.ok() && std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) == bytes.size() &&
         file.commit();
}

bool AtomicFile::commit() {
  if (fd_ < 0 || committed_) return false;
  close_stream();
  const bool skip_sync = sync_ == Sync::kSkip;
  bool written = !stream_failed_ && (skip_sync || fsync(fd_) == 0);
  written = close(fd_) == 0 && written;
  fd_ = -1;
  if (!written) return false;
  {
    ListedStep step;
    if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) return false;
    step.event = ListedStep::kCommitted;
    step.temporary = &temp_path_;
    step.target = &target_;
  }
  committed_ = true;
  return skip_sync || sync_folder(target_);
}

}  // namespace quindor
