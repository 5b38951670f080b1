/*
 * segmentation_forms.h - the two forms a segmentation map arrives in and
 * the one each majority vote reads.  The votes read a root map: every
 * pixel holds the position of its region's root pixel, and the root holds
 * its own position; `shedvote` numbers positions row-major (y * width + x),
 * as `watershed` writes them, and `rqsvote` column-major (x * height + y),
 * as RQS does.  Other tools write region labels instead, one integer per
 * region.  The host accepts either and hands each vote the form it reads.
 */
#ifndef QUINDOR_HOST_SEGMENTATION_FORMS_H
#define QUINDOR_HOST_SEGMENTATION_FORMS_H

#include <cstddef>
#include <string>

#include "host/image_files.h"

namespace quindor {

enum class RootOrder { kRowMajor, kColumnMajor };

struct SegmentationForm {
  bool root_map = false;  // true: used as it was; false: read as region labels
  size_t regions = 0;
};

// The order a vote plug-in reads its segmentation in; false for any other plug-in.
bool vote_root_order(const std::string &plugin_id, RootOrder *order);

// `map` holds the segmentation as an image (pixel (x, y) at y * width + x).
// A root map of `order` (every entry a position whose own entry is itself)
// is kept; any other map is read as region labels, 0 being a label like any
// other, and becomes a root map of `order` whose roots are each region's
// first pixel in that order.  Either way `map` ends up as the buffer the
// plug-in reads: for column-major, entry x * height + y is pixel (x, y).
SegmentationForm prepare_segmentation(LabelMap &map, RootOrder order);

// One line for the console: which form was found and what was done with it.
std::string describe_segmentation(const SegmentationForm &form, RootOrder order);

// What a plug-in expects of its segmentation map, for `quindor plugins`;
// empty for plug-ins that take none.
std::string segmentation_expectation(const std::string &plugin_id);

}  // namespace quindor

#endif
