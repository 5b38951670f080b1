/*
 * plugin_call.h - one call of a processing plug-in with the host's records:
 * the open image, the ground truth and the two maps, exactly as the
 * application hands them over (addresses of its map pointers, a parameter
 * block, a failure flag), and the ownership rules afterwards.
 */
#ifndef QUINDOR_HOST_PLUGIN_CALL_H
#define QUINDOR_HOST_PLUGIN_CALL_H

#include <string>
#include <vector>

#include "image_files.h"
#include "plugin_registry.h"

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
// the folder and moves into it for each call: nothing then depends on where
// quindor was started or whether anything can be written there.  An empty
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
  std::string path_;
  bool remove_ = false;
};

// Runs the plug-in with `folder` as its working directory; throws when it
// sets *fail.  Maps handed back by the plug-in replace the workspace's,
// sized from the image after the call.
void call_plugin(const ProcessingPlugin &plugin, Workspace &work,
                 const std::vector<std::string> &values,
                 const InspectionFolder &folder = InspectionFolder());

// A ground truth of the image's size whose class count is `classes`, for
// runs without one.
Image synthetic_ground_truth(size_t width, size_t height, guint32 classes);

}  // namespace quindor

#endif
