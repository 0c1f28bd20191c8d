// SPDX-License-Identifier: Apache-2.0
#include "tarntool/interrupt.hpp"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <atomic>

#include "tarntool/errors.hpp"
#include "tarntool/staged_register.hpp"
#include "tarntool/terminal_posix.hpp"

namespace tarntool {
namespace {

constexpr std::array<int, 3> TERMINATION_SIGNALS = {SIGTERM, SIGHUP, SIGQUIT};

// A signal handler can only communicate through a flag of this type.
volatile std::sig_atomic_t interrupt_seen = 0;

// What the termination handler removes.
StagedRegister<PATH_MAX> staged_files;

struct TerminalEntry {
  volatile std::sig_atomic_t in_use = 0;
  int fd = -1;
  termios settings{};
};
TerminalEntry terminal;

// Set while a TerminationDeferred lives; the first termination signal that comes meanwhile.
volatile std::sig_atomic_t termination_deferred = 0;
volatile std::sig_atomic_t termination_pending = 0;

// How many calls that may block for good are running (InterruptEndsProcess), on any thread; and
// whether the termination handlers are installed, which makes ending the process ours to do.
std::atomic<int> blocking_calls{0};
static_assert(std::atomic<int>::is_always_lock_free);
volatile std::sig_atomic_t ends_process = 0;

// What the command line writes for an interruption, written here with the one call a handler
// may make.
constexpr char INTERRUPT_MESSAGE[] = "KeyboardInterrupt: Run cancelled by user.\n";
constexpr int INTERRUPT_STATUS = 2;

void restore_terminal() noexcept {
  if (terminal.in_use != 0) ::tcsetattr(terminal.fd, TCSAFLUSH, &terminal.settings);
}

// Only async-signal-safe calls: unlink, tcsetattr, write, _exit.
[[noreturn]] void end_by_interrupt() noexcept {
  staged_files.for_each([](const char* path) { ::unlink(path); });
  restore_terminal();
  const ssize_t written = ::write(STDERR_FILENO, INTERRUPT_MESSAGE, sizeof INTERRUPT_MESSAGE - 1);
  static_cast<void>(written);  // nothing more can be done about a closed standard error
  ::_exit(INTERRUPT_STATUS);
}

extern "C" void on_interrupt(int) {
  interrupt_seen = 1;
  if (ends_process != 0 && blocking_calls.load() > 0) end_by_interrupt();
}

static_assert(sizeof(sigset_t) <= sizeof(SignalMask) && alignof(sigset_t) <= alignof(SignalMask));

sigset_t* as_sigset(SignalMask& mask) noexcept { return reinterpret_cast<sigset_t*>(mask.bytes); }

// Only async-signal-safe calls: unlink, tcsetattr, sigaction, raise, sigprocmask.
void end_by_signal(int signal_number) noexcept {
  staged_files.for_each([](const char* path) { ::unlink(path); });
  restore_terminal();
  // End as the signal would have ended the process without a handler.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
  sigset_t this_signal;
  sigemptyset(&this_signal);
  sigaddset(&this_signal, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &this_signal, nullptr);
}

// A crash (a fault in a provider library, an abort) ends the process as it would without a
// handler, but first removes the staged files: where an output is staged under a name (systems
// without O_TMPFILE, file systems that refuse it), nothing else would take it away.
extern "C" void on_crash(int signal_number) { end_by_signal(signal_number); }

extern "C" void on_termination(int signal_number) {
  if (termination_deferred != 0) {
    if (termination_pending == 0) termination_pending = signal_number;
    return;
  }
  end_by_signal(signal_number);
}

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : TERMINATION_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
  sigaction(SIGINT, &action, nullptr);
}

void install_termination_handlers() {
  struct sigaction action {};
  action.sa_handler = on_termination;
  // One handler at a time: a second termination signal waits for the first to end the process.
  action.sa_mask = termination_set();
  sigaddset(&action.sa_mask, SIGINT);
  action.sa_flags = 0;
  for (const int signal_number : TERMINATION_SIGNALS) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;  // nohup and the like: the caller wants this signal ignored
    }
    sigaction(signal_number, &action, nullptr);
  }
  struct sigaction crash {};
  crash.sa_handler = on_crash;
  sigfillset(&crash.sa_mask);
  crash.sa_flags = 0;
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signal_number, &crash, nullptr);
  ends_process = 1;
}

bool interrupted() noexcept { return interrupt_seen != 0; }

void throw_if_interrupted() {
  if (interrupted()) throw Interrupted();
}

void record_interrupt() noexcept { interrupt_seen = 1; }

InterruptEndsProcess::InterruptEndsProcess() noexcept {
  blocking_calls.fetch_add(1);
  // A key pressed just before the call began is not waited out either.
  if (ends_process != 0 && interrupt_seen != 0) end_by_interrupt();
}

InterruptEndsProcess::~InterruptEndsProcess() { blocking_calls.fetch_sub(1); }

TerminationDeferred::TerminationDeferred() noexcept {
  termination_pending = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  termination_deferred = 1;
}

TerminationDeferred::~TerminationDeferred() {
  termination_deferred = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (termination_pending != 0) end_process();
}

int TerminationDeferred::pending() const noexcept { return termination_pending; }

void TerminationDeferred::end_process() noexcept {
  termination_deferred = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int signal_number = termination_pending;
  end_by_signal(signal_number);
  // Not reached: the signal's default action ends the process.
  ::_exit(128 + signal_number);
}

TerminationSignalsHeld::TerminationSignalsHeld() noexcept {
  const sigset_t set = termination_set();
  ::pthread_sigmask(SIG_BLOCK, &set, as_sigset(saved_));
}

TerminationSignalsHeld::~TerminationSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, as_sigset(saved_), nullptr); }

HandledSignalsHeld::HandledSignalsHeld() noexcept {
  sigset_t set = termination_set();
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, as_sigset(saved_));
}

HandledSignalsHeld::~HandledSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, as_sigset(saved_), nullptr); }

int register_staged_file(const char* path) noexcept { return staged_files.add(path); }

void unregister_staged_file(int entry) noexcept { staged_files.remove(entry); }

void register_terminal_settings(int fd, const termios& settings) noexcept {
  terminal.in_use = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  terminal.fd = fd;
  terminal.settings = settings;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  terminal.in_use = 1;
}

void unregister_terminal_settings() noexcept {
  terminal.in_use = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace tarntool
