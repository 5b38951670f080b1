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
#include "plugin_frame/plugin_frame.h"

namespace quindor::majority_vote {

enum class SegmentationOrder {
  kRowMajor,     // a watershed segmentation; left as it is
  kColumnMajor,  // an RQS segmentation; handed back as row-major region numbers
};

void run_majority_vote(frame::RunFrame &frame, image_struct *ground_truth,
                       guint32 **clasificacion, guint32 **segmentacion, SegmentationOrder order);

}  // namespace quindor::majority_vote

// Everything a majority-vote plug-in exports: its name and title, and the
// order in which its segmentation arrives.
#define QUINDOR_MAJORITY_VOTE_PLUGIN(NAME, TITLE, ORDER)                                     \
  namespace {                                                                                \
  const char kHelp[] = TITLE "\n\n Algorithm to combine spectral-spatial information.\n"    \
                       "It combines information from a pixel level classifier\n"             \
                       "with a segmentation map. It creates a classification\n"              \
                       "map where each region of the segmentation map is\n"                  \
                       "classified to the mojority of the clasification map\n"               \
                       "in a pixel level for the pixels of the region.\n";                   \
  const quindor::frame::PluginInfo kInfo = {7,       NAME,    "1.0", "Quindor developers",      \
                                            kHelp,   nullptr, 0,                                \
                                            "####################################### \n",     \
                                            "###               MV                ### \n"};    \
  }                                                                                          \
  QUINDOR_PROCESSING_PLUGIN(kInfo, quindor::majority_vote::run_majority_vote(                \
                                       frame, ground_truth, clasificacion, segmentacion, ORDER))

#endif
