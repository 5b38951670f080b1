/*
 * interrupt.cpp - the list of temporaries, the files this run completed,
 * and the thread that clears up after SIGINT and SIGTERM.
 *
 * The list is kept by quindor_temporaries_lock / _unlock, which AtomicFile
 * calls around creating, renaming and removing its temporary file in every
 * library of the process that binds them (the plug-ins see them through the
 * program's global symbols).  The clearing-up thread takes that lock and
 * never gives it back: a temporary that is being created, renamed or
 * removed is then either listed and removed, or already a complete file,
 * and no new one appears before the process ends.  It runs as an ordinary
 * thread woken by sigwait, not as a signal handler, so it may allocate and
 * walk folders; the threads it stops in their tracks hold no lock it needs.
 */
#include "host/interrupt.h"

#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quindor {

namespace {

enum TemporaryEvent { kNothing = 0, kCreated = 1, kCommitted = 2, kRemoved = 3 };

struct FileList {
  std::mutex lock;
  bool watching = false;  // the lists are kept only where someone clears up after them
  std::string start_folder;                      // where the process started, for the names shown
  std::map<std::string, std::string> temporaries;  // absolute path -> as shown
  std::set<std::string> folders;                 // temporary folders, absolute
  std::vector<std::pair<std::string, std::string>> complete;  // absolute, shown; in order
};

// Never destroyed: the clearing-up thread may need it while the process exits.
FileList &files() {
  static FileList *list = [] {
    FileList *made = new FileList;
    char here[PATH_MAX];
    if (getcwd(here, sizeof here)) made->start_folder = here;
    return made;
  }();
  return *list;
}

// The calling thread's working folder: a plug-in's thread has its own.
std::string current_folder() {
  char here[PATH_MAX];
  return getcwd(here, sizeof here) ? std::string(here) : std::string();
}

// (absolute path, the name to show): as given when it is relative to where
// the process started, else absolute, shortened below that folder.
std::pair<std::string, std::string> names_of(const char *path, const std::string &start) {
  const std::string given(path);
  if (given.empty() || given[0] == '/') {
    if (!start.empty() && given.compare(0, start.size() + 1, start + "/") == 0)
      return {given, given.substr(start.size() + 1)};
    return {given, given};
  }
  const std::string here = current_folder();
  if (here == start) return {here + "/" + given, given};
  const std::string absolute = here + "/" + given;
  if (!start.empty() && absolute.compare(0, start.size() + 1, start + "/") == 0)
    return {absolute, absolute.substr(start.size() + 1)};
  return {absolute, absolute};
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return std::remove(path);
}

void remove_tree(const std::string &path) {
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool inside(const std::string &path, const std::string &folder) {
  return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

sigset_t stopping_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void write_all(const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::atomic<bool> clearing_up{false};

// A thread that leaves the program while the clearing-up runs (its own
// step failed because a file went) waits for it instead of ending the
// process with its own status half-way through.
void wait_for_clearing_up() {
  while (clearing_up) pause();
}

[[noreturn]] void clear_up_and_exit(int signal_number) {
  clearing_up = true;
  FileList &list = files();
  list.lock.lock();  // kept until the end: see the head comment
  for (const auto &[path, shown] : list.temporaries) {
    unlink(path.c_str());
    // GDAL's header and side file, written beside the temporary under its name.
    unlink((path + ".hdr").c_str());
    unlink((path + ".aux.xml").c_str());
  }
  for (const std::string &folder : list.folders) remove_tree(folder);
  std::vector<std::string> complete;
  std::set<std::string> seen;
  for (const auto &[path, shown] : list.complete) {
    bool removed = false;
    for (const std::string &folder : list.folders) removed = removed || inside(path, folder);
    if (!removed && seen.insert(path).second) complete.push_back(shown);
  }
  // What the run printed so far comes first, unless a thread is printing.
  if (ftrylockfile(stdout) == 0) {
    fflush_unlocked(stdout);
    funlockfile(stdout);
  }
  std::string text = "quindor: interrupted; ";
  if (complete.empty()) {
    text += "no file of this run is complete\n";
  } else {
    text += "the files of this run that are complete:\n";
    for (const std::string &name : complete) text += "  " + name + "\n";
  }
  write_all(text);
  _exit(128 + signal_number);
}

std::atomic<bool (*)()> interrupt_check{nullptr};
std::atomic<bool> stop_seen{false};

}  // namespace

void watch_interruptions() {
  files().watching = true;
  std::atexit(wait_for_clearing_up);
  signal(SIGXFSZ, SIG_IGN);
  const sigset_t set = stopping_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    clear_up_and_exit(signal_number);
  }).detach();
}

void restore_signals_for_exec() {
  const sigset_t set = stopping_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGXFSZ, SIG_DFL);
}

std::string make_temporary_folder(std::string pattern, const std::vector<std::string> &inside) {
  FileList &list = files();
  std::lock_guard<std::mutex> hold(list.lock);
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create the temporary folder " + pattern + ": " +
                             std::strerror(errno));
  char absolute[PATH_MAX];
  const std::string path = realpath(pattern.c_str(), absolute) ? std::string(absolute) : pattern;
  list.folders.insert(path);
  for (const std::string &folder : inside)
    if (mkdir((path + "/" + folder).c_str(), 0777) != 0)
      throw std::runtime_error("cannot create " + path + "/" + folder + ": " +
                               std::strerror(errno));
  return path;
}

void remove_temporary_folder(const std::string &path) {
  remove_tree(path);
  FileList &list = files();
  std::lock_guard<std::mutex> hold(list.lock);
  list.folders.erase(path);
}

void set_interrupt_check(bool (*check)()) {
  interrupt_check = check;
  stop_seen = false;
}

bool interrupt_requested() {
  if (stop_seen.load(std::memory_order_relaxed)) return true;
  bool (*check)() = interrupt_check.load(std::memory_order_relaxed);
  if (check == nullptr || !check()) return false;
  stop_seen = true;
  return true;
}

void clear_interrupt() { stop_seen = false; }

void stop_if_interrupted() {
  if (interrupt_requested()) throw Interrupted();
}

}  // namespace quindor

// AtomicFile's calls (atomic_file.cpp): the lock around each step, then
// what the step did.  They throw nothing; a list that cannot grow (no
// memory) only means a temporary the clearing-up would miss.
extern "C" void quindor_temporaries_lock(void) { quindor::files().lock.lock(); }

extern "C" void quindor_temporaries_unlock(int event, const char *temporary, const char *target) {
  quindor::FileList &list = quindor::files();
  try {
    if (list.watching && temporary != nullptr && event != quindor::kNothing) {
      const auto names = quindor::names_of(temporary, list.start_folder);
      if (event == quindor::kCreated) list.temporaries[names.first] = names.second;
      else list.temporaries.erase(names.first);
      if (event == quindor::kCommitted && target != nullptr)
        list.complete.push_back(quindor::names_of(target, list.start_folder));
    }
  } catch (...) {
  }
  list.lock.unlock();
}
