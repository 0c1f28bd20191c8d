#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the test suite for 64-bit ARM Linux (warnings are errors) and runs it under qemu-user,
# SoftHSM2 and tpm2-pkcs11 from Debian's arm64 packages included. The suite includes the
# comparison of the ARM64 program's outputs with the x86-64 program's (tests/cross_check.sh): the
# x86-64 program is TARNSECURE_LINUX_PROGRAM when set, or is built in BUILD_DIR-linux. Tests
# of the installed package (label "package") run the program as the machine's own and are left
# out: the Debian package is checked by scripts/check-arm64-package.sh instead.
#
# TARNSECURE_ARM64_TESTS=ci runs only the main paths of every part and the cross-check, as CI
# does; the whole suite is the default. Quiet but for one line of summary; the output of the
# tests that fail, when some do.
# Usage: [TARNSECURE_LINUX_PROGRAM=PATH] [TARNSECURE_ARM64_TESTS=ci] scripts/test-arm64.sh [BUILD_DIR] [CMake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
. "$here/scripts/arm64-deps.sh"
started=$SECONDS
install_missing $ARM64_PACKAGES $TEST_PACKAGES
build="${1:-$here/build-arm64-tests}"
shift || true
mkdir -p "$build"
build="$(cd "$build" && pwd)"
linux_program=${TARNSECURE_LINUX_PROGRAM:-}
if [ -z "$linux_program" ]; then
  install_missing $BUILD_PACKAGES
  echo "Building the x86-64 program in $build-linux" >&2
  run_logged cmake -S "$here" -B "$build-linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNSECURE_TESTS=OFF
  run_logged cmake --build "$build-linux" --target tarnsecure
  linux_program="$build-linux/tarnsecure"
fi
arm64_sysroot "$build/sysroot" $ARM64_SYSROOT_PACKAGES $ARM64_TEST_SYSROOT_PACKAGES
# Built as ./test.sh builds the Linux suite: at -O3, GCC 12 warns of bounds inside std::vector's
# insert that the code cannot break.
echo "Building the test suite for arm64 in $build" >&2
run_logged cmake -S "$here" -B "$build" -G Ninja $(arm64_cmake_arguments "$build/sysroot") -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNSECURE_WERROR=ON -DTARNSECURE_TESTS=ON "-DTARNSECURE_LINUX_PROGRAM=$(realpath "$linux_program")" "$@"
run_logged cmake --build "$build"

# The main paths of every part: signing and verifying in both schemes, keys, image digests,
# reports, flash encryption with the kernel against the portable code, the HSM through SoftHSM2,
# the signer command, the signals; and the cross-check.
CI_TESTS='^(emulated\.cross_check|FlashPaths|TweakedAes|AesXts|FlashCommands|SignV1\.|SignV1Cli|SignV2\.|VerifyV2\.|KeyDigest|KeyLoader|KeyGen|ImageDigest|SignatureInfo|SignatureBlock|RemoveSignature|SignerCommand|Subprocess\.|HsmSession|HsmCli|HsmUri|Signals|Main|Rfc6979|BootloaderDigest)'
selection=(-LE package)
what="the whole suite"
if [ "${TARNSECURE_ARM64_TESTS:-}" = ci ]; then
  selection+=(-R "$CI_TESTS")
  what="the main paths and the cross-check"
fi
echo "Running $what under qemu-user" >&2
log="$build/Testing/arm64-tests.log"
mkdir -p "$(dirname "$log")"
status=0
(cd "$build" && ctest --output-on-failure --timeout 900 -j"$(nproc)" "${selection[@]}") >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -v -E '^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$log" >&2 || true
fi
summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "the test run did not finish (see $log)")
echo "ARM64, under qemu-user, $what: $summary; the tests labelled package left out ($((SECONDS - started)) s)"
exit "$status"
