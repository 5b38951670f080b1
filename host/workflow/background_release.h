/*
 * background_release.h - freeing the images a run no longer needs without
 * waiting on the kernel more than need be.
 *
 * Giving a cube's pages back takes the kernel about 0.14 s per 1.6 GB on
 * one thread.  The pages go in slices of 64 MB (madvise), each holding the
 * process's address-space lock for reading only and briefly, where one
 * unmapping of the whole block would hold up every mapping made meanwhile
 * until its last page is gone.  release() does it on a thread of its own,
 * for an image whose memory nothing is about to take the place of;
 * free_samples_now() on the OpenMP threads, for samples whose place the
 * next image takes at once (the two side by side would raise the run's
 * peak).  The block itself is freed after.  The threads are joined when
 * the releaser goes (at the latest when the run ends).
 */
#ifndef QUINDOR_WORKFLOW_BACKGROUND_RELEASE_H
#define QUINDOR_WORKFLOW_BACKGROUND_RELEASE_H

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "host/image_files.h"

namespace quindor {

class BackgroundRelease {
 public:
  BackgroundRelease() = default;
  BackgroundRelease(const BackgroundRelease &) = delete;
  BackgroundRelease &operator=(const BackgroundRelease &) = delete;
  ~BackgroundRelease() {
    for (std::thread &t : threads_) t.join();
  }

  // The image's samples (the record stays, without them).
  static void free_samples_now(image_struct *image) {
    give_back_pages(image, true);
    free_image_data(image);
  }

  void release(Image image) {
    image_struct *record = image.release();
    threads_.emplace_back([record] {
      give_back_pages(record, false);
      Image(record).reset();
    });
  }

 private:
  // The whole pages of the image's samples, which no one reads again.
  static void give_back_pages(image_struct *image, bool on_threads) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(get_image_data(image));
    if (start == 0) return;
    const size_t bytes = size_t(get_image_width(image)) * get_image_height(image) *
                         get_image_bands(image) * sizeof(double);
    constexpr uintptr_t kSlice = uintptr_t(64) << 20;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (start + page - 1) / page * page, end = (start + bytes) / page * page;
    const int64_t slices = end > first ? int64_t((end - first + kSlice - 1) / kSlice) : 0;
#pragma omp parallel for schedule(static) if (on_threads)
    for (int64_t i = 0; i < slices; ++i) {
      const uintptr_t at = first + uintptr_t(i) * kSlice;
      madvise(reinterpret_cast<void *>(at), std::min(kSlice, end - at), MADV_DONTNEED);
    }
  }

  std::vector<std::thread> threads_;
};

}  // namespace quindor

#endif
