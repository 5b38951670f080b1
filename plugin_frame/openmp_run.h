/*
 * openmp_run.h - what a plug-in with OpenMP regions does around its run.
 *
 * The run may change the runtime's process-wide settings (nested and
 * dynamic threading, the thread count) as its algorithm says; the guard
 * gives the host's settings back when the run returns, so the host's thread
 * count holds afterwards.  While the run lasts its team is capped at the
 * threads that can be started (openmp_team.h), so the runtime never ends
 * the process for want of one.
 *
 * A region leaves the runtime's thread pool behind.  A host that does not
 * use OpenMP itself would unload the runtime together with the plug-in while
 * those threads wait in it, and they would crash; so the first run marks the
 * runtime as never to be unloaded.  Nothing of this happens at load time.
 */
#ifndef QUINDOR_PLUGIN_FRAME_OPENMP_RUN_H
#define QUINDOR_PLUGIN_FRAME_OPENMP_RUN_H

#include <dlfcn.h>
#include <omp.h>

#include <optional>

#include "openmp_team.h"

namespace quindor {
namespace frame {

// Marks the OpenMP runtime as never to be unloaded (once; before any region
// of an exported function or a run).
inline void keep_openmp_runtime_loaded() {
  static const bool pinned = [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&omp_get_max_threads), &info) == 0 ||
        info.dli_fname == nullptr)
      return false;
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)pinned;
}

class OpenMpRun {
 public:
  // For a run that sets the thread count but opens no region: no team to count.
  struct SettingsOnly {};
  OpenMpRun() : OpenMpRun(SettingsOnly()) { team_.emplace(); }
  explicit OpenMpRun(SettingsOnly)
      : nested_(omp_get_max_active_levels()),
        dynamic_(omp_get_dynamic()),
        threads_(omp_get_max_threads()) {
    keep_openmp_runtime_loaded();
  }
  ~OpenMpRun() {
    omp_set_max_active_levels(nested_);
    omp_set_dynamic(dynamic_);
    omp_set_num_threads(threads_);
  }
  OpenMpRun(const OpenMpRun &) = delete;
  OpenMpRun &operator=(const OpenMpRun &) = delete;

 private:
  int nested_, dynamic_, threads_;
  std::optional<OpenMpTeam> team_;  // after the saved settings: they are the uncapped ones
};

}  // namespace frame
}  // namespace quindor

#endif
