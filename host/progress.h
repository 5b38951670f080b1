/*
 * progress.h - where the workflow stands, for an embedding that shows it
 * its own way (the Python module's progress bar).  The workflow prints its
 * stage lines either way; an observer, when set, is told the same events.
 */
#ifndef QUINDOR_HOST_PROGRESS_H
#define QUINDOR_HOST_PROGRESS_H

namespace quindor {

// `number` of `total` stages, `name` started (finished false) or done.
// Called on the thread running the workflow; null: nobody is told.
using StageObserver = void (*)(int number, int total, const char *name, bool finished);
void set_stage_observer(StageObserver observer);
void report_stage(int number, int total, const char *name, bool finished);

}  // namespace quindor

#endif
