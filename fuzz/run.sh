#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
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
#              FUZZ_RUNS    also stop a target after this many executions in all
#              FUZZ_JOBS    fuzz each target with this many processes at once (default 1); they
#                           share the working corpus and each takes its part of FUZZ_RUNS
#              ASAN_OPTIONS as AddressSanitizer reads it; the default below keeps a 16 MiB
#                           quarantine of freed memory instead of 256 MiB, which is still many
#                           runs' worth: OpenSSL's key decoders allocate so much that recycling
#                           the large quarantine would take most of the time
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/deps.sh"
install_missing $BUILD_PACKAGES $FUZZ_PACKAGES

seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: FUZZ_JOBS must be a positive number" >&2; exit 2; }
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=8}"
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
                    [any_int]=64 [ecdsa_der]=512 [hsm_config]=2048 [ec_point]=256
                    [pkcs11_uri]=1024)
targets="${FUZZ_TARGETS:-$(cd "$build/fuzz" && ls fuzz_* | sed 's/^fuzz_//')}"

failed=0
for name in $targets; do
  fuzzer="$build/fuzz/fuzz_$name"
  [ -x "$fuzzer" ] || { echo "fuzz: no target $name" >&2; exit 1; }
  # New inputs go to a working corpus in the build; the checked-in seeds are only read.
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  logs="$build/logs/$name"
  mkdir -p "$work" "$artifacts" "$logs"
  rm -f "$logs"/*.log
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$name]:-4096}"
           -use_value_profile=1 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -n "${FUZZ_RUNS:-}" ] && options+=(-runs="$(((FUZZ_RUNS + jobs - 1) / jobs))")
  # Each process reloads the working corpus as it goes, and so takes up what the others found.
  pids=()
  for job in $(seq "$jobs"); do
    "$fuzzer" "${options[@]}" "$work" "$root/fuzz/corpus/$name" >"$logs/$job.log" 2>&1 &
    pids+=($!)
  done
  # The first process to fail ends the others: its input is the one to keep.
  status=0
  while [ "${#pids[@]}" -gt 0 ]; do
    job_status=0
    wait -n -p ended "${pids[@]}" || job_status=$?
    pids=($(printf '%s\n' "${pids[@]}" | grep -vx "$ended" || true))
    if [ "$job_status" -ne 0 ] && [ "$status" -eq 0 ]; then
      status=$job_status
      [ "${#pids[@]}" -gt 0 ] && kill "${pids[@]}" 2>/dev/null || true
    fi
  done
  runs="$(cat "$logs"/*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{ n += $1 } END { print n }')"
  time="$(cat "$logs"/*.log | sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' | sort -n | tail -n 1)"
  coverage="$(cat "$logs"/*.log | grep -o 'cov: [0-9]* ft: [0-9]*' | sort -t' ' -k2,2n -k4,4n | tail -n 1)"
  log="$logs/1.log"
  for file in "$logs"/*.log; do grep -q '^==[0-9]*==ERROR\|^SUMMARY\|deadly signal' "$file" && log="$file"; done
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
