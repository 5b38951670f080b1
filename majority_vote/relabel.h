/*
 * relabel.h - numbering the regions of a root-pointer segmentation map and
 * picking a region's winning class.  In a root-pointer map every entry holds
 * the position of its region's root and a root holds its own position; the
 * regions are numbered 1, 2, ... in the order of their roots' positions.
 */
#ifndef QUINDOR_MAJORITY_VOTE_RELABEL_H
#define QUINDOR_MAJORITY_VOTE_RELABEL_H

#include "cubedata.h"
#include "quindor_export.h"

extern "C" {
// Writes each root's region number into `relabels` (other entries are left
// alone) and returns the number of regions.
QUINDOR_EXPORT int relabelRegionRoots(const int *labels, int *relabels, guint32 tam);
// Every entry takes its root's number.  Every entry of `labels` must name a
// root directly.
QUINDOR_EXPORT void relabelRegionPixels(const int *labels, int *relabels, guint32 tam);
// The label (index + 1) of the largest count; the lowest label on ties.
QUINDOR_EXPORT int voting(const int *vector, guint32 nclases);
}

#endif
