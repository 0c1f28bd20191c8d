#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each over its corpus for SECONDS (default 60), one after the other, one process at
# a time. Prints one line per target; the fuzzer's own output goes to a log file beside the
# build and is shown only when the target fails. Fails when any target crashes, leaks, runs
# into a timeout or out of memory; the input at fault is copied into the target's corpus
# folder, to be kept there, so that the test suite replays it from then on.
#
# Usage: fuzz/run.sh [SECONDS]
# Environment: FUZZ_BUILD   build folder (default build-fuzz in the source tree)
#              FUZZ_TARGETS the targets to run, separated by blanks (default all)
#              FUZZ_RUNS    also stop a target after this many executions
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/deps.sh"
install_missing $BUILD_PACKAGES $FUZZ_PACKAGES

seconds="${1:-60}"
build="$(realpath -m "${FUZZ_BUILD:-$root/build-fuzz}")"
mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DTARNSECURE_FUZZ=ON -DTARNSECURE_TESTS=OFF -DTARNSECURE_WERROR=ON &&
       cmake --build "$build"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "fuzz: the build failed" >&2
  exit 1
fi

# The longest input each target is given, in bytes: room for a few sectors of image, a key,
# a configuration file.
declare -A max_len=([signature_sector]=16384 [verify_v2]=16384 [key_loaders]=8192 [firmware_image]=4096
                    [any_int]=64 [ecdsa_der]=512 [hsm_config]=2048 [ec_point]=256)
targets="${FUZZ_TARGETS:-$(cd "$build/fuzz" && ls fuzz_* | sed 's/^fuzz_//')}"

failed=0
for name in $targets; do
  fuzzer="$build/fuzz/fuzz_$name"
  [ -x "$fuzzer" ] || { echo "fuzz: no target $name" >&2; exit 1; }
  # New inputs go to a working corpus in the build; the checked-in seeds are only read.
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$name]:-4096}"
           -use_value_profile=1 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -n "${FUZZ_RUNS:-}" ] && options+=(-runs="$FUZZ_RUNS")
  status=0
  "$fuzzer" "${options[@]}" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  time="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)"
  coverage="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)"
  if [ "$status" -eq 0 ]; then
    echo "fuzz $name: ok, ${runs:-?} runs in ${time:-?} s, ${coverage:-no coverage figures}"
  else
    failed=1
    echo "fuzz $name: FAILED (exit status $status) after ${runs:-?} runs, ${coverage:-no coverage figures}; log $log"
    tail -n 60 "$log" | sed 's/^/    /' >&2
    for input in "$artifacts"/*; do
      [ -f "$input" ] || continue
      cp "$input" "$root/fuzz/corpus/$name/"
      echo "    kept $(basename "$input") in fuzz/corpus/$name/" >&2
    done
  fi
done
exit "$failed"
