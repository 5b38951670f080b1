/*
 * run_manifest.cpp - reading the previous run's run.json and removing what
 * it lists, and writing this run's (see run_manifest.h).
 *
 * Every listed name is followed from the folder's own descriptor one
 * component at a time, each folder opened with O_NOFOLLOW and the last
 * component looked at without following it, and removed with unlinkat on
 * that folder's descriptor: a symbolic link put anywhere in the way, even
 * between the look and the removal, leads nowhere outside, and at worst the
 * link itself would go, never what it points to.
 */
#include "host/workflow/run_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "host/image_files.h"
#include "host/workflow/run_report.h"

namespace quindor {

namespace {

// A manifest lists some tens of names; anything this large is no manifest.
constexpr off_t kLargestManifest = 16 << 20;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The components of a listed name, or false when the name could reach
// outside the folder or name the folder itself.
bool components(const std::string &name, std::vector<std::string> *parts) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts->push_back(part);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The names run.json lists, or the reason it is no manifest.
bool read_manifest(int folder, std::vector<std::string> *names, std::string *refused) {
  errno = 0;
  Descriptor fd(openat(folder, kManifestName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0) {
    *refused = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return false;
  }
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *refused = "not a regular file";
    return false;
  }
  if (info.st_size > kLargestManifest) {
    *refused = "larger than any manifest";
    return false;
  }
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      *refused = std::strerror(errno);
      return false;
    }
    text.append(buffer, size_t(got));
    if (text.size() > size_t(kLargestManifest)) {
      *refused = "larger than any manifest";
      return false;
    }
  }
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    *refused = "not JSON";
    return false;
  }
  const auto files = json.is_object() ? json.find("files") : json.end();
  if (!json.is_object() || files == json.end() || !files->is_array() ||
      !std::all_of(files->begin(), files->end(), [](const nlohmann::json &f) { return f.is_string(); })) {
    *refused = "no \"files\" list of names";
    return false;
  }
  for (const nlohmann::json &f : *files) names->push_back(f.get<std::string>());
  return true;
}

bool is_input(const std::string &path, const std::vector<std::string> &inputs) {
  for (const std::string &input : inputs)
    if (!input.empty() && same_file(path, input)) return true;
  return false;
}

// Removes the listed `name` if it is a regular file inside `folder` and no input.
void remove_listed(int folder, const std::string &folder_path, const std::string &name,
                   const std::vector<std::string> &inputs, PreviousRun *found) {
  std::vector<std::string> parts;
  if (!components(name, &parts)) {
    found->strange.push_back(name);
    return;
  }
  if (parts.size() == 1 && parts[0] == kManifestName) return;  // replaced, not removed
  Descriptor inner;
  int at = folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    inner.reset(openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) {
      if (errno != ENOENT) found->strange.push_back(name);  // a link or a file on the way
      return;
    }
    at = inner.get();
  }
  struct stat info;
  if (fstatat(at, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) found->failed.push_back(name + " (" + std::strerror(errno) + ")");
    return;  // already gone
  }
  if (!S_ISREG(info.st_mode)) {
    found->strange.push_back(name);
    return;
  }
  if (is_input(folder_path + "/" + name, inputs)) {
    found->kept.push_back(name);
    return;
  }
  if (unlinkat(at, parts.back().c_str(), 0) == 0)
    ++found->removed;
  else if (errno != ENOENT)
    found->failed.push_back(name + " (" + std::strerror(errno) + ")");
}

// Without a manifest: the folder's entries that are neither the plug-ins'
// working folder nor one of this run's inputs.
size_t unlisted_entries(int folder, const std::string &folder_path,
                        const std::vector<std::string> &inputs) {
  const int fd = dup(folder);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return 0;
  }
  size_t count = 0;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (name == "plugins" && fstatat(folder, "plugins", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode))
      continue;
    if (!is_input(folder_path + "/" + name, inputs)) ++count;
  }
  closedir(dir);
  return count;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Up to three names, then how many more.
std::string some_names(const std::vector<std::string> &names) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < 3; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > 3) text += ", and " + std::to_string(names.size() - 3) + " more";
  return text;
}

std::string plural(size_t count, const char *one, const char *many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One line on standard output for what was removed, a warning for what was left.
void tell(const std::string &folder, const PreviousRun &found) {
  const std::string manifest = folder + "/" + kManifestName;
  if (!found.refused.empty())
    std::fprintf(stderr, "quindor: warning: %s is no run manifest (%s); no earlier file is removed\n",
                 manifest.c_str(), found.refused.c_str());
  if (found.unlisted != 0)
    std::fprintf(stderr,
                 "quindor: warning: %s holds %s that no run.json lists (from elsewhere, or from "
                 "an earlier version); they are left as they are\n",
                 folder.c_str(), plural(found.unlisted, "entry", "entries").c_str());
  if (!found.strange.empty())
    std::fprintf(stderr,
                 "quindor: warning: %s lists %s that %s no regular file inside %s, left as %s: "
                 "%s\n",
                 manifest.c_str(), plural(found.strange.size(), "entry", "entries").c_str(),
                 found.strange.size() == 1 ? "is" : "are", folder.c_str(),
                 found.strange.size() == 1 ? "it is" : "they are",
                 some_names(found.strange).c_str());
  if (!found.failed.empty())
    std::fprintf(stderr, "quindor: warning: cannot remove %s of the previous run: %s\n",
                 plural(found.failed.size(), "file", "files").c_str(),
                 some_names(found.failed).c_str());
  if (!found.listed) return;
  std::printf("removed %s listed in %s%s\n",
              plural(found.removed, "earlier file", "earlier files").c_str(), manifest.c_str(),
              found.kept.empty()
                  ? ""
                  : ("; kept " + std::to_string(found.kept.size()) + " that this run reads").c_str());
  std::fflush(stdout);
}

}  // namespace

PreviousRun remove_previous_run(const std::string &folder,
                                const std::vector<std::string> &inputs) {
  PreviousRun found;
  const Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return found;
  struct stat info;
  if (fstatat(dir.get(), kManifestName, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    found.unlisted = unlisted_entries(dir.get(), folder, inputs);
    return found;
  }
  std::vector<std::string> names;
  if (!read_manifest(dir.get(), &names, &found.refused)) return found;
  found.listed = true;
  for (const std::string &name : names) remove_listed(dir.get(), folder, name, inputs, &found);
  return found;
}

RunManifest::RunManifest(std::string folder, std::string identity,
                         const std::vector<std::string> &inputs)
    : folder_(std::move(folder)), identity_(std::move(identity)), started_(utc_now()) {
  tell(folder_, remove_previous_run(folder_, inputs));
  std::lock_guard<std::mutex> lock(mutex_);
  write("", "");
}

std::string RunManifest::file(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(files_.begin(), files_.end(), name) == files_.end()) {
    files_.push_back(name);
    write("", "");
  }
  return folder_ + "/" + name;
}

void RunManifest::finish(const std::string &parameters) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A listed file the run did not write after all (a side file its map did
  // not need, a picture a plug-in could not write) is left out.
  std::vector<std::string> written;
  for (const std::string &name : files_) {
    struct stat info;
    if (lstat((folder_ + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
      written.push_back(name);
  }
  files_ = written;
  write(utc_now(), parameters);
}

void RunManifest::write(const std::string &finished, const std::string &parameters) {
  std::string text = "{\n  \"program\": \"quindor\",\n  \"version\": " +
                     json_string(QUINDOR_VERSION) + ",\n" + identity_ +
                     "  \"started\": " + json_string(started_) + ",\n  \"finished\": " +
                     (finished.empty() ? "null" : json_string(finished)) +
                     ",\n  \"parameters\": " + (parameters.empty() ? "null" : parameters) +
                     ",\n  \"files\": [";
  for (size_t i = 0; i < files_.size(); ++i)
    text += std::string(i ? "," : "") + "\n    " + json_string(files_[i]);
  text += files_.empty() ? "]\n}\n" : "\n  ]\n}\n";
  // Synced, each time: the files it lists are (the pictures aside), and a
  // manifest lost in a crash would leave them to the next run unlisted.
  const std::string path = folder_ + "/" + kManifestName;
  if (!AtomicFile::write_whole(path, text)) throw std::runtime_error("cannot write " + path);
}

}  // namespace quindor
