// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace tarntool {

// What ends a run early, on each system: on POSIX systems the interrupt key is SIGINT and the
// termination signals are SIGTERM, SIGHUP and SIGQUIT; on Windows the interrupt key is Ctrl-C
// or Ctrl-Break, and termination is the console's close, log-off and shut-down events, which
// the system follows with the end of the process. interrupt_posix.cpp and
// interrupt_windows.cpp implement this header.

// Installs the handler for the terminal's interrupt key. The handler only records the
// interruption; long-running loops and blocking reads turn it into tarntool::Interrupted,
// so that every open output is discarded on the way out.
void install_interrupt_handler();

// Installs the handlers for termination. Termination ends the process at once, as it would
// without a handler, but first removes every staged output file and puts back terminal
// settings that a prompt changed. A signal that the process was started with ignored stays
// ignored. A crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) likewise removes the staged files
// before it ends the process.
void install_termination_handlers();

bool interrupted() noexcept;

// While it lives, SIGTERM, SIGHUP and SIGQUIT do not end the process at once: their handler
// only records the signal, for a loop that waits on a child process and has to end that
// process first. end_process() then ends the process as the signal would have ended it; so does
// the destructor, for a signal that came after the loop last looked.
class TerminationDeferred {
 public:
  TerminationDeferred() noexcept;
  TerminationDeferred(const TerminationDeferred&) = delete;
  TerminationDeferred& operator=(const TerminationDeferred&) = delete;
  ~TerminationDeferred();

  // The termination signal that came meanwhile; 0 for none.
  int pending() const noexcept;
  // Removes the staged files, puts the terminal settings back and ends the process by the
  // pending signal.
  [[noreturn]] void end_process() noexcept;
};

// Raises tarntool::Interrupted when the user has pressed the interrupt key.
void throw_if_interrupted();

// Marks a call that may block for good, such as a call into a PKCS#11 provider (a stalled
// network HSM, a PIN pad that nobody touches), which no check between pieces would reach. While
// one lives on any thread, and the termination handlers are installed (the program owns the
// process, as the command line does), the interrupt key ends the process at once as
// termination does: every staged output is removed, the terminal settings are put back, the
// interrupt message "KeyboardInterrupt: Run cancelled by user." is written to standard error
// and the exit status is 2. A key pressed before the call began ends the process at its start.
// Without the termination handlers (a program that embeds the library) the key is only
// recorded, and the call ends as it would.
class InterruptEndsProcess {
 public:
  InterruptEndsProcess() noexcept;
  InterruptEndsProcess(const InterruptEndsProcess&) = delete;
  InterruptEndsProcess& operator=(const InterruptEndsProcess&) = delete;
  ~InterruptEndsProcess();
};

// Records the interrupt key as its handler does: for a caller that receives the key by other
// means, and for tests.
void record_interrupt() noexcept;

// A thread's signal mask, as the system keeps it (a sigset_t on POSIX systems; unused on Windows,
// whose handlers run on a thread of their own).
struct SignalMask {
  alignas(8) unsigned char bytes[128];
};

// Holds SIGTERM, SIGHUP and SIGQUIT back while it lives, so that a step and the record of it
// in the registers below happen together as seen from a handler.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld() noexcept;
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;
  ~TerminationSignalsHeld();

 private:
  SignalMask saved_{};
};

// Holds back the interrupt key as well as SIGTERM, SIGHUP and SIGQUIT while it lives. A thread
// started meanwhile keeps them held for good, so that the handlers run on the thread that
// started it: the one whose blocking reads the interrupt key must reach.
class HandledSignalsHeld {
 public:
  HandledSignalsHeld() noexcept;
  HandledSignalsHeld(const HandledSignalsHeld&) = delete;
  HandledSignalsHeld& operator=(const HandledSignalsHeld&) = delete;
  ~HandledSignalsHeld();

 private:
  SignalMask saved_{};
};

// The staged files that a termination signal removes. The register has a fixed number of
// entries of fixed size, so that a signal handler can read it. register_staged_file returns
// the entry's number, or -1 when the path is too long or every entry is taken.
int register_staged_file(const char* path) noexcept;
void unregister_staged_file(int entry) noexcept;

}  // namespace tarntool
