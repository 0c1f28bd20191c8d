// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <atomic>
#include <mutex>

#include "tarntool/errors.hpp"
#include "tarntool/interrupt.hpp"
#include "tarntool/staged_register.hpp"
#include "tarntool/wide_text.hpp"

// Windows delivers console events (Ctrl-C, Ctrl-Break, the console window closing, log-off,
// shut-down) to a handler that the system runs on a thread of its own, while the program's
// threads go on. The interrupt keys only record the interruption, as SIGINT does on POSIX
// systems. The other events remove every staged file and end the process at once, as the
// termination signals do; the system would end it anyway once the handler returns.

namespace tarntool {
namespace {

std::atomic<bool> interrupt_seen{false};
std::atomic<bool> interrupt_handled{false};
std::atomic<bool> termination_handled{false};
std::atomic<bool> handler_added{false};
// How many calls that may block for good are running (InterruptEndsProcess).
std::atomic<int> blocking_calls{0};

// The staged files that termination removes, as on POSIX systems: paths as long as the
// wide-character API takes. The handler runs on its own thread, so a lock, not a signal mask,
// keeps a step and its record together.
StagedRegister<32768> staged_files;

// Held by TerminationSignalsHeld, and by the handler while it removes the staged files. The same
// thread may hold it more than once.
std::recursive_mutex& step_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// The exit status of a process that a console event ended (STATUS_CONTROL_C_EXIT), as the
// system gives it when no handler takes the event.
constexpr UINT ENDED_BY_CONSOLE_EVENT = 0xC000013A;

[[noreturn]] void end_by_console_event() noexcept {
  step_lock().lock();  // never released: the process ends while holding it
  staged_files.for_each([](const char* path) {
    try {
      DeleteFileW(widen(path).c_str());
    } catch (...) {  // a path that was not valid UTF-8 was never created
    }
  });
  TerminateProcess(GetCurrentProcess(), ENDED_BY_CONSOLE_EVENT);
  ExitProcess(ENDED_BY_CONSOLE_EVENT);  // not reached
}

constexpr UINT INTERRUPT_STATUS = 2;

// The interrupt key during a call that may block for good: as termination, but with the
// command line's interrupt message and status.
[[noreturn]] void end_by_interrupt() noexcept {
  step_lock().lock();  // never released: the process ends while holding it
  staged_files.for_each([](const char* path) {
    try {
      DeleteFileW(widen(path).c_str());
    } catch (...) {  // a path that was not valid UTF-8 was never created
    }
  });
  static constexpr char MESSAGE[] = "KeyboardInterrupt: Run cancelled by user.\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), MESSAGE, sizeof MESSAGE - 1, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), INTERRUPT_STATUS);
  ExitProcess(INTERRUPT_STATUS);  // not reached
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (!interrupt_handled.load()) return FALSE;
      interrupt_seen.store(true);
      if (termination_handled.load() && blocking_calls.load() > 0) end_by_interrupt();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!termination_handled.load()) return FALSE;
      end_by_console_event();
    default:
      return FALSE;
  }
}

void add_handler() {
  if (!handler_added.exchange(true)) SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace

void install_interrupt_handler() {
  interrupt_handled.store(true);
  add_handler();
}

void install_termination_handlers() {
  termination_handled.store(true);
  add_handler();
}

bool interrupted() noexcept { return interrupt_seen.load(); }

void throw_if_interrupted() {
  if (interrupted()) throw Interrupted();
}

void record_interrupt() noexcept { interrupt_seen.store(true); }

InterruptEndsProcess::InterruptEndsProcess() noexcept {
  blocking_calls.fetch_add(1);
  if (termination_handled.load() && interrupt_seen.load()) end_by_interrupt();
}

InterruptEndsProcess::~InterruptEndsProcess() { blocking_calls.fetch_sub(1); }

// Termination never waits here: the console's events end the process from the handler's own
// thread, and a child process that the program started ends with it (its job object is closed).
TerminationDeferred::TerminationDeferred() noexcept = default;
TerminationDeferred::~TerminationDeferred() = default;
int TerminationDeferred::pending() const noexcept { return 0; }
void TerminationDeferred::end_process() noexcept { end_by_console_event(); }

TerminationSignalsHeld::TerminationSignalsHeld() noexcept : saved_{} { step_lock().lock(); }
TerminationSignalsHeld::~TerminationSignalsHeld() { step_lock().unlock(); }

// The handler has a thread of its own: no thread's blocking calls need it held back.
HandledSignalsHeld::HandledSignalsHeld() noexcept : saved_{} {}
HandledSignalsHeld::~HandledSignalsHeld() = default;

int register_staged_file(const char* path) noexcept { return staged_files.add(path); }

void unregister_staged_file(int entry) noexcept { staged_files.remove(entry); }

}  // namespace tarntool
