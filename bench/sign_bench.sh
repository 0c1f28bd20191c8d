#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times Secure Boot V2 signing and verification of a 64 MiB image with an RSA-3072 and a P-256
# key, beside "openssl dgst -sha256 -sign" on the same file, and prints the ratios and the
# peak memory of each tarnsecure run. Signing is timed twice: replacing the output of the
# previous run, as a rebuild does, and into a path that is free (the old output removed
# untimed), which leaves out what the file system spends on dropping the replaced file.
# Usage: bench/sign_bench.sh [path-to-tarnsecure]   (default: the Release build in build-release)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
install_missing $BUILD_PACKAGES $BENCH_PACKAGES

. "$here/bench/release_tool.sh"
tool="$(release_tool "${1:-}")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((64 * 1024 * 1024)) /dev/urandom >image.bin
openssl genrsa -out rsa.pem 3072 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out p256.pem
image_kib=$((64 * 1024))

# Mean time in seconds of one command, measured by hyperfine.
mean() {
  local name="$1"
  shift
  hyperfine --style none --warmup 2 --min-runs 10 --export-csv "$name.csv" "$@" >/dev/null
  awk -F, 'NR == 2 { print $2 }' "$name.csv"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Peak resident memory in KiB, when GNU time is there.
peak_kib() {
  [ -x /usr/bin/time ] || return 0
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

printf "%-8s %-28s %10s %10s %8s %12s %10s\n" key operation "time (s)" "openssl" ratio "peak (KiB)" "x image"
for key in rsa p256; do
  openssl_sign=$(mean "openssl-$key" "openssl dgst -sha256 -sign $key.pem -out openssl-$key.sig image.bin")
  sign=$(mean "sign-$key" "$tool sign-data --version 2 --keyfile $key.pem --output signed-$key.bin image.bin")
  sign_new=$(mean "sign-new-$key" --prepare "rm -f new-$key.bin" \
    "$tool sign-data --version 2 --keyfile $key.pem --output new-$key.bin image.bin")
  verify=$(mean "verify-$key" "$tool verify-signature --version 2 --keyfile $key.pem signed-$key.bin")
  sign_peak=$(peak_kib "$tool" sign-data --version 2 --keyfile "$key.pem" --output "signed-$key.bin" image.bin)
  verify_peak=$(peak_kib "$tool" verify-signature --version 2 --keyfile "$key.pem" "signed-$key.bin")
  for row in "sign-data:$sign:$sign_peak" "sign-data, new output:$sign_new:" \
    "verify-signature:$verify:$verify_peak"; do
    IFS=: read -r operation seconds peak <<<"$row"
    times_image="-"
    [ -n "$peak" ] && times_image=$(ratio "$peak" "$image_kib")
    printf "%-8s %-28s %10.3f %10.3f %8s %12s %10s\n" "$key" "$operation" "$seconds" "$openssl_sign" \
      "$(ratio "$seconds" "$openssl_sign")" "${peak:--}" "$times_image"
  done
done
