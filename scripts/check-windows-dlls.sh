#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that Windows programs need no DLL but Windows' own: the compiler's runtime, OpenSSL,
# zlib and inih are linked in, so that one .exe is all a user copies.
# Usage: scripts/check-windows-dlls.sh PROGRAM.exe...
set -euo pipefail
# The system DLLs that the program and its static libraries import: the C runtime that
# MinGW-w64 builds on, the Win32 API, and the ones OpenSSL uses for randomness, certificates
# and sockets.
SYSTEM_DLLS="kernel32.dll msvcrt.dll advapi32.dll user32.dll bcrypt.dll crypt32.dll ws2_32.dll shell32.dll"
status=0
for program in "$@"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ -z "$imports" ]; then
    echo "$program: no imports found (is it a Windows program?)" >&2
    status=1
  fi
  for dll in $imports; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    case " $SYSTEM_DLLS " in
    *" $lower "*) ;;
    *)
      echo "$program needs $dll, which is not part of Windows: link it statically." >&2
      status=1
      ;;
    esac
  done
done
exit "$status"
