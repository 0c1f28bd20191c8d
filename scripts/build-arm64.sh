#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds tarnsecure for 64-bit ARM Linux (aarch64-linux-gnu) with Debian's cross compiler
# and prints its path on the last line. Installs what is missing; the arm64 libraries are
# Debian's, unpacked into BUILD_DIR/sysroot the first time (and again when apt offers newer
# versions).
# Usage: scripts/build-arm64.sh [BUILD_DIR] [extra CMake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
. "$here/scripts/arm64-deps.sh"
install_missing $ARM64_PACKAGES
build="${1:-$here/build-arm64}"
shift || true
mkdir -p "$build"
build="$(cd "$build" && pwd)"
arm64_sysroot "$build/sysroot" $ARM64_SYSROOT_PACKAGES
echo "Building tarnsecure for arm64 in $build" >&2
run_logged cmake -S "$here" -B "$build" -G Ninja $(arm64_cmake_arguments "$build/sysroot") -DCMAKE_BUILD_TYPE=Release \
  -DTARNSECURE_TESTS=OFF "$@"
run_logged cmake --build "$build"
echo "$build/tarnsecure"
