/*
 * main.cpp - the quindor command line (command_line.cpp): loads the
 * plug-ins the way the application does and runs one sub-command.  Exit
 * codes: 0 success, 1 a run that failed, 2 a usage error (nothing was done).
 */
#include "host/command_line.h"
#include "host/interrupt.h"

int main(int argc, char **argv) {
  quindor::watch_interruptions();  // before any thread starts, so that all of them block the signals
  return quindor::run_command_line(quindor::Arguments(argv + 1, argv + argc));
}
