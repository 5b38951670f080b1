/*
 * large_pages.h - asks the kernel to back a large block of samples with
 * huge pages, before anything is written to it.
 *
 * A cube of doubles is gigabytes: with 4 KiB pages its first writes take
 * one fault each, some 400 000 for 1.6 GB, and giving it back unmaps as
 * many; on this kind of machine that is a tenth of a second or more each
 * way, on one thread, for every cube a run makes.  With 2 MiB pages both
 * are some 500 times fewer.  The advice changes no sample, so no result;
 * where the system has no such pages, or turned them off, it does nothing.
 * Header-only, so libcubedata, the host and the plug-ins share it without
 * another export.
 */
#ifndef QUINDOR_LARGE_PAGES_H
#define QUINDOR_LARGE_PAGES_H

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace quindor {

// Blocks below this keep their pages: a huge page there would hold more
// untouched memory than the faults it saves are worth.
constexpr size_t kLargePageBlock = size_t(32) << 20;

// Advises the block `start` that malloc, calloc or realloc returned for
// `bytes`.  Call it right after, before the block is written.  Only a
// block with a mapping of its own is advised, and the whole mapping:
// advice on part of one splits it in two, and realloc can then no longer
// grow the block by remapping it, but copies it.  The mapping is the page
// before `start` (malloc's own header) to the end of the usable size.
inline void advise_large_pages(void *start, size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (start == nullptr || bytes < kLargePageBlock) return;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = at / page * page, end = at + malloc_usable_size(start);
  if (end % page != 0 || at - first > 64) return;  // not a mapping of its own
  madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

}  // namespace quindor

#endif
