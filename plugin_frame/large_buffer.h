/*
 * large_buffer.h - scratch of many megabytes that threads fill at once.
 *
 * Every first write into a fresh 4 KiB page is a page fault, and faults of
 * many threads at once queue on the process's page tables; a buffer laid
 * out on 2 MiB boundaries and offered to the kernel for huge pages takes
 * one fault per 2 MiB instead.  The contents are whatever the caller writes,
 * so results do not depend on whether the kernel grants the huge pages.
 */
#ifndef QUINDOR_PLUGIN_FRAME_LARGE_BUFFER_H
#define QUINDOR_PLUGIN_FRAME_LARGE_BUFFER_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

namespace quindor {
namespace frame {

// malloc-compatible (release with std::free); nullptr when out of memory.
inline void *allocate_large(size_t bytes) {
  constexpr size_t kHuge = size_t(2) << 20;
  if (bytes < kHuge) return std::malloc(bytes ? bytes : 1);
  if (bytes > SIZE_MAX - kHuge) return nullptr;
  const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  void *buffer = std::aligned_alloc(kHuge, rounded);
  if (buffer != nullptr) madvise(buffer, rounded, MADV_HUGEPAGE);
  return buffer;
}

}  // namespace frame
}  // namespace quindor

#endif
