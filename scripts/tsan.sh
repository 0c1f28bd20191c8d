#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the test suite with ThreadSanitizer and runs the tests of the typed interface, among
# them concurrent signing and encryption from several threads. Any data race fails the run.
# Usage: scripts/tsan.sh [build-folder] [gtest filter]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
install_missing $BUILD_PACKAGES $TEST_PACKAGES
build="${1:-$here/build-tsan}"
filter="${2:-Api*}"
flags="-fsanitize=thread -fno-omit-frame-pointer"
echo "Building the test suite with ThreadSanitizer in $build" >&2
run_logged cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNSECURE_WERROR=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
run_logged cmake --build "$build" --target tarnsecure_tests
# halt_on_error: the first race ends the run with a failure status.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$build/tests/tarnsecure_tests" --gtest_filter="$filter"
