/*
 * atomic_file.cpp - temporary file beside the target, renamed on success.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace quindor {

AtomicFile::AtomicFile(const std::string &target) : target_(target) {
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = dir + "." + base + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return;
  // mkstemp makes the file private; give it the mode a plain fopen would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  stream_ = fdopen(fd, "w+b");
  if (stream_ == nullptr) {
    close(fd);
    unlink(name.data());
    return;
  }
  temp_path_ = name.data();
}

AtomicFile::~AtomicFile() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
}

void AtomicFile::close_stream() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
}

bool AtomicFile::commit() {
  if (temp_path_.empty()) return false;
  bool written = true;
  if (stream_ != nullptr) {
    written = std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
    written = (std::fclose(stream_) == 0) && written;
    stream_ = nullptr;
  }
  if (!written || std::rename(temp_path_.c_str(), target_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

}  // namespace quindor
