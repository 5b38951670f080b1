/*
 * majority_vote_run.h - the run shared by the two majority-vote plug-ins:
 * every region of the host's segmentation map gets the class most of its
 * pixels have in the classification map, which is overwritten with the
 * result and written to plugins/output/majorityVote.pgm.  The plug-ins
 * differ only in the order their segmentation arrives in.
 */
#ifndef QUINDOR_MAJORITY_VOTE_RUN_H
#define QUINDOR_MAJORITY_VOTE_RUN_H

#include "cubedata.h"
#include "plugin_frame.h"

namespace quindor::majority_vote {

enum class SegmentationOrder {
  kRowMajor,     // a watershed segmentation; left as it is
  kColumnMajor,  // an RQS segmentation; handed back as row-major region numbers
};

// The help text body both plug-ins append after their title line.
extern const char kHelpBody[];

void run_majority_vote(frame::RunFrame &frame, image_struct *ground_truth,
                       guint32 **clasificacion, guint32 **segmentacion, SegmentationOrder order);

}  // namespace quindor::majority_vote

#endif
