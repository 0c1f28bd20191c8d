// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tarntool/waiting.hpp"

#if defined(__linux__) && !defined(TARNSECURE_PORTABLE_POSIX)
#define TARNTOOL_LINUX_CALLS 1
#endif

namespace tarntool {

#if defined(TARNTOOL_LINUX_CALLS)

int wait_ready(pollfd* files, nfds_t count, const timespec* timeout, const sigset_t& mask) {
  return ::ppoll(files, count, timeout, &mask);
}

int make_pipe(int (&ends)[2]) { return ::pipe2(ends, O_CLOEXEC); }

void take_pending_signal(int signal_number) {
  sigset_t signal_set;
  sigemptyset(&signal_set);
  sigaddset(&signal_set, signal_number);
  // A zero timeout makes the call return at once even when the signal is no longer pending; the
  // sigwait version below would block then.
  const timespec no_wait{};
  ::sigtimedwait(&signal_set, nullptr, &no_wait);
}

#else

int wait_ready(pollfd* files, nfds_t count, const timespec* timeout, const sigset_t& mask) {
  // This cap holds without a timeout too: poll then returns 0 after 100 ms, and the caller's loop
  // waits again.
  int milliseconds = PORTABLE_WAIT_MILLISECONDS;
  if (timeout != nullptr) {
    const auto asked = std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
    // Rounded up: a wait of less than a millisecond still waits.
    const auto asked_ms = std::chrono::ceil<std::chrono::milliseconds>(asked).count();
    // 200000 ns has become 1 ms, where truncation would give 0 and make the caller's loop spin; 2
    // s exceeds the cap, so this round waits 100 ms.
    if (asked_ms < milliseconds) milliseconds = static_cast<int>(asked_ms);
  }
  sigset_t held;
  ::pthread_sigmask(SIG_SETMASK, &mask, &held);
  const int ready = ::poll(files, count, milliseconds);
  // Putting the mask back can run a handler that changes errno, and the caller needs poll's own
  // value.
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &held, nullptr);
  errno = error;
  return ready;
}

int make_pipe(int (&ends)[2]) {
  if (::pipe(ends) != 0) return -1;
  for (const int end : ends) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
      // A failure leaves neither end open, and close may overwrite the errno that fcntl set.
      const int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      errno = error;
      return -1;
    }
  }
  return 0;
}

void take_pending_signal(int signal_number) {
  sigset_t signal_set;
  sigemptyset(&signal_set);
  sigaddset(&signal_set, signal_number);
  // Pending and held back: sigwait returns at once.
  int taken = 0;
  ::sigwait(&signal_set, &taken);
}

#endif

}  // namespace tarntool
