/*
 * root_resolution.cpp - range, chain and cycle check of a root-pointer map.
 * A first pass settles the common case (every entry in range and naming a
 * root) without any allocation; only a map with chains pays for a second,
 * path-following pass.
 */
#include "majority_vote/root_resolution.h"

namespace quindor::majority_vote {

RootCheck resolve_roots(const uint32_t *labels, size_t count, std::vector<int32_t> &resolved) {
  RootCheck check;
  resolved.clear();
  bool chains = false;
  for (size_t i = 0; i < count; ++i) {
    if (labels[i] >= count) {
      check.status = RootCheck::kOutOfRange;
      check.position = i;
      return check;
    }
    if (labels[i] == i) ++check.roots;
    else if (labels[labels[i]] != labels[i]) chains = true;
  }
  if (!chains) return check;

  constexpr int32_t kUnknown = -1, kOnPath = -2;
  resolved.assign(count, kUnknown);
  std::vector<size_t> path;
  for (size_t start = 0; start < count; ++start) {
    if (resolved[start] >= 0) continue;
    path.clear();
    size_t at = start;
    while (resolved[at] == kUnknown && labels[at] != at) {
      resolved[at] = kOnPath;
      path.push_back(at);
      at = labels[at];
    }
    if (resolved[at] == kOnPath) {
      check.status = RootCheck::kCycle;
      check.position = start;
      resolved.clear();
      return check;
    }
    const int32_t root = resolved[at] >= 0 ? resolved[at] : int32_t(at);
    resolved[at] = root;
    for (const size_t p : path) resolved[p] = root;
  }
  check.status = RootCheck::kResolved;
  return check;
}

}  // namespace quindor::majority_vote
