/*
 * majorityVoteRQS.cpp - the MV-RQS plug-in: majority-vote fusion of the
 * host's classification map with an RQS segmentation, which arrives
 * column-major and is handed back as row-major region numbers 1, 2, ...
 * The run itself is shared with the watershed vote (majority_vote/).
 */
#include <string>

#include "majority_vote_run.h"
#include "plugin_frame.h"

namespace {

using quindor::frame::PluginInfo;
using quindor::frame::RunFrame;

const char *help_text() {
  static const std::string text = std::string("Majority Voting for RQS") + quindor::majority_vote::kHelpBody;
  return text.c_str();
}

const PluginInfo kInfo = {7,
                          "MV-RQS",
                          "1.0",
                          "Quindor developers",
                          help_text(),
                          nullptr,
                          0,
                          "####################################### \n",
                          "###               MV                ### \n"};

}  // namespace

QUINDOR_PROCESSING_PLUGIN_QUERIES(kInfo)

extern "C" QUINDOR_EXPORT guint32 run(image_struct * /*image1*/, image_struct * /*image2*/,
                                      image_struct *ground_truth, guint32 **clasificacion,
                                      guint32 **segmentacion, guchar *param, int *fail) {
  return quindor::frame::guarded_run(kInfo, mensaje, param, fail, [&](RunFrame &frame) {
    quindor::majority_vote::run_majority_vote(frame, ground_truth, clasificacion, segmentacion,
                                              quindor::majority_vote::SegmentationOrder::kColumnMajor);
  });
}
