#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the test suite for 64-bit ARM Linux (warnings are errors) and runs it under qemu-user,
# SoftHSM2 and tpm2-pkcs11 from Debian's arm64 packages included. The suite includes the
# comparison of the ARM64 program's outputs with the x86-64 program's (tests/cross_check.sh): the
# x86-64 program is TARNSECURE_LINUX_PROGRAM when set, or is built in BUILD_DIR-linux. Tests
# of the installed package (label "package") run the program as the machine's own and are left
# out: after the whole suite, the arm64 Debian package is made and checked with lintian and
# scripts/check-reproducible.sh instead.
#
# TARNSECURE_ARM64_TESTS=ci runs what CI runs: the cross-check, the ARMv8 kernel against the
# portable code and the main path of each part (CI_TESTS below); the whole suite is the default.
# Quiet but for one line of summary; the output of the tests that fail, when some do.
# Usage: [TARNSECURE_LINUX_PROGRAM=PATH] [TARNSECURE_ARM64_TESTS=ci] scripts/test-arm64.sh [BUILD_DIR] [CMake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$here/scripts/deps.sh"
. "$here/scripts/arm64-deps.sh"
. "$here/scripts/cross-tests.sh"
started=$SECONDS
install_missing $ARM64_PACKAGES $TEST_PACKAGES
build="${1:-$here/build-arm64-tests}"
shift || true
mkdir -p "$build"
build="$(cd "$build" && pwd)"
linux_program=$(linux_program_for_comparison "$build-linux")
arm64_sysroot "$build/sysroot" $ARM64_SYSROOT_PACKAGES $ARM64_TEST_SYSROOT_PACKAGES
# CI builds only what its tests run, which is most of its time: the program, and the suite with
# the test files of CI_TESTS, without debugging information (a third less compiling), and
# neither the fuzz targets' replays nor the manual's generator. The whole suite builds all.
CI_TEST_FILES="flash_paths_test.cpp;tweaked_aes_test.cpp;aes_xts_test.cpp;sign_v1_test.cpp;sign_v1_cli_test.cpp;\
sign_v2_test.cpp;verify_v2_test.cpp;key_digest_test.cpp;bootloader_digest_test.cpp;image_digest_test.cpp;\
hsm_cli_test.cpp;signer_command_test.cpp;subprocess_test_posix.cpp"
build_settings=(-DTARNSECURE_TEST_FILES= "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG")
targets=()
if [ "${TARNSECURE_ARM64_TESTS:-}" = ci ]; then
  build_settings=("-DTARNSECURE_TEST_FILES=$CI_TEST_FILES" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
  targets=(--target tarnsecure tarnsecure_tests)
fi
# Built as ./test.sh builds the Linux suite: at -O3, GCC 12 warns of bounds inside std::vector's
# insert that the code cannot break.
echo "Building the test suite for arm64 in $build" >&2
run_logged cmake -S "$here" -B "$build" -G Ninja $(arm64_cmake_arguments "$build/sysroot") -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNSECURE_WERROR=ON -DTARNSECURE_TESTS=ON "-DTARNSECURE_LINUX_PROGRAM=$linux_program" "${build_settings[@]}" "$@"
run_logged cmake --build "$build" "${targets[@]}"

# What CI runs: the cross-check; the ARMv8 kernel and the flash paths against the portable code;
# and the main path of each part: V1 signing and verification (library and command), V2 signing
# with every kind of key and verification, key and bootloader digests, an image's digest for an
# external signer, flash encryption in both schemes, signing with a SoftHSM2 key, a signer
# command and the run of a command.
CI_TESTS='^(emulated\.cross_check|FlashPaths/TweakedAesKernels\.MatchThePortablePath/.*|FlashPaths\.(TweakedAesMatchesThePortablePath|AesXtsMatchesThePortablePath|CommandsGiveTheSameBytesOnEitherPath)|SignV1\.TrailerIsDeterministicAndHoldsTheRfc6979Signature|SignV1Cli\.SignInPlaceThenVerifyWithTheExtractedRawKey|SignV2\.OneKeyOfEachKind|VerifyV2\.ThreeBlocksCheckedWithOneKey|KeyDigest\.VerifyByDigest|BootloaderDigest\.MatchesOpensslWithTrimAndFill|ImageDigest\.ExternalSignerLoop|TweakedAes\.MatchesOpensslWithTheTweakedKey|AesXts\.MatchesTheUnitModel|HsmCli\.SignsWithTheTokenKeyAndTheBlockVerifies|SignerCommand\.OpensslSignsEveryKindOfKey|Subprocess\.StatusSignalAndOutputLimit)$'
selection=(-LE package)
what="the whole suite"
if [ "${TARNSECURE_ARM64_TESTS:-}" = ci ]; then
  selection+=(-R "$CI_TESTS")
  what="the main paths and the cross-check"
fi
echo "Running $what under qemu-user" >&2
status=0
summary=$(quiet_ctest "$build" arm64-tests "ARM64, under qemu-user, $what" --timeout 900 -j"$(nproc)" "${selection[@]}") ||
  status=$?
echo "$summary; the tests labelled package left out ($((SECONDS - started)) s)"

# The whole suite's run also makes the arm64 Debian package and checks it as CI checks the amd64
# one: against Debian's policy, and built again in another folder to compare. Not in CI's run:
# the second build is the whole program again without a compiler cache.
if [ "${TARNSECURE_ARM64_TESTS:-}" != ci ]; then
  install_missing $PACKAGE_PACKAGES
  echo "Making the arm64 Debian package, checking it with lintian and building it again to compare" >&2
  rm -f "$build"/tarnsecure_*_arm64.deb
  (cd "$build" && run_logged cpack -G DEB) || status=1
  for package in "$build"/tarnsecure_*_arm64.deb; do
    lintian --fail-on error,warning "$package" || status=1
  done
  "$here/scripts/check-reproducible.sh" "$build" || status=1
fi
exit "$status"
