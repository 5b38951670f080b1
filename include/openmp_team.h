/*
 * openmp_team.h - an OpenMP team no larger than the threads that can be had.
 *
 * The OpenMP runtime ends the whole process when it cannot start a member of
 * a team (an address-space limit that leaves no room for a thread's stack,
 * a process-count or pids limit).  Every result here is the same at any
 * thread count, so a call or stage that opens parallel regions first finds
 * how many threads can actually be started and caps its thread count there
 * for its duration, down to one thread, which needs none.
 *
 * The count is found by starting threads with the attributes the runtime
 * uses (its stack size) and joining them again: once per call, in the
 * outermost guard on the calling thread; nested guards keep the cap already
 * found and start nothing.  Members granted to calls still running are kept
 * apart, so calls on several threads at once do not count the same threads.
 * A call that could not have its full team hands its members back when it
 * ends, so the next call, which may start on another thread, can have them.
 *
 * The state is process-wide, so it lives in libcubedata, which the host and
 * every plug-in share; the functions never throw.
 */
#ifndef QUINDOR_OPENMP_TEAM_H
#define QUINDOR_OPENMP_TEAM_H

#include "quindor_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int saved_threads;  // the thread count before the guard
  int team;           // the team the guard allows
  int granted;        // members (besides the calling thread) taken from the ledger
  int outermost;      // 1: this guard probed and holds the ledger entry
  int changed;        // 1: the thread count was lowered
} quindor_openmp_team;

// Caps the calling thread's OpenMP thread count at what can be had.
QUINDOR_EXPORT void quindor_openmp_team_begin(quindor_openmp_team *team);
// Gives the thread count and the granted members back.
QUINDOR_EXPORT void quindor_openmp_team_end(const quindor_openmp_team *team);

#ifdef __cplusplus
}

namespace quindor {

// The guard for a call or a stage: the cap holds while the object lives.
class OpenMpTeam {
 public:
  OpenMpTeam() { quindor_openmp_team_begin(&team_); }
  ~OpenMpTeam() { quindor_openmp_team_end(&team_); }
  OpenMpTeam(const OpenMpTeam &) = delete;
  OpenMpTeam &operator=(const OpenMpTeam &) = delete;
  int size() const { return team_.team; }

 private:
  quindor_openmp_team team_{};
};

}  // namespace quindor
#endif

#endif
