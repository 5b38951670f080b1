/*
 * progress.cpp - the one stage observer of the process.
 */
#include "host/progress.h"

#include <atomic>

namespace quindor {

namespace {
std::atomic<StageObserver> observer{nullptr};
}  // namespace

void set_stage_observer(StageObserver o) { observer = o; }

void report_stage(int number, int total, const char *name, bool finished) {
  if (StageObserver o = observer.load()) o(number, total, name, finished);
}

}  // namespace quindor
