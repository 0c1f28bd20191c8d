#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The build step tarnsecure_sign_image() of the installed CMake package: the example project
# examples/sign_step (project(... NONE)) configured against a fresh install tree, with the
# library's dependencies made unfindable, signs its image; a second build does nothing; a new
# key and a changed image each sign again; a signer command (openssl) signs through it too.
# Usage: sign_step_test.sh BUILD_FOLDER SOURCE_FOLDER
set -euo pipefail
export LC_ALL=C
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
program=$prefix/bin/tarnsecure

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  fail "cmake --install"
}
"$program" generate-signing-key --version 2 --scheme ecdsa256 "$work/key.pem" >/dev/null
"$program" generate-signing-key --version 2 --scheme ecdsa256 "$work/other.pem" >/dev/null
head -c 10000 /dev/urandom >"$work/app.bin"

# The signing component must not look for OpenSSL or zlib: configuring fails if it does.
cmake -S "$source/examples/sign_step" -B "$work/fw" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DFIRMWARE_IMAGE="$work/app.bin" -DSIGNING_KEY="$work/key.pem" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  fail "configure the sign_step example"
}

# Builds and reports whether the image was signed in that build.
build_signs() {
  local log
  log=$(cmake --build "$work/fw" 2>&1) || {
    echo "$log" >&2
    fail "build"
  }
  grep -q "Signing .* for Secure Boot V2" <<<"$log"
}

build_signs || fail "the first build did not sign"
signed=$work/fw/app-signed.bin
"$program" verify-signature --version 2 --keyfile "$work/key.pem" "$signed" >/dev/null || fail "the signed image does not verify"
[[ $(stat -c %s "$signed") -eq $((12288 + 4096)) ]] || fail "the signed image has the wrong size"

! build_signs || fail "a build with nothing changed signed again"
ninja -C "$work/fw" -n 2>&1 | grep -q "no work to do" || fail "ninja -n finds work with nothing changed"

# A new key at the same path: signed again, with the new key.
sleep 1  # a later modification time than the output, on any file system
cp "$work/other.pem" "$work/key.pem"
build_signs || fail "a new key did not sign again"
"$program" verify-signature --version 2 --keyfile "$work/other.pem" "$signed" >/dev/null ||
  fail "the image signed again does not verify with the new key"
! build_signs || fail "a build after the new key signed once more"

sleep 1
head -c 10000 /dev/urandom >"$work/app.bin"
build_signs || fail "a changed image did not sign again"
cmp -s <(head -c 10000 "$signed") "$work/app.bin" || fail "the signed image is not the new image"
# A signer command, with a space and quotes in it that must reach the shell as written.
mkdir "$work/signer dir"
cp "$work/other.pem" "$work/signer dir/key.pem"
openssl pkey -in "$work/other.pem" -pubout -out "$work/pub.pem"
cmake -S "$source/examples/sign_step" -B "$work/fw2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DFIRMWARE_IMAGE="$work/app.bin" -DPUBLIC_KEY="$work/pub.pem" \
  -DSIGNER_COMMAND="openssl pkeyutl -sign -inkey '$work/signer dir/key.pem'" >"$work/configure2.log" 2>&1 || {
  cat "$work/configure2.log" >&2
  fail "configure the sign_step example with a signer command"
}
cmake --build "$work/fw2" >"$work/build2.log" 2>&1 || {
  cat "$work/build2.log" >&2
  fail "build with a signer command"
}
"$program" verify-signature --version 2 --keyfile "$work/pub.pem" "$work/fw2/app-signed.bin" >/dev/null ||
  fail "the image that the signer command signed does not verify"
echo "tarnsecure_sign_image: signs, and signs again only when the key or the image changes"
