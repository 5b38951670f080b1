/*
 * shedvote.cpp - the MV-Watershed plug-in: majority-vote fusion
 * of the host's classification map with a watershed segmentation, which
 * arrives row-major and is left as it is.  The run itself is shared with
 * the RQS vote (majority_vote/).
 */
#include "majority_vote/majority_vote_run.h"

QUINDOR_MAJORITY_VOTE_PLUGIN("MV-Watershed", "Majority Voting for Watershed",
                             quindor::majority_vote::SegmentationOrder::kRowMajor)
