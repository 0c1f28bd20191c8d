// SPDX-License-Identifier: Apache-2.0
#pragma once

// Waiting on files and signals, as POSIX systems offer it. Linux has calls that do it in one
// step (ppoll, pipe2, sigtimedwait); macOS lacks them, and the build with
// TARNSECURE_PORTABLE_POSIX uses what every POSIX system has instead. waiting_posix.cpp
// implements this header; Windows waits in its own way.

#include <poll.h>
#include <signal.h>

namespace tarntool {

// A portable wait polls at least this often, so that a signal that comes just before the wait
// is seen at its end.
inline constexpr int PORTABLE_WAIT_MILLISECONDS = 100;

// Waits until one of the files is ready, the timeout has passed (none: no timeout) or a signal
// comes that `mask` lets through, with `mask` as the thread's signal mask meanwhile; the mask
// the thread had is put back. Returns as poll does: the number of ready files, 0 for the
// timeout, -1 with errno (EINTR for a signal).
//
// On Linux the mask is changed and the wait begins in one step (ppoll): a signal is never lost
// between the two. Elsewhere the mask is changed around a poll whose timeout is at most
// PORTABLE_WAIT_MILLISECONDS: a signal that comes before the poll starts has its handler run
// then, and the caller, which looks at the handler's flags after every wait, sees it that much
// later. The call may then return 0 before the timeout: callers wait in a loop.
int wait_ready(pollfd* files, nfds_t count, const timespec* timeout, const sigset_t& mask);

// Makes a pipe whose ends are closed on exec. On Linux in one step (pipe2); elsewhere the flag is
// set right after (the program starts no other process from another thread meanwhile).
int make_pipe(int (&ends)[2]);

// Takes a pending signal away that the thread holds back, so that it is never delivered. Only
// for a signal seen pending (sigpending).
void take_pending_signal(int signal_number);

}  // namespace tarntool
