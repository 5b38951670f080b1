/*
 * interrupt.h - what an interrupted run leaves: nothing half-written.
 *
 * Every temporary file of the process (AtomicFile's, in the host and in the
 * plug-ins) and every temporary folder the host makes is listed while it
 * lives, and every file committed by this run is recorded.  The quindor
 * program waits for SIGINT and SIGTERM on a thread of its own (every other
 * thread blocks them): that thread removes what is listed, says which files
 * of the run are complete and ends the process with 128 + the signal, so a
 * plug-in in the middle of a long call needs no cooperation.  SIGXFSZ is
 * ignored, so a write past the file-size limit fails with EFBIG and gives
 * the message of every other failed write.
 *
 * An embedding that keeps its own signal handling (the Python module) sets
 * an interrupt check instead: the workflow asks it between stages and
 * between blocks of its long loops, and unwinds with Interrupted, the
 * destructors removing the temporary files.
 */
#ifndef QUINDOR_HOST_INTERRUPT_H
#define QUINDOR_HOST_INTERRUPT_H

#include <exception>
#include <string>
#include <vector>

namespace quindor {

// For the quindor program, first thing in main, before any thread starts.
void watch_interruptions();
// Before replacing the program with another (exec): the signals as they were.
void restore_signals_for_exec();

// A fresh folder from a mkdtemp pattern, with the folders `inside` (in
// order, relative), listed for removal if the run is interrupted;
// remove_temporary_folder removes it with its contents.  Returns its
// absolute path.
std::string make_temporary_folder(std::string pattern, const std::vector<std::string> &inside = {});
void remove_temporary_folder(const std::string &path);

struct Interrupted : std::exception {
  const char *what() const noexcept override { return "interrupted"; }
};
// `check` answers "should the run stop?"; it may be called on any thread,
// often, and should be quick.  Null: never.  Setting it clears an earlier stop.
void set_interrupt_check(bool (*check)());
// True once the check has said stop, until clear_interrupt(); for loops on
// several threads, which skip their remaining blocks and then call
// stop_if_interrupted outside the parallel region.
bool interrupt_requested();
void clear_interrupt();
// Between stages: throws Interrupted once the check has said stop.
void stop_if_interrupted();

}  // namespace quindor

#endif
