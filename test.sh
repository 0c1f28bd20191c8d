#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the test suite (warnings are errors) and runs it.
# Usage: ./test.sh [build-folder] [extra CMake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/scripts/deps.sh"
install_missing $BUILD_PACKAGES $TEST_PACKAGES
build="${1:-$here/build-tests}"
shift || true
echo "Building the test suite in $build" >&2
run_logged cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNSECURE_WERROR=ON "$@"
run_logged cmake --build "$build"
cd "$build"
ctest --output-on-failure --timeout 600 -j"$(nproc)"
