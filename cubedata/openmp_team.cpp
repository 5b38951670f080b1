/*
 * openmp_team.cpp - the team cap of openmp_team.h.
 *
 * How many threads can be had is learnt by starting them: a limit on the
 * address space, on the user's processes or on a cgroup's pids all show as
 * a thread that cannot be started, and nothing cheaper covers all three.
 * The probe's threads are created as the runtime creates its own (default
 * attributes, its stack size from OMP_STACKSIZE or GOMP_STACKSIZE) and all
 * wait at a gate, so they exist at once, as a team's members do; then they
 * are joined.  The C library keeps the stacks of joined threads for reuse,
 * so the team started next mostly takes those very stacks.
 *
 * The ledger holds the members granted to guards still running on other
 * threads.  Their teams may not have started yet at the moment of a probe,
 * or be smaller (a region of fewer threads lets the runtime's surplus
 * threads end, and a later, larger region starts them again), so the probe
 * asks for as many threads beyond its own wish and grants only what is left
 * once they are set aside.  Probes are taken one at a time.
 *
 * A count beyond four threads a core (64 at least) is held there before the
 * probe: more cannot run at once, and each would cost a start and a join.
 *
 * What this cannot see: threads or memory that other processes, or this
 * one outside OpenMP, take between the probe and the team's start.
 */
#include "openmp_team.h"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// The largest team a guard allows.
int most_threads(int wanted) { return std::min(wanted, std::max(64, 4 * omp_get_num_procs())); }

pthread_mutex_t ledger_lock = PTHREAD_MUTEX_INITIALIZER;
int granted_elsewhere = 0;  // members held by the running outermost guards

pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;

// The cap in force on this thread (0: no guard is running on it), and the
// members its outermost guard holds in the ledger.
thread_local int cap_in_force = 0;
thread_local int granted_here = 0;

// A child of fork has only the forking thread: the ledger holds that
// thread's members alone, and no other thread can hold the lock there.
[[maybe_unused]] const bool fork_handlers = [] {
  return pthread_atfork([] { pthread_mutex_lock(&ledger_lock); },
                        [] { pthread_mutex_unlock(&ledger_lock); },
                        [] {
                          granted_elsewhere = granted_here;
                          pthread_mutex_unlock(&ledger_lock);
                        }) == 0;
}();

// The stack size the runtime gives its threads, when set: a number with an
// optional unit B, K, M or G (kilobytes without one).  0 when unset or not
// a size, as the runtime then keeps the default.
size_t runtime_stack_size() {
  for (const char *name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char *text = std::getenv(name);
    if (text == nullptr) continue;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0) return 0;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    unsigned shift = 10;
    switch (std::tolower(static_cast<unsigned char>(*end))) {
      case '\0': break;
      case 'b': shift = 0; ++end; break;
      case 'k': ++end; break;
      case 'm': shift = 20; ++end; break;
      case 'g': shift = 30; ++end; break;
      default: return 0;
    }
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0' || value > (~0ull >> shift)) return 0;
    return size_t(value << shift);
  }
  return 0;
}

void *wait_at_gate(void *) {
  pthread_mutex_lock(&gate);
  pthread_mutex_unlock(&gate);
  return nullptr;
}

// How many of `wanted` threads can exist at once besides the caller's.
int startable_threads(int wanted) {
  if (wanted <= 0) return 0;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  if (const size_t stack = runtime_stack_size()) pthread_attr_setstacksize(&attributes, stack);
  std::vector<pthread_t> threads;
  try {
    threads.reserve(size_t(wanted));
  } catch (...) {
    pthread_attr_destroy(&attributes);
    return 0;
  }
  pthread_mutex_lock(&gate);
  for (int i = 0; i < wanted; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, wait_at_gate, nullptr) != 0) break;
    threads.push_back(thread);
  }
  pthread_mutex_unlock(&gate);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return int(threads.size());
}

}  // namespace

void quindor_openmp_team_begin(quindor_openmp_team *team) {
  *team = quindor_openmp_team();
  const int wanted = std::max(1, omp_get_max_threads());
  team->saved_threads = wanted;
  team->team = wanted;
  int cap = wanted;
  if (omp_in_parallel()) {
    // A member of a running team: a region here would start a nested team
    // that nothing has counted, so it runs on this thread.
    cap = 1;
  } else if (cap_in_force > 0) {
    cap = std::min(wanted, cap_in_force);  // an outer guard has counted
  } else {
    team->outermost = 1;
    const int most = most_threads(wanted);
    if (most > 1) {
      pthread_mutex_lock(&ledger_lock);
      const int elsewhere = granted_elsewhere;
      const int had = startable_threads(most - 1 + elsewhere);
      team->granted = std::clamp(had - elsewhere, 0, most - 1);
      granted_elsewhere += team->granted;
      granted_here = team->granted;
      pthread_mutex_unlock(&ledger_lock);
      cap = 1 + team->granted;
    }
    cap_in_force = cap;
  }
  team->team = cap;
  if (cap < wanted) {
    omp_set_num_threads(cap);
    team->changed = 1;
  }
}

void quindor_openmp_team_end(const quindor_openmp_team *team) {
  if (team->changed) omp_set_num_threads(team->saved_threads);
  if (!team->outermost) return;
  cap_in_force = 0;
  if (team->team < most_threads(team->saved_threads)) {
    // Threads are short: the runtime's idle members of this thread go, so
    // that the next call, on whichever thread, can have them.
    omp_pause_resource(omp_pause_soft, omp_get_initial_device());
  }
  if (team->granted > 0) {
    pthread_mutex_lock(&ledger_lock);
    granted_elsewhere -= team->granted;
    granted_here = 0;
    pthread_mutex_unlock(&ledger_lock);
  }
}
