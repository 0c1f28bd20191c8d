#!/usr/bin/env bash
# Installs what is missing, builds tarnsecure in Release and runs it with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/scripts/deps.sh"
install_missing $BUILD_PACKAGES
cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNSECURE_TESTS=OFF >/dev/null
cmake --build "$here/build-release" --target tarnsecure >/dev/null
exec "$here/build-release/tarnsecure" "$@"
