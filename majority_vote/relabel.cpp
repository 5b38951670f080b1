/*
 * relabel.cpp - region numbering and the vote rule.  The map already points
 * straight at the roots, so two linear passes number every pixel; no
 * sorting or union-find is needed.
 */
#include "majority_vote/relabel.h"

extern "C" QUINDOR_EXPORT int relabelRegionRoots(const int *labels, int *relabels, guint32 tam) {
  int regions = 0;
  for (guint32 i = 0; i < tam; ++i)
    if (labels[i] == int(i)) relabels[i] = ++regions;
  return regions;
}

extern "C" QUINDOR_EXPORT void relabelRegionPixels(const int *labels, int *relabels, guint32 tam) {
  for (guint32 i = 0; i < tam; ++i) relabels[i] = relabels[labels[i]];
}

extern "C" QUINDOR_EXPORT int voting(const int *vector, guint32 nclases) {
  guint32 winner = 0;
  for (guint32 i = 0; i < nclases; ++i)
    if (vector[i] > vector[winner]) winner = i;
  return int(winner) + 1;
}
