#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The version is written once, in project() of the top CMakeLists.txt. Checks that every place
# that shows it agrees: the program's --version, the manual page, the CMake package's version
# file (as find_package reads it), pkg-config, and the Debian package made from the build
# (its control file and its changelog).
# Usage: version_test.sh BUILD_FOLDER SOURCE_FOLDER TARNSECURE MANUAL
set -uo pipefail
export LC_ALL=C
build=$1
source=$2
tarnsecure=$3
manual=$4
failures=0
checks=0

agree() {
  local what=$1 shown=$2
  checks=$((checks + 1))
  [[ $shown == "$version" ]] || {
    echo "FAIL: $what shows version \"$shown\", the project is $version" >&2
    failures=$((failures + 1))
  }
}

version=$(sed -n 's/^project(tarnsecure VERSION \([^ )]*\).*/\1/p' "$source/CMakeLists.txt")
if [[ ! $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "FAIL: no version in project() of $source/CMakeLists.txt" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

agree "tarnsecure --version" "$("$tarnsecure" --version | sed -n 's/^tarnsecure //p')"
agree "the manual page" "$(sed -n 's/^\.TH TARNSECURE 1 "[^"]*" "tarnsecure \([^"]*\)".*/\1/p' "$manual")"
cat >"$work/find_version.cmake" <<CMAKE
set(PACKAGE_FIND_VERSION "$version")
include("$build/tarnsecureConfigVersion.cmake")
if(NOT PACKAGE_VERSION_EXACT)
  message(FATAL_ERROR "not the exact version")
endif()
message("\${PACKAGE_VERSION}")
CMAKE
agree "the CMake package" "$(cmake -P "$work/find_version.cmake" 2>&1)"
agree "pkg-config" "$(PKG_CONFIG_PATH=$build pkg-config --modversion tarnsecure 2>&1)"

# The package as CI makes it, but without looking up its dependencies (which needs dpkg-dev).
if cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF \
  >"$work/cpack.log" 2>&1; then
  package=$(echo "$work"/deb/tarnsecure_*.deb)
  agree "the package's file name" "$(basename "$package" | sed -n 's/^tarnsecure_\([^_]*\)_.*\.deb$/\1/p')"
  agree "the package's control file" "$(dpkg-deb -f "$package" Version)"
  agree "the package's changelog" "$(dpkg-deb --fsys-tarfile "$package" |
    tar -xO ./usr/share/doc/tarnsecure/changelog.gz | gzip -dc | sed -n '1s/^tarnsecure (\([^)]*\)).*/\1/p')"
else
  echo "FAIL: cpack -G DEB" >&2
  cat "$work/cpack.log" >&2
  checks=$((checks + 1))
  failures=$((failures + 1))
fi

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
