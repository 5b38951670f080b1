/*
 * console.cpp - the verbosity and the capture of the plug-ins' standard
 * output.  Descriptors belong to the whole process, so calls that overlap
 * in time share one capture, as the Python module's does: the first
 * redirects descriptor 1, the last puts it back.
 */
#include "host/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace quindor {

namespace {

std::atomic<Verbosity> level{Verbosity::verbose};

std::mutex capture_lock;
int callers = 0;            // calls inside the capture
int saved_out = -1;         // descriptor 1 as it was, while capturing
FILE *captured = nullptr;   // what descriptor 1 points at meanwhile
bool show_captured = false;  // a call failed: its lines say why

// Everything in `file` onto descriptor `to`.
void pass_on(FILE *file, int to) {
  std::rewind(file);
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    for (size_t done = 0; done < got;) {
      const ssize_t wrote = write(to, buffer + done, got - done);
      if (wrote <= 0) return;
      done += size_t(wrote);
    }
  }
}

}  // namespace

void set_verbosity(Verbosity value) { level = value; }

Verbosity verbosity() { return level; }

void silence_standard_output() {
  std::fflush(stdout);
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere < 0) return;  // then the lines stay
  dup2(nowhere, STDOUT_FILENO);
  close(nowhere);
}

PluginConsole::PluginConsole() {
  if (level == Verbosity::verbose) return;
  std::lock_guard<std::mutex> hold(capture_lock);
  joined_ = true;
  if (callers++ > 0) return;
  std::fflush(stdout);  // what the program wrote before goes where it belongs
  FILE *file = std::tmpfile();
  const int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (file == nullptr || copy < 0 || dup2(fileno(file), STDOUT_FILENO) < 0) {
    if (file) std::fclose(file);
    if (copy >= 0) close(copy);
    return;  // nothing captured: the lines appear
  }
  saved_out = copy;
  captured = file;
}

void PluginConsole::show() {
  if (!joined_) return;
  std::lock_guard<std::mutex> hold(capture_lock);
  show_captured = true;
}

PluginConsole::~PluginConsole() {
  if (!joined_) return;
  std::lock_guard<std::mutex> hold(capture_lock);
  if (--callers > 0 || saved_out < 0) return;
  std::fflush(stdout);  // the plug-in's buffered lines into the capture
  dup2(saved_out, STDOUT_FILENO);
  close(saved_out);
  saved_out = -1;
  // A failed call's lines are its explanation: on standard output where
  // they would have been, on standard error when that is all --quiet keeps.
  if (show_captured) pass_on(captured, level == Verbosity::quiet ? STDERR_FILENO : STDOUT_FILENO);
  show_captured = false;
  std::fclose(captured);
  captured = nullptr;
}

}  // namespace quindor
