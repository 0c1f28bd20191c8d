#!/usr/bin/env bash
# Throughput and peak memory of encrypt-flash-data, beside `openssl enc -aes-256-ecb` on the
# same file. Builds tarnsecure in Release first.
#
#   bench/flash_bench.sh [size-in-MiB]      (default 128)
#
# AES-XTS encrypts the whole file. The tweaked-key AES is defined only for the 16 MiB that
# the first chip addresses, so it encrypts the first 16 MiB of the file (all of it when the
# file is smaller), and openssl is measured on that same part for its ratio.
# Goals: tweaked-key AES >= 150 MB/s, AES-XTS >= 400 MB/s, peak memory < 16 MiB.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
install_missing $BUILD_PACKAGES $BENCH_PACKAGES

size_mib="${1:-128}"
veld_mib=$(( size_mib < 16 ? size_mib : 16 ))

build="$here/build-release"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNSECURE_TESTS=OFF >/dev/null
cmake --build "$build" --target tarnsecure >/dev/null
tool="$build/tarnsecure"

work="$(mktemp -d "${TMPDIR:-/tmp}/flash-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
head -c $(( size_mib << 20 )) /dev/urandom >"$work/data.bin"
head -c $(( veld_mib << 20 )) "$work/data.bin" >"$work/veld.bin"
head -c $(( 1 << 20 )) "$work/data.bin" >"$work/small.bin"
"$tool" generate-flash-encryption-key "$work/key.bin" >/dev/null
key_hex="$(od -An -tx1 -v "$work/key.bin" | tr -d ' \n')"

# Mean seconds of one command, by hyperfine.
mean_seconds() {
  hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-csv "$work/result.csv" "$1" >/dev/null 2>&1
  awk -F, 'NR == 2 {print $2}' "$work/result.csv"
}

# Peak resident memory of one command, in KiB.
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

mb_per_s() { awk -v bytes="$1" -v seconds="$2" 'BEGIN {printf "%.1f", bytes / 1e6 / seconds}'; }

report() {  # name, file, tool command, goal in MB/s
  local name="$1" file="$2" command="$3" goal="$4"
  local bytes tool_s ossl_s tool_rate ossl_rate
  bytes=$(stat -c %s "$file")
  tool_s=$(mean_seconds "$command")
  ossl_s=$(mean_seconds "openssl enc -aes-256-ecb -nopad -K $key_hex -in $file -out $work/openssl.bin")
  tool_rate=$(mb_per_s "$bytes" "$tool_s")
  ossl_rate=$(mb_per_s "$bytes" "$ossl_s")
  printf '%-16s %6d MiB  %8s MB/s   openssl enc -aes-256-ecb %8s MB/s   ratio %s   (goal %s MB/s: %s)\n' \
    "$name" $(( bytes >> 20 )) "$tool_rate" "$ossl_rate" \
    "$(awk -v a="$tool_rate" -v b="$ossl_rate" 'BEGIN {printf "%.2f", a / b}')" "$goal" \
    "$(awk -v a="$tool_rate" -v g="$goal" 'BEGIN {print (a >= g ? "met" : "MISSED")}')"
}

memory() {  # name, small file, large file, options...
  local name="$1" small="$2" large="$3"
  shift 3
  local small_kib large_kib
  small_kib=$(peak_kib "$tool" encrypt-flash-data -k "$work/key.bin" -a 0 -o "$work/out.bin" "$@" "$small")
  large_kib=$(peak_kib "$tool" encrypt-flash-data -k "$work/key.bin" -a 0 -o "$work/out.bin" "$@" "$large")
  printf '%-16s peak memory %6d KiB for 1 MiB, %6d KiB for %d MiB   (goal < 16384 KiB: %s)\n' \
    "$name" "$small_kib" "$large_kib" $(( $(stat -c %s "$large") >> 20 )) \
    "$( (( small_kib < 16384 && large_kib < 16384 )) && echo met || echo MISSED)"
}

echo "Throughput (whole process, mean of ${RUNS:-5} runs):"
report "tweaked-key AES" "$work/veld.bin" \
  "$tool encrypt-flash-data -k $work/key.bin -a 0 -o $work/out.bin $work/veld.bin" 150
report "AES-XTS" "$work/data.bin" \
  "$tool encrypt-flash-data -x -k $work/key.bin -a 0 -o $work/out.bin $work/data.bin" 400
echo "Memory:"
memory "tweaked-key AES" "$work/small.bin" "$work/veld.bin"
memory "AES-XTS" "$work/small.bin" "$work/data.bin" -x
