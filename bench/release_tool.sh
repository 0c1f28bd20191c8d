# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmark scripts that measure the program itself.
#
# release_tool [PATH]: prints the absolute path of the tarnsecure to measure: PATH when one is
# given, otherwise the Release build in build-release (the one ./run.sh makes), brought up to
# date first.
release_tool() {
  local root tool="${1:-}"
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ -z "$tool" ]; then
    cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNSECURE_TESTS=OFF >/dev/null &&
      cmake --build "$root/build-release" --target tarnsecure >/dev/null || return 1
    tool="$root/build-release/tarnsecure"
  fi
  realpath "$tool"
}
