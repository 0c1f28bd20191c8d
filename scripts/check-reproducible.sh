#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the build is reproducible: two builds of this source tree in two different
# folders give byte-identical Debian packages and identical install trees (the program, the
# static libraries and everything else that `cmake --install` writes), and neither names the
# source tree or a build folder.
#
# Usage: scripts/check-reproducible.sh [FIRST_BUILD_FOLDER]
# With a folder, that build (configured and built already, as CI's is) is the first one, and
# the second is made with its build type, compilers and options but without the tests: the
# package and the install tree need nothing else. Without one, both are new Release builds.
# The second build and its install run under another umask (077), and later than the first:
# neither the permissions nor the time of a build may show in what it makes. Time stamps come from
# SOURCE_DATE_EPOCH, the time of the commit, as when the package is made by hand.
set -euo pipefail
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$source_dir/scripts/deps.sh"
started=$SECONDS
install_missing $BUILD_PACKAGES $PACKAGE_PACKAGES

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnsecure-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Builds of their own take no compiler launcher: a cache hit would copy the first build's
# objects into the second and hide any difference.
configure() {
  local build=$1
  shift
  run_logged env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER \
    cmake -S "$source_dir" -B "$build" -G Ninja -DTARNSECURE_TESTS=OFF -DTARNSECURE_BENCH=OFF \
    -DTARNSECURE_FUZZ=OFF -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= "$@"
  run_logged cmake --build "$build"
}

# A value of the first build's CMake cache, as a -D argument for the second.
cache_argument() {
  local name=$1 value
  value=$(sed -n "s/^$name:[A-Z]*=//p" "$first/CMakeCache.txt")
  echo "-D$name=$value"
}

if [ $# -ge 1 ]; then
  first="$(cd "$1" && pwd)"
  [ -f "$first/CMakeCache.txt" ] || { echo "$first is not a build folder" >&2; exit 2; }
  options=()
  # The flags of the build type too: a build may set its own (CI's ARM64 suite drops -g).
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$first/CMakeCache.txt" | tr '[:lower:]' '[:upper:]')
  for name in CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_C_FLAGS CMAKE_CXX_FLAGS \
              ${build_type:+CMAKE_C_FLAGS_$build_type CMAKE_CXX_FLAGS_$build_type} \
              CMAKE_EXE_LINKER_FLAGS TARNSECURE_WERROR TARNSECURE_HSM TARNSECURE_SANITIZE; do
    options+=("$(cache_argument "$name")")
  done
  # A cross build's toolchain, a portable build's option: only where the first has them.
  for name in CMAKE_TOOLCHAIN_FILE TARNSECURE_PORTABLE_POSIX; do
    [ "$(cache_argument "$name")" = "-D$name=" ] || options+=("$(cache_argument "$name")")
  done
  # A cross build's sysroot (the arm64 libraries and headers) lies in its build folder, whose name
  # the compiler takes out of what it writes. The second build gets a copy in its own folder, so
  # that both name their sysroot's headers alike (./sysroot/...) and neither names a folder.
  sysroot=$(sed -n 's/^TARNSECURE_ARM64_SYSROOT:[A-Z]*=//p' "$first/CMakeCache.txt")
fi
second="$work/the-second-build-folder"
if [ -n "${sysroot:-}" ]; then
  copy="$sysroot"
  case "$sysroot" in
    "$first"/*)
      copy="$second/${sysroot#"$first"/}"
      mkdir -p "$(dirname "$copy")"
      # Hard links where the folders share a file system: the builds only read it.
      cp -al "$sysroot" "$copy" 2>/dev/null || { rm -rf "$copy" && cp -a "$sysroot" "$copy"; }
      # Its links into the first sysroot lead into the copy.
      while IFS= read -r link; do
        target=$(readlink "$link")
        case "$target" in
          "$sysroot"/*) ln -sfn "$copy${target#"$sysroot"}" "$link" ;;
        esac
      done < <(find "$copy" -type l)
      # The flags that the toolchain made of the sysroot's name (its headers, its libraries).
      options=("${options[@]//"$sysroot"/"$copy"}")
      ;;
  esac
  options+=("-DTARNSECURE_ARM64_SYSROOT=$copy")
fi
if [ $# -ge 1 ]; then
  run_logged cmake --build "$first"
else
  first="$work/first-build"
  options=(-DCMAKE_BUILD_TYPE=Release)
  echo "Building tarnsecure in $first" >&2
  configure "$first" "${options[@]}"
fi
echo "Building tarnsecure again in $second" >&2
(umask 077 && configure "$second" "${options[@]}")

# The package and the install tree of a build, and the package unpacked. cpack itself runs
# under the umask 022 of package builds (dpkg-buildpackage sets it too): the modes of the
# three members of the .deb's outer ar archive are those of the files cpack writes them from.
make_outputs() {
  local build=$1 name=$2
  (umask 022 && run_logged cpack -G DEB -B "$work/deb-$name" --config "$build/CPackConfig.cmake")
  run_logged cmake --install "$build" --prefix "$work/install-$name"
  dpkg-deb -R "$work/deb-$name"/tarnsecure_*.deb "$work/unpacked-$name"
}
make_outputs "$first" first
(umask 077 && make_outputs "$second" second)

status=0
deb_first=$(echo "$work"/deb-first/tarnsecure_*.deb)
deb_second=$(echo "$work"/deb-second/tarnsecure_*.deb)
if cmp -s "$deb_first" "$deb_second"; then
  echo "The two packages are identical: $(basename "$deb_first"), $(sha256sum <"$deb_first" | cut -c1-64)"
else
  echo "FAIL: the two packages differ; their contents:" >&2
  diff -r "$work/unpacked-first" "$work/unpacked-second" >&2 || true
  for archive in "$deb_first" "$deb_second"; do
    ar tv "$archive" >&2
  done
  status=1
fi
if diff -r "$work/install-first" "$work/install-second" >"$work/install.diff"; then
  echo "The two install trees are identical: $(cd "$work/install-first" && find . -type f | wc -l) files"
else
  echo "FAIL: the two install trees differ:" >&2
  cat "$work/install.diff" >&2
  status=1
fi
for folder in "$source_dir" "$first" "$second"; do
  if grep -rlF -- "$folder" "$work/install-first" "$work/unpacked-first" "$work/install-second" \
    "$work/unpacked-second" >"$work/named.txt"; then
    echo "FAIL: these files name $folder:" >&2
    cat "$work/named.txt" >&2
    status=1
  fi
done
echo "Reproducibility check: $((SECONDS - started)) s"
exit $status
