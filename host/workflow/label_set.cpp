/*
 * label_set.cpp - distinct labels by sorting a copy, lookups by binary
 * search: memory and time follow the pixels and the classes present, never
 * the size of the label values.
 */
#include "host/workflow/label_set.h"

#include <algorithm>

namespace quindor {

LabelSet::LabelSet(const uint32_t *labels, size_t count) {
  present_.assign(labels, labels + count);
  std::sort(present_.begin(), present_.end());
  present_.erase(std::unique(present_.begin(), present_.end()), present_.end());
  if (!present_.empty() && present_.front() == 0) present_.erase(present_.begin());
  present_.shrink_to_fit();
}

uint32_t LabelSet::dense(uint32_t original) const {
  const auto at = std::lower_bound(present_.begin(), present_.end(), original);
  if (original == 0 || at == present_.end() || *at != original) return 0;
  return uint32_t(at - present_.begin()) + 1;
}

void LabelSet::to_dense(uint32_t *labels, size_t count) const {
  for (size_t i = 0; i < count; ++i) labels[i] = dense(labels[i]);
}

void LabelSet::to_original(uint32_t *labels, size_t count) const {
  for (size_t i = 0; i < count; ++i)
    labels[i] = labels[i] <= present_.size() ? original(labels[i]) : 0;
}

std::string LabelSet::absent_ranges() const {
  std::string text;
  uint32_t next = 1;  // the first label not yet accounted for
  for (uint32_t label : present_) {
    if (label > next) {
      text += (text.empty() ? "" : ", ") + std::to_string(next);
      if (label - 1 > next) text += "-" + std::to_string(label - 1);
    }
    next = label + 1;
  }
  return text;
}

uint64_t LabelSet::absent_count() const {
  return present_.empty() ? 0 : uint64_t(present_.back()) - present_.size();
}

}  // namespace quindor
