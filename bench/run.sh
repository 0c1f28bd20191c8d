#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process benchmarks of tarnsecure, each row beside its reference measured in the same
# run. Installs what is missing, builds in Release (build-bench-release), then runs the
# sections named on the command line, or all default sections:
#
#   bench/run.sh                       # every default section
#   bench/run.sh tweaked_aes aes_xts   # some of them
#   RUNS=20 bench/run.sh               # more rounds of runs (default 10)
#   TARNSECURE_BENCH_TOOL=build/tarnsecure bench/run.sh aes_xts   # a program built already
#
# Sections (a function section_NAME each; add a section by adding a function and its name to
# DEFAULT_SECTIONS or calling it by name):
#   tweaked_aes   encrypt/decrypt-flash-data, 16 MiB       vs openssl enc -aes-256-ecb of the same
#                                                           file into a new file
#   aes_xts       the same with --aes-xts, 128 MiB, 32- and 64-byte keys, on an input written
#                 in 1 MiB writes and on one written in small writes (each row names which)
#                                                           vs dd if=IN of=NEW bs=1M of the same
#                                                           input (a new file)
#   flash_memory  peak resident memory of encrypt/decrypt-flash-data at 16 and 256 MiB
#   micro         the Google Benchmark micro-benchmarks of the flash paths (both paths named)
#   reading       bench/read_bench.sh with this build: signature-info-v2 and verify-signature,
#                 64 MiB, vs openssl dgst; peak memory of signing and reading at 16 and 256 MiB
#   hsm           sign-data with a SoftHSM2 P-256 key, 1 MiB image, with the configuration file
#                 and with a pkcs11: URI, into a new output file
#                                           vs pkcs11-tool --sign of the digest on the same token
#   signing       bench/sign_bench.sh with this build (not a default: it takes minutes)
#
# The commands of a section run interleaved: one run of each in turn, round after round, so
# that other work on the machine falls on all of them alike. Throughput is the best of the runs,
# the least disturbed; the median and the CPU time (user + system, mean) are printed beside it.
# Input files are synced to the disk before the timed runs, so that their own write-back does
# not fall into them. The flash outputs are not synced (only key files and files changed in
# place are), so, like dd without conv=fsync, every command leaves its data in the page cache.
# Setting TARNSECURE_FORCE_PORTABLE=1 measures the portable paths instead of the fast ones.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
install_missing $BUILD_PACKAGES $BENCH_PACKAGES

DEFAULT_SECTIONS=(tweaked_aes aes_xts flash_memory micro reading hsm)
RUNS="${RUNS:-10}"
MIB=$((1024 * 1024))

build="$here/build-bench-release"
if [ -n "${TARNSECURE_BENCH_TOOL:-}" ]; then
  # A program already built (the micro section needs the bench build and is then left out).
  tool="$TARNSECURE_BENCH_TOOL"
else
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNSECURE_TESTS=OFF -DTARNSECURE_BENCH=ON >/dev/null
  cmake --build "$build" --target tarnsecure tarnsecure_bench >/dev/null
  tool="$build/tarnsecure"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarnsecure-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# ---- Helpers ----

# A file of random bytes, made once and synced: name, size in MiB, and how it is written:
# "small" (the default) in the small writes of head -c, "1m" in 1 MiB writes, as a linker's or
# a script's buffered output writes it. The kernel keeps the two differently in its page cache
# (a file written in 1 MiB writes in large folios), and reading either costs differently.
data_file() {
  local path="$work/$1.bin"
  if [ ! -f "$path" ]; then
    if [ "${3:-small}" = 1m ]; then
      dd if=/dev/urandom of="$path" bs=1M count="$2" status=none
    else
      head -c $(($2 * MIB)) /dev/urandom >"$path"
    fi
    sync "$path"
  fi
  echo "$path"
}

# A flash-encryption key of the given length in bytes, made once.
key_file() {
  local path="$work/key$1.bin"
  [ -f "$path" ] || head -c "$1" /dev/urandom >"$path"
  echo "$path"
}

# Times commands with hyperfine, each into a fresh output path (the previous output removed
# untimed, as dd writes a new file), interleaved: RUNS rounds of one run of each command, after
# one untimed round. Leaves one CSV row per command in $work/times.csv:
# command,mean,stddev,median,user,system,min,max (seconds; stddev left at 0).
time_commands() {
  local round all="$work/rounds.csv"
  : >"$all"
  # Whatever is still to be written back (the inputs just made, earlier sections' outputs)
  # goes to the disk before the timed runs.
  sync
  for ((round = 0; round <= RUNS; round++)); do
    hyperfine -N --style none --runs 1 --prepare "rm -f $work/out.bin" \
      --export-csv "$work/round.csv" "$@" >/dev/null 2>&1
    # Row n of each round is command n; round 0 warms the caches up.
    ((round == 0)) || awk -F, 'NR > 1 { print NR - 1 "," $2 "," $5 "," $6 }' "$work/round.csv" >>"$all"
  done
  echo "command,mean,stddev,median,user,system,min,max" >"$work/times.csv"
  local n
  for ((n = 1; n <= $#; n++)); do
    awk -F, -v n="$n" '$1 == n { print $2, $3, $4 }' "$all" | sort -g | awk -v n="$n" '
      { t[NR] = $1; user += $2; sys_time += $3; sum += $1 }
      END { median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
            printf "%d,%.6f,0,%.6f,%.6f,%.6f,%.6f,%.6f\n", n, sum / NR, median, user / NR, sys_time / NR, t[1], t[NR] }'
  done >>"$work/times.csv"
}

# Field of the n-th timed command (1-based): min, median, mean or cpu (user + system).
timing() {
  awk -F, -v row="$(($1 + 1))" -v what="$2" 'NR == row {
    if (what == "min") print $7; else if (what == "median") print $4; else if (what == "mean") print $2;
    else print $5 + $6 }' "$work/times.csv"
}

mb_per_s() { awk -v bytes="$1" -v seconds="$2" 'BEGIN { printf "%.0f", bytes / 1e6 / seconds }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v value="$1" -v goal="$2" 'BEGIN { print (value >= goal ? "met" : "MISSED") }'; }
at_most() { awk -v value="$1" -v goal="$2" 'BEGIN { print (value <= goal ? "met" : "MISSED") }'; }

# Peak resident memory of one command, in KiB.
peak_kib() {
  rm -f "$work/out.bin"
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

row_header() {
  printf '%-52s %9s %9s %9s   %s\n' "$1" "best MB/s" "med. MB/s" "CPU MB/s" "$2"
}

# One throughput row: label, bytes, index of the timed command, then the text after it.
row() {
  local bytes="$2" n="$3"
  printf '%-52s %9s %9s %9s   %s\n' "$1" "$(mb_per_s "$bytes" "$(timing "$n" min)")" \
    "$(mb_per_s "$bytes" "$(timing "$n" median)")" "$(mb_per_s "$bytes" "$(timing "$n" cpu)")" "${4:-}"
}

# Rows of times rather than throughputs: best and median wall clock and the CPU time, in ms.
time_row_header() {
  printf '%-44s %8s %8s %8s %9s   %s\n' "command" "best ms" "med. ms" "CPU ms" "best MB/s" "$1"
}
time_row() {  # label, bytes, index of the timed command, then the text after it
  local n="$3"
  printf '%-44s %8.1f %8.1f %8.1f %9s   %s\n' "$1" "$(awk -v s="$(timing "$n" min)" 'BEGIN { print s * 1000 }')" \
    "$(awk -v s="$(timing "$n" median)" 'BEGIN { print s * 1000 }')" \
    "$(awk -v s="$(timing "$n" cpu)" 'BEGIN { print s * 1000 }')" "$(mb_per_s "$2" "$(timing "$n" min)")" "${4:-}"
}

flash() {  # command, key, input, options...
  local command="$1" key="$2" input="$3"
  shift 3
  echo "$tool $command $* -k $key -a 0 -o $work/out.bin $input"
}

# ---- Sections ----

section_tweaked_aes() {
  local data key bytes reference ratio_text
  data="$(data_file flash16 16)"
  key="$(key_file 32)"
  bytes=$((16 * MIB))
  echo "== Tweaked-key AES, 16 MiB, whole process (goal <= 0.6 x the time of openssl enc -aes-256-ecb) =="
  # Reference, same run: the openssl command ciphering the same file into a new file.
  time_commands "openssl enc -aes-256-ecb -nopad -K $(od -An -tx1 "$key" | tr -d ' \n') -in $data -out $work/out.bin" \
    "$(flash encrypt-flash-data "$key" "$data")" "$(flash decrypt-flash-data "$key" "$data")"
  reference="$(timing 1 min)"
  time_row_header "x openssl enc (best time), verdict"
  time_row "openssl enc -aes-256-ecb (reference)" "$bytes" 1
  local n=2
  for name in encrypt-flash-data decrypt-flash-data; do
    ratio_text="$(ratio "$(timing "$n" min)" "$reference")"
    time_row "$name" "$bytes" "$n" "$ratio_text x, $(at_most "$ratio_text" 0.6)"
    n=$((n + 1))
  done
}

section_aes_xts() {
  local key32 key64 bytes kind data dd_best best r
  key32="$(key_file 32)"
  key64="$(key_file 64)"
  bytes=$((128 * MIB))
  echo "== AES-XTS, 128 MiB, whole process (goal >= 0.8 x the throughput of dd into a new file, same input) =="
  row_header "command [input written in]" "x dd (best; median), verdict"
  for kind in 1m small; do
    data="$(data_file "flash128-$kind" 128 "$kind")"
    local label="1 MiB writes"
    [ "$kind" = small ] && label="small writes"
    time_commands "dd if=$data of=$work/out.bin bs=1M" \
      "$(flash encrypt-flash-data "$key32" "$data" -x)" "$(flash decrypt-flash-data "$key32" "$data" -x)" \
      "$(flash encrypt-flash-data "$key64" "$data" -x)" "$(flash decrypt-flash-data "$key64" "$data" -x)"
    dd_best="$(mb_per_s "$bytes" "$(timing 1 min)")"
    row "dd if=IN of=NEW bs=1M (reference) [$label]" "$bytes" 1
    local n=2
    for name in "encrypt-flash-data -x, AES-128-XTS" "decrypt-flash-data -x, AES-128-XTS" \
      "encrypt-flash-data -x, AES-256-XTS" "decrypt-flash-data -x, AES-256-XTS"; do
      best="$(mb_per_s "$bytes" "$(timing "$n" min)")"
      r="$(ratio "$best" "$dd_best")"
      row "$name [$label]" "$bytes" "$n" \
        "$r x dd; $(ratio "$(timing 1 median)" "$(timing "$n" median)") x, $(verdict "$r" 0.8)"
      n=$((n + 1))
    done
  done
}

section_flash_memory() {
  local key32 key64 small large
  key32="$(key_file 32)"
  key64="$(key_file 64)"
  small="$(data_file flash16 16)"
  large="$(data_file flash256 256)"
  echo "== Peak resident memory (goal < 16384 KiB at 16 and 256 MiB) =="
  printf '%-44s %12s %12s   %s\n' "command" "16 MiB KiB" "256 MiB KiB" "verdict"
  memory_row() {  # label, input of 256 MiB or "-", command words before the input...
    local label="$1" big="$2"
    shift 2
    local at16 at256="-" ok=met
    at16="$(peak_kib "$@" "$small")"
    [ "$big" != "-" ] && at256="$(peak_kib "$@" "$big")"
    ((at16 < 16384)) || ok=MISSED
    [ "$at256" = "-" ] || ((at256 < 16384)) || ok=MISSED
    printf '%-44s %12s %12s   %s\n' "$label" "$at16" "$at256" "$ok"
  }
  for command in encrypt-flash-data decrypt-flash-data; do
    # The first chip's flash is 16 MiB: the tweaked-key AES refuses more.
    memory_row "$command" - "$tool" "$command" -k "$key32" -a 0 -o "$work/out.bin"
    memory_row "$command -x, AES-128-XTS" "$large" "$tool" "$command" -x -k "$key32" -a 0 -o "$work/out.bin"
    memory_row "$command -x, AES-256-XTS" "$large" "$tool" "$command" -x -k "$key64" -a 0 -o "$work/out.bin"
  done
}

section_micro() {
  if [ -n "${TARNSECURE_BENCH_TOOL:-}" ]; then
    echo "micro: left out with TARNSECURE_BENCH_TOOL (it needs the bench build)"
    return 0
  fi
  echo "== Micro-benchmarks of the flash paths, 64 KiB per call (each row names its path) =="
  "$build/bench/tarnsecure_bench" --benchmark_filter='chunk|per_unit' --benchmark_min_time=0.2 2>/dev/null
}

section_reading() {
  echo "== Reading signed images =="
  RUNS="$RUNS" "$here/bench/read_bench.sh" "$tool"
}

section_hsm() {
  local module token=bench-token pin=bench-pin-1 image config digest
  module="$(find /usr/lib -name libsofthsm2.so -path '*softhsm*' 2>/dev/null | head -n 1)"
  [ -n "$module" ] || { echo "hsm: SoftHSM2 is not installed (Debian package softhsm2)" >&2; return 1; }
  mkdir -p "$work/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
  export SOFTHSM2_CONF="$work/softhsm2.conf"
  softhsm2-util --init-token --free --label "$token" --pin "$pin" --so-pin so-pin-1 >/dev/null
  pkcs11-tool --module "$module" --token-label "$token" --login --pin "$pin" \
    --keypairgen --key-type EC:prime256v1 --label p256 --id 01 >/dev/null
  image="$(data_file hsm1 1)"
  config="$work/hsm.ini"
  printf '[hsm_config]\npkcs11_lib = %s\ntoken_label = %s\nlabel = p256\ncredentials = %s\n' \
    "$module" "$token" "$pin" >"$config"
  digest="$work/hsm1.digest"
  openssl dgst -sha256 -binary -out "$digest" "$image"
  local uri="pkcs11:token=$token;object=p256?module-path=$module&pin-value=$pin"
  local runs="$RUNS"
  ((runs >= 5)) || runs=5
  echo "== HSM signing, SoftHSM2 P-256 key, 1 MiB image, whole process (goal <= 1.2 x pkcs11-tool --sign) =="
  # Each run writes a new output, as in the other sections: replacing an existing file by renaming
  # makes ext4 start writing the new file's data out at once (auto_da_alloc), a safety measure of
  # the file system that costs about 1.5 ms for 1 MiB and has nothing to do with signing; the
  # reference only overwrites 64 bytes in place.
  hyperfine -N --style none --warmup 2 --runs "$runs" --export-csv "$work/times.csv" \
    --prepare "rm -f $work/out.bin $work/out.sig" \
    "pkcs11-tool --module $module --token-label $token --login --pin $pin --sign --mechanism ECDSA --label p256 -i $digest -o $work/out.sig" \
    "$tool sign-data --version 2 --hsm --hsm-config $config --output $work/out.bin $image" \
    "$tool sign-data --version 2 --keyfile $uri --output $work/out.bin $image" >/dev/null
  local reference best
  reference="$(timing 1 min)"
  printf '%-44s %9s %9s   %s\n' "command" "best ms" "mean ms" "x pkcs11-tool (best), verdict"
  local n=1
  for name in "pkcs11-tool --sign of the digest (reference)" "sign-data --hsm --hsm-config" "sign-data --keyfile pkcs11:URI"; do
    best="$(timing "$n" min)"
    local verdict_text=""
    if [ "$n" -gt 1 ]; then
      local r
      r="$(ratio "$best" "$reference")"
      verdict_text="$r x, $(awk -v r="$r" 'BEGIN { print (r <= 1.2 ? "met" : "MISSED") }')"
    fi
    printf '%-44s %9.1f %9.1f   %s\n' "$name" "$(awk -v s="$best" 'BEGIN { print s * 1000 }')" \
      "$(awk -v s="$(timing "$n" mean)" 'BEGIN { print s * 1000 }')" "$verdict_text"
    n=$((n + 1))
  done
  unset SOFTHSM2_CONF
}

section_signing() {
  echo "== Secure Boot V2 signing and verification =="
  "$here/bench/sign_bench.sh" "$tool"
}

# ---- Main ----

echo "tarnsecure benchmarks, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ "${TARNSECURE_FORCE_PORTABLE:-}" = 1 ] && echo "TARNSECURE_FORCE_PORTABLE=1: portable paths"
sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=("${DEFAULT_SECTIONS[@]}")
for section in "${sections[@]}"; do
  if ! declare -F "section_$section" >/dev/null; then
    echo "Unknown section '$section'." >&2
    exit 2
  fi
  echo
  "section_$section"
done
