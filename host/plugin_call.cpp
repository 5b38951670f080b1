/*
 * plugin_call.cpp - calling `run` and taking the maps back.
 */
#include "plugin_call.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quindor {

namespace {

void make_folders(const std::string &base) {
  const std::string prefix = base.empty() ? "" : base + "/";
  for (const char *dir : {"plugins", "plugins/output"}) {
    const std::string path = prefix + dir;
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  }
}

// Moves into a folder for its lifetime and back to where it was.  The way
// back is held open (O_PATH needs no permission on the folder itself).
class WorkingDirectoryChange {
 public:
  explicit WorkingDirectoryChange(const std::string &path) {
    if (path.empty()) return;
    previous_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (previous_ < 0 || chdir(path.c_str()) != 0) {
      const std::string reason = std::strerror(errno);
      if (previous_ >= 0) close(previous_);
      throw std::runtime_error("cannot work in " + path + ": " + reason);
    }
  }
  ~WorkingDirectoryChange() {  // only reached without leave() when unwinding
    if (previous_ < 0) return;
    if (fchdir(previous_) != 0) std::perror("quindor: cannot return to the working directory");
    close(previous_);
  }
  void leave() {
    if (previous_ < 0) return;
    const bool back = fchdir(previous_) == 0;
    close(previous_);
    previous_ = -1;
    if (!back) throw std::runtime_error("cannot return to the working directory");
  }
  WorkingDirectoryChange(const WorkingDirectoryChange &) = delete;
  WorkingDirectoryChange &operator=(const WorkingDirectoryChange &) = delete;

 private:
  int previous_ = -1;
};

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return std::remove(path);
}

}  // namespace

void ensure_output_folder() { make_folders(""); }

InspectionFolder::InspectionFolder(const std::string &path) {
  if (path.empty()) {
    make_folders("");
    return;
  }
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  char absolute[PATH_MAX];
  if (realpath(path.c_str(), absolute) == nullptr)
    throw std::runtime_error("cannot find " + path + ": " + std::strerror(errno));
  path_ = absolute;
  make_folders(path_);
}

InspectionFolder InspectionFolder::temporary() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quindor-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create the temporary folder " + pattern + ": " +
                             std::strerror(errno));
  InspectionFolder folder(pattern);
  folder.remove_ = true;
  return folder;
}

InspectionFolder::InspectionFolder(InspectionFolder &&other) noexcept
    : path_(std::move(other.path_)), remove_(other.remove_) {
  other.remove_ = false;
}

InspectionFolder::~InspectionFolder() {
  if (remove_) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string InspectionFolder::output_file(const std::string &name) const {
  return (path_.empty() ? "" : path_ + "/") + "plugins/output/" + name;
}

void call_plugin(const ProcessingPlugin &plugin, Workspace &work,
                 const std::vector<std::string> &values, const InspectionFolder &folder) {
  std::vector<guchar> block = plugin.parameter_block(values);
  WorkingDirectoryChange into(folder.path());
  // The plug-in may free these blocks and store new ones through the pointers.
  guint32 *classification = work.classification.data;
  guint32 *segmentation = work.segmentation.data;
  work.classification.data = nullptr;
  work.segmentation.data = nullptr;
  int fail = 0;
  plugin.run(work.image.get(), nullptr, work.ground_truth.get(), &classification, &segmentation,
             block.empty() ? nullptr : block.data(), &fail);
  const size_t width = get_image_width(work.image.get());
  const size_t height = get_image_height(work.image.get());
  // Maps always have the image's size; a map handed back is the host's now.
  for (auto [map, block_after] : {std::pair<LabelMap *, guint32 *>{&work.classification, classification},
                                  {&work.segmentation, segmentation}}) {
    map->data = block_after;
    map->width = block_after ? width : 0;
    map->height = block_after ? height : 0;
  }
  into.leave();
  if (fail != 0) throw std::runtime_error(plugin.id + " reported a failure");
}

Image synthetic_ground_truth(size_t width, size_t height, guint32 classes) {
  Image gt = make_image(guint32(width), guint32(height), 1, BV);
  if (width * height > 0) get_image_data(gt.get())[0] = classes;
  return gt;
}

}  // namespace quindor
