/*
 * root_resolution.h - checking a root-pointer segmentation map before it is
 * used: every entry must be a position of the map, and following entries
 * from any position must end at a root (an entry equal to its position).
 * Entries that point at a non-root are resolved to the root their chain
 * ends at, so the relabelling can rely on direct root pointers.
 */
#ifndef QUINDOR_MAJORITY_VOTE_ROOT_RESOLUTION_H
#define QUINDOR_MAJORITY_VOTE_ROOT_RESOLUTION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quindor::majority_vote {

struct RootCheck {
  enum Status { kDirect, kResolved, kOutOfRange, kCycle } status = kDirect;
  size_t position = 0;  // the offending position for kOutOfRange and kCycle
  size_t roots = 0;     // number of regions when valid
};

// kDirect: every entry already names a root (`resolved` is left empty).
// kResolved: chains found; `resolved` holds every position's root.
RootCheck resolve_roots(const uint32_t *labels, size_t count, std::vector<int32_t> &resolved);

}  // namespace quindor::majority_vote

#endif
