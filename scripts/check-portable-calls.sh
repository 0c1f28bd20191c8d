#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a program calls none of the functions that only Linux has, as a build with
# TARNSECURE_PORTABLE_POSIX must not: it reads the program's undefined dynamic symbols, the
# functions it takes from the C library. (Flags such as O_TMPFILE and MADV_HUGEPAGE leave no
# symbol: the sources keep them behind the same condition as these calls.)
# Usage: scripts/check-portable-calls.sh PROGRAM [NM]
set -euo pipefail
program=$1
nm=${2:-nm}
# Linux's own calls, and those POSIX has but macOS lacks (ppoll, pipe2, sigtimedwait).
linux_only='prctl|getauxval|syscall|pipe2|ppoll|sigtimedwait|pidfd_open|pidfd_send_signal|epoll_[a-z_]+|signalfd|eventfd|inotify_[a-z_]+|memfd_create|copy_file_range|sendfile|splice|statx|renameat2|gettid|sched_getaffinity|get_nprocs|sysinfo|secure_getenv|close_range'
found=$("$nm" -D --undefined-only "$program" | awk '{ print $NF }' | sed 's/@.*//' | grep -E -x "($linux_only)" | sort -u || true)
if [ -n "$found" ]; then
  echo "$program calls what only Linux has: $(echo $found)" >&2
  exit 1
fi
echo "$program calls nothing that only Linux has"
