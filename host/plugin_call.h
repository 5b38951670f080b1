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

// Runs the plug-in; throws when it sets *fail.  Maps handed back by the
// plug-in replace the workspace's, sized from the image after the call.
void call_plugin(const ProcessingPlugin &plugin, Workspace &work,
                 const std::vector<std::string> &values);

// A ground truth of the image's size whose class count is `classes`, for
// runs without one.
Image synthetic_ground_truth(size_t width, size_t height, guint32 classes);

}  // namespace quindor

#endif
