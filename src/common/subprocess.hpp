// SPDX-License-Identifier: Apache-2.0
#pragma once

// Running a command of the user's through the system's shell: its standard input is fed and its
// standard output read at the same time, so that a command that writes before it has read
// everything cannot block the run; standard error and the rest of the environment are the
// program's own. The command runs in a group of its own, a process group on POSIX systems and a
// job object on Windows, and whatever is left of that group when the command ends, or when the
// run is interrupted, is ended with it.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"

namespace tarnsecure {

struct ShellCommand {
  std::string command;  // run as /bin/sh -c COMMAND; on Windows as cmd.exe /d /s /c "COMMAND"
  // Variables set for the command in the program's own environment, replacing any of the same name
  // (on Windows, whatever the case of its letters).
  std::vector<std::pair<std::string, std::string>> environment;
  Bytes input;                   // written to its standard input, which is then closed; the command need not read it
  std::size_t output_limit = 0;  // the most bytes of its standard output that are taken
};

struct ShellCommandResult {
  bool signalled = false;  // ended by a signal rather than by exiting; never on Windows
  int status = 0;          // the exit status (on Windows the exit code), or the number of the signal
  // On Windows, the exception that ended the command when its exit code is one (a crash), as
  // its code and, where it has one, its name: "0xC0000005, access violation". Empty otherwise.
  std::string exception;
  Bytes output;  // its standard output, up to the limit
  // It wrote more than the limit: it was ended then, and the rest was not read.
  bool output_exceeded = false;
};

// The command could not be started at all (no shell, no processes left).
class ShellStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the command and waits for its end. Once the command's own process has ended, whatever
// it started that is still in its group is ended too. The interrupt key does the same to the
// whole group and then raises tarntool::Interrupted.
//
// On POSIX systems what is left of the process group is first asked to end (SIGTERM), then,
// after a short grace, killed. SIGTERM, SIGHUP and SIGQUIT end the group too and then end the
// program as they would have ended it without a command running. For the time of the run the
// program adopts the processes that the command orphans, so as to reap them, and SIGCHLD has its
// default action.
//
// On Windows what is left of the job is killed. The job is one that ends its processes when it
// is closed: when the program ends, however it ends, so does everything of the command. The
// command inherits no handle of the program's but its standard input, output and error, and the
// console's interrupt key reaches the program alone.
ShellCommandResult run_shell_command(const ShellCommand& command);

}  // namespace tarnsecure
