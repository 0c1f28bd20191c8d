#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the test suite for x86-64 Windows (warnings are errors) and runs it under Wine, in a
# Wine prefix of its own that is removed afterwards. Tests that need a peer only POSIX systems
# have (a pseudo-terminal, POSIX signals, the Debian package) are left out by label. The token
# tests sign through SoftHSM2's Windows build (softhsm2.dll, made from its source package into
# the cache, for the tests only), with tokens that the machine's own softhsm2-util and
# pkcs11-tool make; they are left out (label softhsm) only when SoftHSM2 cannot be built.
# The suite includes the comparison of the Windows program's outputs with the Linux program's
# (tests/cross_check.sh): the Linux program is TARNSECURE_LINUX_PROGRAM when set, or is
# built in BUILD_DIR-linux. Quiet but for one line of summary; the output of the tests that fail,
# when some do.
# Usage: [TARNSECURE_LINUX_PROGRAM=PATH] scripts/test-windows.sh [BUILD_DIR] [extra CMake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
. "$here/scripts/windows-deps.sh"
started=$SECONDS
install_missing $WINDOWS_PACKAGES $WINDOWS_TEST_PACKAGES
build="${1:-$here/build-windows-tests}"
shift || true
linux_program=${TARNSECURE_LINUX_PROGRAM:-}
if [ -z "$linux_program" ]; then
  install_missing $BUILD_PACKAGES
  echo "Building the Linux program in $build-linux" >&2
  run_logged cmake -S "$here" -B "$build-linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNSECURE_TESTS=OFF
  run_logged cmake --build "$build-linux" --target tarnsecure
  linux_program="$build-linux/tarnsecure"
fi
POSIX_PEER_LABELS="pty|signals|package"

# Wine without a display, its own prefix, no debugging output, and no offer to install Mono or
# Gecko, which nothing here needs. The test programs are run by Wine from the build on (the
# build lists each program's tests), so the prefix is there first; the Wine server goes with
# the prefix at the end. The server, and the services that the first program of a prefix
# starts, run from here to the end with no streams of any test: started by a test, they would
# keep its output open, and the test seemingly running, until the last program had ended.
export WINEPREFIX="$WINDOWS_WORK/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k >/dev/null 2>&1 || true; windows_cleanup' EXIT
echo "Preparing a Wine prefix" >&2
run_logged wineboot --init
run_logged wineserver -w
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

windows_dependencies tests
if [ -z "$WINDOWS_SOFTHSM2" ]; then
  POSIX_PEER_LABELS="softhsm|$POSIX_PEER_LABELS"
fi
echo "Building the test suite for Windows in $build" >&2
run_logged cmake -S "$here" -B "$build" -G Ninja "${WINDOWS_CMAKE_ARGS[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTARNSECURE_WERROR=ON -DTARNSECURE_TESTS=ON "-DTARNSECURE_LINUX_PROGRAM=$(realpath "$linux_program")" \
  "-DTARNSECURE_TEST_SOFTHSM2=$WINDOWS_SOFTHSM2" "$@"
run_logged cmake --build "$build"

echo "Running the test suite under Wine" >&2
log="$build/Testing/windows-tests.log"
mkdir -p "$(dirname "$log")"
status=0
(cd "$build" && ctest --output-on-failure --timeout 600 -j"$(nproc)" -LE "$POSIX_PEER_LABELS") >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  # What ctest says, less the lines of the tests that started and passed.
  grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" >&2 || true
fi
summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "the test run did not finish (see $log)")
echo "Windows, under Wine: $summary; the tests labelled ${POSIX_PEER_LABELS//|/, } left out ($((SECONDS - started)) s)"
exit "$status"
