#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds tarnsecure in Release and runs it with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/scripts/deps.sh"
install_missing $BUILD_PACKAGES
build="$here/build-release"
# The first build says so; later ones only bring the program up to date (the build re-runs
# CMake itself when the build files change).
if [ ! -x "$build/tarnsecure" ]; then
  echo "Building tarnsecure (Release) in build-release" >&2
fi
if [ ! -f "$build/build.ninja" ]; then
  run_logged cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNSECURE_TESTS=OFF
fi
run_logged cmake --build "$build" --target tarnsecure
exec "$build/tarnsecure" "$@"
