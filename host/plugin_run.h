/*
 * plugin_run.h - one plug-in run on maps already in memory, as `quindor
 * run` and the Python module both do it: the segmentation in the form the
 * vote reads, the labels present numbered 1..K for the plug-in and the
 * original values written back, a ground truth made when none is given,
 * a warning per value the plug-in will bring into range, and the call in
 * an inspection folder.  Written once so that both give the same bits.
 */
#ifndef QUINDOR_HOST_PLUGIN_RUN_H
#define QUINDOR_HOST_PLUGIN_RUN_H

#include <string>
#include <vector>

#include "host/plugin_call.h"

namespace quindor {

// `work` holds the image and the maps given (a map's data null when not
// given); `truth` the ground truth, or no data when there is none.  Maps
// must have the image's size.  Prints one line on the segmentation's form
// for the votes.  On return the workspace's maps carry the original label
// values.  Returns the wall-clock seconds of the plug-in's own call.
double run_plugin_on_maps(const ProcessingPlugin &plugin, Workspace &work, LabelMap truth,
                          const std::vector<std::string> &values, const InspectionFolder &folder);

}  // namespace quindor

#endif
