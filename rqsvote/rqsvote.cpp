/*
 * rqsvote.cpp - the MV-RQS plug-in: majority-vote fusion of the
 * host's classification map with an RQS segmentation, which arrives
 * column-major and is handed back as row-major region numbers 1, 2, ...
 * The run itself is shared with the watershed vote (majority_vote/).
 */
#include "majority_vote/majority_vote_run.h"

QUINDOR_MAJORITY_VOTE_PLUGIN("MV-RQS", "Majority Voting for RQS",
                             quindor::majority_vote::SegmentationOrder::kColumnMajor)
