/*
 * spacial_smoothing.cpp - majority smoothing, column by column, in place.
 *
 * Each pass visits the pixels column by column, top to bottom, and a pixel
 * takes label k when more than ceil(T / (100 / majority)) of its T in-image
 * neighbours carry k.  Updates are seen at once by later pixels of the same
 * pass, so the scan order is part of the result.  Passes repeat until one
 * changes nothing.
 *
 * Only the labels present among the (at most 8) neighbours can pass the
 * threshold, so instead of clearing and scanning a count per label for every
 * pixel we count those few labels and test them in increasing order, which
 * gives exactly the same writes as testing all labels 0..n-1.
 */
#include "smoothing/spacial_smoothing.h"

#include <algorithm>
#include <cmath>

namespace {

struct Offset {
  int dx, dy;
};
// The four direct neighbours, then the diagonals.
constexpr Offset kNeighbours[8] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0},
                                   {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

}  // namespace

extern "C" void spacialSmoothing(int *mapa, int H, int V, int Numeroetiquetas, int neighbors,
                                 int majority) {
  if (mapa == nullptr || H <= 0 || V <= 0) return;
  const int visited = quindor::smoothing::neighbours_in_range(neighbors);
  majority = quindor::smoothing::majority_in_range(majority);
  const int64_t width = H, height = V;
  bool changed = true;
  while (changed) {
    changed = false;
    for (int64_t i = 0; i < width; ++i) {
      for (int64_t j = 0; j < height; ++j) {
        int labels[8];
        int counts[8];
        int distinct = 0;
        int T = 0;
        for (int n = 0; n < visited; ++n) {
          const int64_t x = i + kNeighbours[n].dx, y = j + kNeighbours[n].dy;
          if (x < 0 || x >= width || y < 0 || y >= height) continue;
          ++T;
          const int label = mapa[y * width + x];
          int slot = 0;
          while (slot < distinct && labels[slot] != label) ++slot;
          if (slot == distinct) {
            labels[distinct] = label;
            counts[distinct++] = 0;
          }
          ++counts[slot];
        }
        const double threshold = std::ceil(T / (100.0 / majority));
        // Labels in increasing order, as a scan over 0..n-1 would meet them.
        for (int a = 1; a < distinct; ++a)
          for (int b = a; b > 0 && labels[b - 1] > labels[b]; --b) {
            std::swap(labels[b - 1], labels[b]);
            std::swap(counts[b - 1], counts[b]);
          }
        int &pixel = mapa[j * width + i];
        for (int s = 0; s < distinct; ++s) {
          if (labels[s] < 0 || labels[s] >= Numeroetiquetas) continue;
          if (counts[s] > threshold && pixel != labels[s]) {
            pixel = labels[s];
            changed = true;
          }
        }
      }
    }
  }
}
