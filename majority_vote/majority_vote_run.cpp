/*
 * majority_vote_run.cpp - the fusion run.  Every input is checked before
 * anything is changed (missing records, a map too large for 32-bit region
 * numbers, class labels above the number of classes, segmentation entries
 * out of range or caught in a cycle), so a failed run leaves both maps as
 * they were.  Chains (entries pointing at a non-root) are resolved to their
 * root first.  Label 0 is a pixel without class: it casts no vote, and a
 * region where nobody votes gets 0.
 */
#include "majority_vote_run.h"

#include <omp.h>
#include <sys/time.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "label_map_writer.h"
#include "openmp_run.h"
#include "relabel.h"
#include "root_resolution.h"

namespace quindor::majority_vote {

namespace {

constexpr const char kLabelMapFile[] = "plugins/output/majorityVote.pgm";

double seconds_between(const timeval &start, const timeval &stop) {
  return double(stop.tv_sec - start.tv_sec) + double(stop.tv_usec - start.tv_usec) * 1e-6;
}

}  // namespace

void run_majority_vote(frame::RunFrame &frame, image_struct *ground_truth,
                       guint32 **clasificacion, guint32 **segmentacion, SegmentationOrder order) {
  if (ground_truth == nullptr || clasificacion == nullptr || *clasificacion == nullptr ||
      segmentacion == nullptr || *segmentacion == nullptr) {
    frame.fail("MV: the ground truth, the classification map or the segmentation map is missing.\n");
    return;
  }
  const size_t width = get_image_width(ground_truth), height = get_image_height(ground_truth);
  const guint32 nclases = image_classes_number(ground_truth);

  // The thread count set here is the host's again when the run returns.
  const frame::OpenMpRun openmp{frame::OpenMpRun::SettingsOnly()};
  frame.print("%s ======> %d\n", "Maximum OpenMP Threads", omp_get_max_threads());
  omp_set_num_threads(omp_get_max_threads());

  guint32 *elm = *clasificacion;
  guint32 *wshed = *segmentacion;
  const size_t N = width * height;
  if (N > size_t(INT_MAX) || width > size_t(INT_MAX) || height > size_t(INT_MAX)) {
    frame.fail("MV: the maps are too large for 32-bit region numbers.\n");
    return;
  }
  for (size_t p = 0; p < N; ++p) {
    if (elm[p] > nclases) {
      frame.print("MV: class label %u at pixel %zu is above the %u classes.\n", elm[p], p,
                  nclases);
      frame.fail("MV: the maps were left unchanged.\n");
      return;
    }
  }
  std::vector<int32_t> resolved;
  const RootCheck check = resolve_roots(wshed, N, resolved);
  if (check.status == RootCheck::kOutOfRange) {
    frame.print("MV: segmentation entry %u at position %zu is outside 0..%zu.\n",
                wshed[check.position], check.position, N - 1);
    frame.fail("MV: the maps were left unchanged.\n");
    return;
  }
  if (check.status == RootCheck::kCycle) {
    frame.print("MV: the segmentation entries from position %zu form a cycle without a root.\n",
                check.position);
    frame.fail("MV: the maps were left unchanged.\n");
    return;
  }
  const int *labels = check.status == RootCheck::kResolved
                          ? resolved.data()
                          : reinterpret_cast<const int *>(wshed);

  // All tables are had before any map is written.
  const size_t regions = check.roots;
  if (nclases != 0 && regions > SIZE_MAX / sizeof(int) / nclases) {
    frame.fail("MV: the vote table would be too large.\n");
    return;
  }
  std::unique_ptr<int[]> region_of_pixel(order == SegmentationOrder::kColumnMajor ? new int[N]()
                                                                                 : new int[N]);
  std::vector<int> votes_per_region(regions * nclases, 0);
  std::vector<int> ganadorRegiones(regions, 0);

  timeval start, stop;
  gettimeofday(&start, nullptr);
  const int nRegiones = relabelRegionRoots(labels, region_of_pixel.get(), guint32(N));
  relabelRegionPixels(labels, region_of_pixel.get(), guint32(N));
  if (order == SegmentationOrder::kColumnMajor) {
    for (size_t x = 0; x < width; ++x)
      for (size_t y = 0; y < height; ++y)
        wshed[y * width + x] = guint32(region_of_pixel[x * height + y]);
    for (size_t p = 0; p < N; ++p) region_of_pixel[p] = int(wshed[p]);
  }
  gettimeofday(&stop, nullptr);
  const double tprep = seconds_between(start, stop);
  frame.print("%s: %f %s\n", "Preprocessing time", tprep, "seconds");
  frame.print("%s: %d \n", "Number of Wshed regions", nRegiones);

  gettimeofday(&start, nullptr);
  for (size_t p = 0; p < N; ++p)
    if (elm[p] != 0) ++votes_per_region[size_t(region_of_pixel[p] - 1) * nclases + (elm[p] - 1)];
  for (size_t r = 0; r < size_t(nRegiones); ++r) {
    const int *row = votes_per_region.data() + r * nclases;
    const int winner = voting(row, nclases);
    // A region whose pixels are all without class has an all-zero row.
    ganadorRegiones[r] = nclases != 0 && row[winner - 1] > 0 ? winner : 0;
  }
  for (size_t p = 0; p < N; ++p) elm[p] = guint32(ganadorRegiones[size_t(region_of_pixel[p] - 1)]);
  gettimeofday(&stop, nullptr);
  const double treg = seconds_between(start, stop);
  frame.print("%s: %f %s\n", "MajorityVote ELM+WSHED time", treg, "seconds");
  frame.print("%s: %f %s\n", "Total majorityVote ELM+WSHED time", tprep + treg, "seconds");
  frame.print("%f\n", tprep + treg);

  // The label map only shows the fused map, which the host holds by now: one
  // that cannot be written is reported on standard error and the run still
  // succeeds (the host checks the picture when it wants one).
  write_label_map(int(height), int(width), elm, kLabelMapFile, nclases);
}

}  // namespace quindor::majority_vote
