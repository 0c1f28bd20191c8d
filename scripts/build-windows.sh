#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds tarnsecure.exe for x86-64 Windows with Debian's MinGW-w64 and prints its path on
# the last line. Installs what is missing; builds OpenSSL from Debian's source package
# the first time (kept for later runs in ${XDG_CACHE_HOME:-~/.cache}/tarnsecure-windows).
# Usage: scripts/build-windows.sh [BUILD_DIR] [extra CMake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
. "$here/scripts/windows-deps.sh"
install_missing $WINDOWS_PACKAGES
build="${1:-$here/build-windows}"
shift || true
windows_dependencies
echo "Building tarnsecure.exe in $build" >&2
run_logged cmake -S "$here" -B "$build" -G Ninja "${WINDOWS_CMAKE_ARGS[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTARNSECURE_TESTS=OFF "$@"
run_logged cmake --build "$build"
program="$build/tarnsecure.exe"
bash "$here/scripts/check-windows-dlls.sh" "$program"
echo "$program"
