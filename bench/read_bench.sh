#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Reading signed images: signature-info-v2 and verify-signature (V1 and V2) on a 64 MiB image,
# each beside `openssl dgst` with the matching hash on the same file, measured in the same run
# by hyperfine; then the peak memory (GNU time) of signing, verifying and signature-info-v2 at
# 16 and 256 MiB of input.
# Goals: at most 1.1 times the time of openssl dgst; peak memory under 16 MiB.
#
#   bench/read_bench.sh [path-to-tarnsecure]   (default: the Release build in build-release)
#
# RUNS sets the number of timed runs of each command (default 10).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
install_missing $BUILD_PACKAGES $BENCH_PACKAGES

. "$here/bench/release_tool.sh"
tool="$(release_tool "${1:-}")"

work="$(mktemp -d "${TMPDIR:-/tmp}/read-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl genrsa -out rsa.pem 3072 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out p256.pem
openssl ecparam -name secp384r1 -genkey -noout -out p384.pem

# An image of the given size in MiB, signed for V2 with each key and for V1 with the P-256 key.
make_images() {
  local mib="$1"
  head -c $((mib << 20)) /dev/urandom >"data-$mib.bin"
  for key in rsa p256 p384; do
    "$tool" sign-data --version 2 --keyfile "$key.pem" --output "v2-$key-$mib.bin" "data-$mib.bin" >/dev/null
  done
  "$tool" sign-data --version 1 --keyfile p256.pem --output "v1-$mib.bin" "data-$mib.bin" >/dev/null
}
for mib in 16 64 256; do make_images "$mib"; done

# The best wall-clock time of one command over the runs, and its mean processor time (user and
# system), in seconds, by hyperfine without a shell in between. On a machine that others share,
# the processor time is the steadier of the two.
measure() {
  hyperfine -N --style none --warmup 2 --runs "${RUNS:-10}" --export-csv result.csv "$1" >/dev/null 2>&1
  awk -F, 'NR == 2 { printf "%s %s", $7, $5 + $6 }' result.csv
}

# Peak resident memory of one command, in KiB.
peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'; }

echo "Time, 64 MiB image (best of ${RUNS:-10} runs, and mean processor time; goal: at most 1.1 x openssl dgst"
echo "with the matching hash on the same file, measured in the same run):"
printf '  %-36s %9s %8s   %-20s %9s %8s   %10s %9s  %s\n' command "best (s)" "cpu (s)" reference "best (s)" \
  "cpu (s)" "best ratio" "cpu ratio" goal
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
time_row() {  # name, hash, image, tarnsecure arguments...
  local name="$1" hash="$2" image="$3"
  shift 3
  local ours_best ours_cpu ref_best ref_cpu best_ratio
  read -r ours_best ours_cpu <<<"$(measure "$tool $* $image")"
  read -r ref_best ref_cpu <<<"$(measure "openssl dgst -$hash $image")"
  best_ratio=$(ratio "$ours_best" "$ref_best")
  printf '  %-36s %9.3f %8.3f   %-20s %9.3f %8.3f   %10s %9s  %s\n' "$name" "$ours_best" "$ours_cpu" \
    "openssl dgst -$hash" "$ref_best" "$ref_cpu" "$best_ratio" "$(ratio "$ours_cpu" "$ref_cpu")" \
    "$(awk -v r="$best_ratio" 'BEGIN { print (r <= 1.1 ? "met" : "MISSED") }')"
}
time_row "signature-info-v2 (RSA block)" sha256 v2-rsa-64.bin signature-info-v2
time_row "signature-info-v2 (P-384 block)" sha384 v2-p384-64.bin signature-info-v2
time_row "verify-signature -v 2 (RSA)" sha256 v2-rsa-64.bin verify-signature --version 2 --keyfile rsa.pem
time_row "verify-signature -v 2 (P-256)" sha256 v2-p256-64.bin verify-signature --version 2 --keyfile p256.pem
time_row "verify-signature -v 2 (P-384)" sha384 v2-p384-64.bin verify-signature --version 2 --keyfile p384.pem
time_row "verify-signature -v 1" sha256 v1-64.bin verify-signature --version 1 --keyfile p256.pem

echo "Peak memory (goal: under 16384 KiB at both sizes):"
printf '  %-40s %12s %12s  %s\n' command "16 MiB (KiB)" "256 MiB (KiB)" goal
memory_row() {  # name, then the command with MIB where the size goes
  local name="$1"
  shift
  local small large
  small=$(peak_kib "${@//MIB/16}")
  large=$(peak_kib "${@//MIB/256}")
  printf '  %-40s %12s %12s  %s\n' "$name" "$small" "$large" \
    "$( ((small < 16384 && large < 16384)) && echo met || echo MISSED)"
}
memory_row "sign-data -v 2 (RSA)" "$tool" sign-data --version 2 --keyfile rsa.pem --output out.bin data-MIB.bin
memory_row "sign-data -v 2 --append-signatures" "$tool" sign-data --version 2 --append-signatures \
  --keyfile p384.pem --output out.bin v2-rsa-MIB.bin
memory_row "sign-data -v 1" "$tool" sign-data --version 1 --keyfile p256.pem --output out.bin data-MIB.bin
memory_row "verify-signature -v 2 (RSA)" "$tool" verify-signature --version 2 --keyfile rsa.pem v2-rsa-MIB.bin
memory_row "verify-signature -v 1" "$tool" verify-signature --version 1 --keyfile p256.pem v1-MIB.bin
memory_row "signature-info-v2" "$tool" signature-info-v2 v2-rsa-MIB.bin
