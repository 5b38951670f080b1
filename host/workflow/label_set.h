/*
 * label_set.h - the classes a ground truth actually holds.  Label values
 * are whatever the scene's authors chose (1..16, or 1000, 2000, ...), and
 * everything sized by "the largest label" would grow with the value rather
 * than with the number of classes; so the workflow numbers the labels
 * present 1..K in increasing order, works and calls the plug-ins in those
 * numbers, and turns every map back into the original values before it is
 * written or shown.  The order is kept, so ties that plug-ins break by the
 * lowest label fall the same way in both numberings.
 */
#ifndef QUINDOR_WORKFLOW_LABEL_SET_H
#define QUINDOR_WORKFLOW_LABEL_SET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quindor {

class LabelSet {
 public:
  // The distinct non-zero labels of `labels` (0 is unlabelled).
  LabelSet(const uint32_t *labels, size_t count);

  uint32_t classes() const { return uint32_t(present_.size()); }
  // Dense number 1..K of an original label; 0 for 0 and for labels not present.
  uint32_t dense(uint32_t original) const;
  // Original label of a dense number; 0 stays 0.
  uint32_t original(uint32_t dense) const { return dense == 0 ? 0 : present_[dense - 1]; }
  const std::vector<uint32_t> &present() const { return present_; }

  void to_dense(uint32_t *labels, size_t count) const;
  void to_original(uint32_t *labels, size_t count) const;

  // "2-9, 11": the labels of 1..largest that no pixel holds, as ranges (at
  // most K of them, however large the values); empty when none is missing.
  std::string absent_ranges() const;
  uint64_t absent_count() const;

 private:
  std::vector<uint32_t> present_;  // increasing
};

}  // namespace quindor

#endif
