# SPDX-License-Identifier: Apache-2.0
# What the test scripts of the cross builds share (sourced after deps.sh): the x86-64 Linux
# program that a cross-built program is compared with, and a quiet run of ctest.

# The x86-64 Linux program to compare with: TARNSECURE_LINUX_PROGRAM when set, or the one built
# (without its tests) in the folder $1. Its path on standard output.
linux_program_for_comparison() {
  local build=$1
  if [ -n "${TARNSECURE_LINUX_PROGRAM:-}" ]; then
    realpath "$TARNSECURE_LINUX_PROGRAM"
    return 0
  fi
  install_missing $BUILD_PACKAGES
  echo "Building the x86-64 program in $build" >&2
  run_logged cmake -S "$(dirname "${BASH_SOURCE[0]}")/.." -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARNSECURE_TESTS=OFF
  run_logged cmake --build "$build" --target tarnsecure
  realpath "$build/tarnsecure"
}

# Runs ctest in the build folder $1 with the arguments after $3, its output kept in
# $1/Testing/$2.log. Shows the output of the tests that fail, when some do, and then one line:
# "$3: N% tests passed, ...". Its status is ctest's.
quiet_ctest() {
  local build=$1 log="$1/Testing/$2.log" what=$3 status=0 summary
  shift 3
  mkdir -p "$build/Testing"
  (cd "$build" && ctest --output-on-failure "$@") >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    # What ctest says, less the lines of the tests that started and passed.
    grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" >&2 || true
  fi
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "the test run did not finish (see $log)")
  echo "$what: $summary"
  return "$status"
}
