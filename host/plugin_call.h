/*
 * plugin_call.h - one call of a processing plug-in with the host's records:
 * the open image, the ground truth and the two maps, exactly as the
 * application hands them over (addresses of its map pointers, a parameter
 * block, a failure flag), and the ownership rules afterwards.
 */
#ifndef QUINDOR_HOST_PLUGIN_CALL_H
#define QUINDOR_HOST_PLUGIN_CALL_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/image_files.h"
#include "host/plugin_registry.h"

namespace quindor {

struct Workspace {
  Image image;
  Image ground_truth;
  LabelMap classification;  // data may stay null: no map yet
  LabelMap segmentation;
};

// Creates plugins/output under the working directory, where plug-ins write
// their inspection images.
void ensure_output_folder();

// The folder plug-ins work in.  They write their inspection images under
// plugins/output of their working directory, so the host creates that in
// the folder and runs each call on a thread of its own whose working
// directory is the folder: nothing then depends on where quindor was
// started or whether anything can be written there, and the rest of the
// process (a Python interpreter, other calls) keeps its own.  An empty
// path is the current directory; temporary() is a fresh folder in $TMPDIR
// (or /tmp) that goes, with its contents, when the object does.
class InspectionFolder {
 public:
  explicit InspectionFolder(const std::string &path = "");
  static InspectionFolder temporary();
  ~InspectionFolder();
  InspectionFolder(InspectionFolder &&other) noexcept;
  InspectionFolder(const InspectionFolder &) = delete;
  InspectionFolder &operator=(const InspectionFolder &) = delete;
  InspectionFolder &operator=(InspectionFolder &&) = delete;
  const std::string &path() const { return path_; }  // absolute; empty: the current folder
  // Where a plug-in's inspection image `name` (e.g. "watershed.pgm") lands.
  std::string output_file(const std::string &name) const;

 private:
  struct Made {};
  InspectionFolder(Made, std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool remove_ = false;
};

// Held while the plug-in runs: each plug-in library has one `mensaje`, so
// calls of one plug-in never overlap, while different plug-ins may run at
// once.  Recursive, so that a caller may hold it around call_plugin to read
// what the call left behind (its inspection images) before the next call.
std::recursive_mutex &plugin_lock(const ProcessingPlugin &plugin);

// Runs the plug-in under its lock, with `folder` as its working directory;
// throws when it sets *fail.  Maps handed back by the plug-in replace the
// workspace's, sized from the image after the call.
void call_plugin(const ProcessingPlugin &plugin, Workspace &work,
                 const std::vector<std::string> &values,
                 const InspectionFolder &folder = InspectionFolder());

// A ground truth of the image's size whose class count is `classes`, for
// runs without one.
Image synthetic_ground_truth(size_t width, size_t height, guint32 classes);

}  // namespace quindor

#endif
