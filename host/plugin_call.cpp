/*
 * plugin_call.cpp - calling `run` and taking the maps back.
 */
#include "host/plugin_call.h"

#include "host/console.h"
#include "host/interrupt.h"

#include <omp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>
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

// Runs `job` with `path` as its working directory, on a thread of its own
// that has unshared its file-system context (unshare(CLONE_FS)): the change
// is seen by that thread and the threads it starts (a plug-in's OpenMP
// team), never by the rest of the process.  The caller's thread count goes
// with it, since OpenMP settings belong to the thread that made them.  A
// thread that cannot be started is a failure with a message: nothing has
// been called.
void run_in_directory(const std::string &path, const std::function<void()> &job) {
  if (path.empty()) {
    job();
    return;
  }
  const int threads = omp_get_max_threads();
  std::string failure;
  std::thread worker;
  try {
    worker = std::thread([&] {
      if (unshare(CLONE_FS) != 0 || chdir(path.c_str()) != 0) {
        failure = "cannot work in " + path + ": " + std::strerror(errno);
        return;
      }
      omp_set_num_threads(threads);
      job();
    });
  } catch (const std::system_error &e) {
    throw std::runtime_error(std::string("cannot start a thread for the plug-in: ") + e.what());
  }
  worker.join();
  if (!failure.empty()) throw std::runtime_error(failure);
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
  // Made, with its plugins/output, while listed, so that an interrupted run
  // removes it whole and nothing here creates anything in it afterwards.
  InspectionFolder folder(Made{}, make_temporary_folder(
                                      std::string(tmp && *tmp ? tmp : "/tmp") + "/quindor-XXXXXX",
                                      {"plugins", "plugins/output"}));
  folder.remove_ = true;
  return folder;
}

InspectionFolder::InspectionFolder(InspectionFolder &&other) noexcept
    : path_(std::move(other.path_)), remove_(other.remove_) {
  other.remove_ = false;
}

InspectionFolder::~InspectionFolder() {
  if (remove_) remove_temporary_folder(path_);
}

std::string InspectionFolder::output_file(const std::string &name) const {
  return (path_.empty() ? "" : path_ + "/") + "plugins/output/" + name;
}

std::recursive_mutex &plugin_lock(const ProcessingPlugin &plugin) {
  // One lock per loaded library (the same file opened twice is one library).
  static std::mutex table_guard;
  static std::map<const void *, std::recursive_mutex> locks;
  std::lock_guard<std::mutex> hold(table_guard);
  return locks[plugin.handle];
}

void call_plugin(const ProcessingPlugin &plugin, Workspace &work,
                 const std::vector<std::string> &values, const InspectionFolder &folder) {
  std::vector<guchar> block = plugin.parameter_block(values);
  // The plug-in may free these blocks and store new ones through the pointers.
  guint32 *classification = work.classification.data;
  guint32 *segmentation = work.segmentation.data;
  work.classification.data = nullptr;
  work.segmentation.data = nullptr;
  int fail = 0;
  std::string failure;
  try {
    std::lock_guard<std::recursive_mutex> hold(plugin_lock(plugin));
    PluginConsole console;  // the banner shown only when asked, or when the call fails
    run_in_directory(folder.path(), [&] {
      plugin.run(work.image.get(), nullptr, work.ground_truth.get(), &classification,
                 &segmentation, block.empty() ? nullptr : block.data(), &fail);
    });
    if (fail != 0) console.show();
  } catch (const std::exception &e) {
    failure = e.what();  // the plug-in did not run: the maps go back as they were
  }
  const size_t width = get_image_width(work.image.get());
  const size_t height = get_image_height(work.image.get());
  // Maps always have the image's size; a map handed back is the host's now.
  for (auto [map, block_after] : {std::pair<LabelMap *, guint32 *>{&work.classification, classification},
                                  {&work.segmentation, segmentation}}) {
    map->data = block_after;
    map->width = block_after ? width : 0;
    map->height = block_after ? height : 0;
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  if (fail != 0) throw std::runtime_error(plugin.id + " reported a failure");
}

Image synthetic_ground_truth(size_t width, size_t height, guint32 classes) {
  Image gt = make_image(guint32(width), guint32(height), 1, BV);
  if (width * height > 0) get_image_data(gt.get())[0] = classes;
  return gt;
}

}  // namespace quindor
