/*
 * background_release.h - images a run no longer needs, freed on a thread of
 * their own.
 *
 * Giving a cube's pages back to the system takes the kernel about 0.14 s
 * per 1.6 GB, and nothing the run does next waits on it: the next stage's
 * own pages come in no faster than these go.  The threads are joined when
 * the releaser goes (at the latest when the run ends).
 */
#ifndef QUINDOR_WORKFLOW_BACKGROUND_RELEASE_H
#define QUINDOR_WORKFLOW_BACKGROUND_RELEASE_H

#include <thread>
#include <utility>
#include <vector>

#include "image_files.h"

namespace quindor {

class BackgroundRelease {
 public:
  BackgroundRelease() = default;
  BackgroundRelease(const BackgroundRelease &) = delete;
  BackgroundRelease &operator=(const BackgroundRelease &) = delete;
  ~BackgroundRelease() {
    for (std::thread &t : threads_) t.join();
  }

  void release(Image image) {
    image_struct *record = image.release();
    threads_.emplace_back([record] { Image(record).reset(); });
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace quindor

#endif
