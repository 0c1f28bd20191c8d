#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a new prefix and checks what is there; then builds the example
# programs against that prefix, through the CMake package, and one of them also through
# pkg-config, and runs what was built.
# Usage: install_test.sh BUILD_FOLDER SOURCE_FOLDER CXX_COMPILER [EXTRA_COMPILER_FLAGS]
set -uo pipefail
export LC_ALL=C
build=$1
source=$2
cxx=$3
extra_flags=${4:-}
failures=0
checks=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs a step with its output kept in a log shown only when it fails.
step() {
  local what=$1
  shift
  checks=$((checks + 1))
  if ! "$@" >"$work/step.log" 2>&1; then
    fail "$what"
    cat "$work/step.log" >&2
    return 1
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

step "cmake --install" cmake --install "$build" --prefix "$prefix" || exit 1

expected=(
  bin/tarnsecure
  share/man/man1/tarnsecure.1
  share/bash-completion/completions/tarnsecure
  share/zsh/site-functions/_tarnsecure
  include/tarnsecure/tarnsecure.hpp
  include/tarnsecure/api.hpp
  include/tarnsecure/error.hpp
  include/tarnsecure/messages.hpp
  include/tarnsecure/tokens.hpp
  include/tarnsecure/token_listing.hpp
  lib/cmake/tarnsecure/tarnsecureSigning.cmake
  lib/cmake/tarnsecure/tarnsecureConfig.cmake
  lib/cmake/tarnsecure/tarnsecureConfigVersion.cmake
  lib/cmake/tarnsecure/tarnsecureTargets.cmake
  lib/pkgconfig/tarnsecure.pc
)
for file in "${expected[@]}"; do
  checks=$((checks + 1))
  [[ -f $prefix/$file ]] || fail "not installed: $file"
done
checks=$((checks + 1))
[[ -x $prefix/bin/tarnsecure ]] || fail "bin/tarnsecure is not executable"
# One library, whose package names nothing that serves this build alone: no layer, no CLI11,
# no JSON library, in the link of a program that uses it or anywhere else.
checks=$((checks + 1))
libraries=$(cd "$prefix/lib" && compgen -G "*.a" | tr '\n' ' ')
[[ $libraries == "libtarnsecure.a " ]] || fail "lib/ holds other libraries than libtarnsecure.a: $libraries"
checks=$((checks + 1))
grep -liE -- "cli11|nlohmann|tarnsecure_(common|keys|cli|api|record|hsm|secure_boot|flash|core|warnings)|tarntool" \
  "$prefix"/lib/cmake/tarnsecure/tarnsecureTargets*.cmake "$prefix/lib/pkgconfig/tarnsecure.pc" &&
  fail "the package names a part of the build that its users do not need"
# Nothing of the source tree is needed, and nothing points back into it.
checks=$((checks + 1))
grep -rlF -- "$source" "$prefix/lib/cmake" "$prefix/lib/pkgconfig" "$prefix/include" && fail "installed files name the source tree"
checks=$((checks + 1))
[[ $("$prefix/bin/tarnsecure" --version) == "tarnsecure "* ]] || fail "the installed program does not tell its version"
checks=$((checks + 1))
[[ -z $(groff -man -ww -z "$prefix/share/man/man1/tarnsecure.1" 2>&1) ]] || fail "the installed manual page has warnings"
checks=$((checks + 1))
bash -c "source '$prefix/share/bash-completion/completions/tarnsecure' && complete -p tarnsecure" >/dev/null ||
  fail "the installed bash completion does not register itself"

# The example, through the CMake package.
step "configure the example" cmake -S "$source/examples" -B "$work/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" &&
  step "build the example" cmake --build "$work/example" &&
  mkdir -p "$work/run-cmake" &&
  step "run the example built with the CMake package" "$work/example/sign_and_verify" "$work/run-cmake" &&
  step "run the typed-interface example built with the CMake package" "$work/example/api_example"

# The example, through pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
if step "pkg-config --cflags --libs tarnsecure" pkg-config --cflags --libs tarnsecure; then
  # shellcheck disable=SC2046,SC2086
  step "build the example with pkg-config" "$cxx" -std=c++20 $extra_flags -o "$work/example-pc" \
    "$source/examples/sign_and_verify.cpp" $(pkg-config --cflags --libs tarnsecure) &&
    mkdir -p "$work/run-pc" &&
    step "run the example built with pkg-config" "$work/example-pc" "$work/run-pc"
fi
checks=$((checks + 1))
[[ $(pkg-config --modversion tarnsecure) == $("$prefix/bin/tarnsecure" --version | cut -d' ' -f2) ]] ||
  fail "pkg-config gives another version than the program"

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
