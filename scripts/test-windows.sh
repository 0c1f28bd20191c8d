#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the test suite for x86-64 Windows (warnings are errors) and runs it under Wine, in a
# Wine prefix of its own that is removed afterwards. Tests that need a peer only POSIX systems
# have (SoftHSM2, a pseudo-terminal, POSIX signals, the Debian package) are left out by label.
# Quiet but for one line of summary; the output of the tests that fail, when some do.
# Usage: scripts/test-windows.sh [BUILD_DIR] [extra CMake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
. "$here/scripts/windows-deps.sh"
started=$SECONDS
install_missing $WINDOWS_PACKAGES $WINDOWS_TEST_PACKAGES
build="${1:-$here/build-windows-tests}"
shift || true
POSIX_PEER_LABELS="softhsm|pty|signals|package"

# Wine without a display, its own prefix, no debugging output, and no offer to install Mono or
# Gecko, which nothing here needs. The test programs are run by Wine from the build on (the
# build lists each program's tests), so the prefix is there first; the Wine server goes with
# the prefix at the end.
export WINEPREFIX="$WINDOWS_WORK/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k >/dev/null 2>&1 || true; windows_cleanup' EXIT
echo "Preparing a Wine prefix" >&2
run_logged wineboot --init
run_logged wineserver -w

windows_dependencies tests
echo "Building the test suite for Windows in $build" >&2
run_logged cmake -S "$here" -B "$build" -G Ninja "${WINDOWS_CMAKE_ARGS[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DTARNSECURE_WERROR=ON -DTARNSECURE_TESTS=ON "$@"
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
