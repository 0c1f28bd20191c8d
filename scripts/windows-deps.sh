# SPDX-License-Identifier: Apache-2.0
# The libraries of the Windows cross build, sourced after deps.sh by build-windows.sh and
# test-windows.sh. OpenSSL is built with MinGW-w64 from Debian's source package, GoogleTest
# from the sources that Debian ships in /usr/src/googletest; zlib is Debian's MinGW-w64 build
# (libz-mingw-w64-dev), and CLI11 and nlohmann-json are Debian's own headers.
#
# PKCS#11 needs p11-kit's URI functions and inih, which Debian builds for Linux only. Their
# source packages come from the Debian release after the machine's own (whose archive offers
# them), and only what the program needs of them is built: p11-kit's URI parser and its helpers,
# and inih's one file, both as static libraries.
#
# Each goes to a folder of its own in the cache, named after its Debian package and version, and
# is built again only when that version, the compiler or the way it is built changes. The cache
# is kept outside the source tree, so that every checkout and build folder shares it.

WINDOWS_TRIPLET=x86_64-w64-mingw32
WINDOWS_CC="$WINDOWS_TRIPLET-gcc-posix"
WINDOWS_CACHE="${TARNSECURE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnsecure-windows}"
WINDOWS_TOOLCHAIN="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/mingw-w64-x86_64.cmake"

# libcrypto alone, with every algorithm of Debian's build, so that keys and signatures are read
# as on Linux. Nothing is loaded at run time: no shared libraries, engines or provider modules,
# and no configuration file (an openssl.cnf of another program must not change what this one
# does).
OPENSSL_OPTIONS="no-shared no-tests no-module no-engine no-dso no-legacy no-autoload-config"

# The versions of the next Debian release's source packages. When the archive no longer has one,
# the newest one it has is built instead.
P11KIT_VERSION=0.25.5-3
INIH_VERSION=59-1
SOFTHSM2_VERSION=2.6.1-3

# Everything temporary of one run: sources, build trees, the deb-src entries and the indexes
# they bring. Removed at exit, whether the run succeeded or not.
WINDOWS_WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnsecure-windows.XXXXXX")
windows_cleanup() {
  rm -rf "$WINDOWS_WORK"
}
trap windows_cleanup EXIT

# The source package and version that apt would install each binary package from, one
# "NAME VERSION" line per package, in the order given.
candidate_sources() {
  apt-cache show --no-all-versions "$@" | awk '
    function flush() { if (package) print (source ? source : package), (source_version ? source_version : version) }
    /^Package:/ { flush(); package = $2; version = ""; source = ""; source_version = "" }
    /^Version:/ { version = $2 }
    /^Source:/ { source = $2; if ($3 ~ /^\(/) { source_version = $3; gsub(/[()]/, "", source_version) } }
    END { flush() }'
}

# The same for an installed binary package.
installed_source() {
  dpkg-query -W -f='${source:Package} ${source:Version}\n' "$1"
}

# The cache folder of a package version (an epoch's colon does not go into a file name).
cache_folder() {
  echo "$WINDOWS_CACHE/$1-${2//:/_}"
}

# ---- Debian source packages ----

# deb-src twins of the machine's own deb entries, in the form each file uses, written to the
# folder $1: the same URIs, suites, components and options. No address is written here.
write_source_entries() {
  local list parts file count=0
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  mkdir -p "$1"
  for file in "$list" "$parts"/*.list; do
    [ -f "$file" ] || continue
    count=$((count + 1))
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file" >"$1/$count.list"
  done
  for file in "$parts"/*.sources; do
    [ -f "$file" ] || continue
    count=$((count + 1))
    # deb822 stanzas: those whose Types include deb, and that are not disabled, come again
    # with Types: deb-src and every other field as it was.
    awk '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) !~ /^[ \t]*no/) print "Types: deb-src\n" rest
        types = ""; enabled = ""; rest = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($0) ~ /^types:/ { types = substr($0, 7); next }
      tolower($0) ~ /^enabled:/ { enabled = substr($0, 9); next }
      { rest = rest $0 "\n" }
      END { flush() }' "$file" >"$1/$count.sources"
  done
}

# The codename of the Debian release after the machine's own (distro-info-data's list is in
# release order), or nothing.
next_suite() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  awk -F, -v current="$codename" 'found { print $3; exit } $3 == current { found = 1 }' \
    /usr/share/distro-info/debian.csv 2>/dev/null
}

# deb-src entries for the suite $2 beside those of the machine's release, written to the folder
# $1: the URIs, components and options of every entry that names the machine's release itself
# (not its -updates or -security suites), with the suite's name changed. No address is written
# here either.
write_next_suite_entries() {
  local into=$1 next=$2 current list parts file count=0
  current=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$current" ] && [ -n "$next" ] || return 0
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  mkdir -p "$into"
  for file in "$list" "$parts"/*.list; do
    [ -f "$file" ] || continue
    count=$((count + 1))
    sed -n -E "s/^[[:space:]]*deb[[:space:]]+((\[[^]]*\][[:space:]]+)?[^[:space:]]+)[[:space:]]+$current[[:space:]]/deb-src \1 $next /p" \
      "$file" >"$into/next-$count.list"
  done
  for file in "$parts"/*.sources; do
    [ -f "$file" ] || continue
    count=$((count + 1))
    awk -v current="$current" -v next_suite="$next" '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) !~ /^[ \t]*no/ &&
            (" " suites " ") ~ ("[ \t]" current "[ \t]"))
          print "Types: deb-src\nSuites: " next_suite "\n" rest
        types = ""; enabled = ""; suites = ""; rest = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      tolower($0) ~ /^types:/ { types = substr($0, 7); next }
      tolower($0) ~ /^enabled:/ { enabled = substr($0, 9); next }
      tolower($0) ~ /^suites:/ { suites = substr($0, 8); next }
      { rest = rest $0 "\n" }
      END { flush() }' "$file" >"$into/next-$count.sources"
  done
}

# apt with its own state in the work folder: the deb-src entries go there, with the indexes
# they bring, and leave with the folder. The machine's sources, indexes and locks stay as they
# are.
SOURCE_APT=()
source_apt_ready() {
  [ ${#SOURCE_APT[@]} -gt 0 ] && return 0
  local state="$WINDOWS_WORK/apt"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  write_source_entries "$state/sources.list.d"
  write_next_suite_entries "$state/sources.list.d" "$(next_suite)"
  SOURCE_APT=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$state/sources.list.d"
    -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o "APT::Sandbox::User=root")
  # A source entry that offers nothing (a repository without sources) is no failure here: the
  # package that is needed either comes or not, below.
  run_logged apt-get "${SOURCE_APT[@]}" update || true
}

# Versions of a source package that the sources offer, newest first.
source_versions() {
  local versions=() version i j
  mapfile -t versions < <(apt-cache "${SOURCE_APT[@]}" showsrc --only-source "$1" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -u)
  for ((i = 1; i < ${#versions[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${versions[j]}" gt "${versions[j - 1]}" || break
      version=${versions[j]}
      versions[j]=${versions[j - 1]}
      versions[j - 1]=$version
    done
  done
  printf '%s\n' "${versions[@]}"
}

# Downloads and unpacks a source package into the folder $3, Debian's patches applied: the
# version $2 when the archive has it, otherwise the newest one that can be downloaded. Sets
# FETCHED_VERSION to the version unpacked. apt has checked what it downloaded against the
# signed indexes, so dpkg-source need not check the signature again.
FETCHED_VERSION=""
fetch_source() {
  local package=$1 wanted=$2 into=$3 download version
  source_apt_ready
  download="$WINDOWS_WORK/download-$package"
  mkdir -p "$download"
  for version in "$wanted" $(source_versions "$package" | grep -vxF "$wanted"); do
    if (cd "$download" && run_logged apt-get "${SOURCE_APT[@]}" source --download-only -q "$package=$version") 2>/dev/null; then
      run_logged dpkg-source --no-check -x "$download/${package}_${version#*:}.dsc" "$into" || return 1
      FETCHED_VERSION=$version
      return 0
    fi
    if unpack_without_dsc "$package" "$version" "$download" "$into"; then
      FETCHED_VERSION=$version
      return 0
    fi
    echo "The source of $package $version cannot be downloaded from this machine's apt sources." >&2
  done
  echo "No version of the source package $package can be downloaded." >&2
  return 1
}

# An archive may fail to serve a source package's .dsc while its tarballs arrive. Those are
# then checked against the SHA-256 sums of the signed Sources index (which apt has checked),
# unpacked, and Debian's patches applied in the order of their series. Anything missing or not
# matching refuses the version.
unpack_without_dsc() {
  local package=$1 version=$2 download=$3 into=$4 sums sum size name orig="" debian="" patch
  sums=$(apt-cache "${SOURCE_APT[@]}" showsrc --only-source "$package" 2>/dev/null | awk -v version="$version" '
    /^Version:/ { here = ($2 == version) }
    /^[^ ]/ { in_sums = here && /^Checksums-Sha256:/; next }
    in_sums { print $1, $2, $3 }')
  [ -n "$sums" ] || return 1
  while read -r sum size name; do
    case "$name" in
    *.dsc | *.asc) continue ;;
    *.orig.tar.*) orig=$name ;;
    *.debian.tar.*) debian=$name ;;
    *) return 1 ;;
    esac
    if [ ! -f "$download/$name" ] || ! echo "$sum  $download/$name" | sha256sum --check --status -; then
      echo "The source of $package $version that arrived does not match the archive's index." >&2
      return 1
    fi
  done <<<"$sums"
  [ -n "$orig" ] && [ -n "$debian" ] || return 1
  echo "$package $version: the .dsc cannot be downloaded; its tarballs are checked against the Sources index instead." >&2
  mkdir -p "$into"
  tar -xf "$download/$orig" -C "$into" --strip-components=1 &&
    tar -xf "$download/$debian" -C "$into" || return 1
  if [ -f "$into/debian/patches/series" ]; then
    while read -r patch _; do
      case "$patch" in '' | '#'*) continue ;; esac
      run_logged patch -d "$into" -p1 -N -i "debian/patches/$patch" || return 1
    done <"$into/debian/patches/series"
  fi
}

# ---- Building into the cache ----

# Builds a dependency into its cache folder, unless the folder holds it already, built the same
# way. $1: package, $2: version wanted, $3: the build's description (a change rebuilds it), $4: a
# function called with the source folder (or nothing, with $5 set to "no-source") and the
# folder to install into. The folder is filled beside its final place and renamed into it when
# complete, so that a failed or interrupted build leaves nothing that a later run would take.
# When the version wanted cannot be downloaded, the one built instead is recorded under the
# wanted version's name too, so that later runs find it without asking the archive again.
# Adds the folder to WINDOWS_PREFIXES.
WINDOWS_PREFIXES=()
cached_build() {
  local package=$1 wanted=$2 recipe=$3 build=$4 needs_source=${5:-source}
  local folder version source staging
  folder=$(cache_folder "$package" "$wanted")
  if [ -f "$folder/.recipe" ] && [ "$(cat "$folder/.recipe")" = "$recipe" ]; then
    WINDOWS_PREFIXES+=("$folder")
    return 0
  fi
  version=$wanted
  source=""
  if [ "$needs_source" = source ]; then
    # A source that no version of could be downloaded is not asked for again until Debian has
    # a new version of the package, or the mark is removed.
    if [ -f "$folder.unavailable" ]; then
      echo "No source of $package $wanted could be downloaded before (remove $folder.unavailable to try again)." >&2
      return 1
    fi
    source="$WINDOWS_WORK/src-$package"
    if ! fetch_source "$package" "$wanted" "$source"; then
      mkdir -p "$WINDOWS_CACHE"
      touch "$folder.unavailable"
      return 1
    fi
    version=$FETCHED_VERSION
  fi
  local built
  built=$(cache_folder "$package" "$version")
  if ! { [ -f "$built/.recipe" ] && [ "$(cat "$built/.recipe")" = "$recipe" ]; }; then
    echo "Building $package $version for Windows (kept in $built)" >&2
    mkdir -p "$WINDOWS_CACHE"
    staging=$(mktemp -d "$built.tmp-XXXXXX")
    if ! "$build" "$source" "$staging"; then
      rm -rf "$staging"
      return 1
    fi
    echo "$recipe" >"$staging/.recipe"
    rm -rf "$built"
    mv -T "$staging" "$built"
  fi
  if [ "$built" != "$folder" ]; then
    rm -rf "$folder"
    ln -s "$(basename "$built")" "$folder"
  fi
  WINDOWS_PREFIXES+=("$folder")
}

compiler_identity() {
  "$WINDOWS_CC" --version | head -n 1
  dpkg-query -W -f='${Package} ${Version}\n' mingw-w64-x86-64-dev
}

build_openssl() {
  local source=$1 prefix=$2
  # The cross-compile prefix names the compiler, archiver and resource compiler for Windows.
  (cd "$source" &&
    run_logged ./Configure mingw64 --cross-compile-prefix="$WINDOWS_TRIPLET-" CC=gcc-posix $OPENSSL_OPTIONS &&
    run_logged make -j"$(nproc)" build_generated &&
    run_logged make -j"$(nproc)" libcrypto.a) || return 1
  mkdir -p "$prefix/include" "$prefix/lib"
  cp -r "$source/include/openssl" "$prefix/include/"
  cp "$source/libcrypto.a" "$prefix/lib/"
}

build_googletest() {
  local prefix=$2 tree="$WINDOWS_WORK/googletest"
  run_logged cmake -S /usr/src/googletest -B "$tree" -G Ninja --toolchain "$WINDOWS_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON &&
    run_logged cmake --build "$tree" &&
    run_logged cmake --install "$tree"
}

# meson's description of the cross compiler, for the projects that build with meson.
meson_cross_file() {
  local file="$WINDOWS_WORK/mingw-w64.ini"
  [ -f "$file" ] || cat >"$file" <<EOF
[binaries]
c = '$WINDOWS_CC'
ar = '$WINDOWS_TRIPLET-ar'
strip = '$WINDOWS_TRIPLET-strip'
windres = '$WINDOWS_TRIPLET-windres'
pkg-config = 'false'

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
  echo "$file"
}

# inih as Debian builds it (its patches make the handler take line numbers), as a static
# library without the C++ reader.
INIH_MESON_OPTIONS="-Ddefault_library=static -Ddistro_install=true -Dwith_INIReader=false"
build_inih() {
  local source=$1 prefix=$2 tree="$WINDOWS_WORK/inih"
  run_logged meson setup "$tree" "$source" --cross-file "$(meson_cross_file)" --buildtype=release \
    --prefix="$prefix" --libdir=lib $INIH_MESON_OPTIONS &&
    run_logged ninja -C "$tree" &&
    run_logged meson install -C "$tree"
}

# p11-kit's URI functions only: meson configures the project for Windows (its config.h), builds
# the two helper libraries they rest on, and the URI parser with the few functions of
# libp11-kit it calls is compiled beside them into one static libp11-kit.a. The modules, the
# proxy and the tools are not built: the program loads providers itself.
P11KIT_MESON_OPTIONS="-Dtrust_module=disabled -Dlibffi=disabled -Dnls=false -Dsystemd=disabled
  -Dbash_completion=disabled -Dtest=false -Dman=false -Dgtk_doc=false"
P11KIT_URI_SOURCES="uri.c util.c messages.c"
build_p11kit() {
  local source=$1 prefix=$2 tree="$WINDOWS_WORK/p11-kit" file objects=()
  run_logged meson setup "$tree" "$source" --cross-file "$(meson_cross_file)" --buildtype=release \
    $P11KIT_MESON_OPTIONS &&
    run_logged ninja -C "$tree" common/libp11-common.a common/libp11-library.a || return 1
  mkdir -p "$tree/uri" "$prefix/lib" "$prefix/include/p11-kit-1/p11-kit"
  for file in $P11KIT_URI_SOURCES; do
    run_logged "$WINDOWS_CC" -O2 -I"$tree" -I"$source" -I"$source/common" -I"$source/p11-kit" \
      -DP11_KIT_FUTURE_UNSTABLE_API -c "$source/p11-kit/$file" -o "$tree/uri/${file%.c}.o" || return 1
    objects+=("$tree/uri/${file%.c}.o")
  done
  # meson's static libraries are thin archives: the one made here takes their objects.
  rm -f "$prefix/lib/libp11-kit.a"
  run_logged "$WINDOWS_TRIPLET-ar" rcs "$prefix/lib/libp11-kit.a" "${objects[@]}" \
    "$tree"/common/libp11-common.a.p/*.obj "$tree"/common/libp11-library.a.p/*.obj || return 1
  cp "$source"/p11-kit/{p11-kit,uri,pin,iter,remote,deprecated}.h "$source"/common/{pkcs11,pkcs11x}.h \
    "$prefix/include/p11-kit-1/p11-kit/"
}

# SoftHSM2, the software token that the Windows tests sign through: softhsm2.dll and
# softhsm2-util.exe, with OpenSSL (the cache's own, linked in) and the file object store. Its
# CMake build is the one that knows Windows (its config.h takes Windows' defaults, the token
# folder and the configuration file, when _WIN32 is defined); autotools would need a POSIX
# system to configure for. What that build leaves to Visual Studio's project files is given here:
# the folder of the POSIX headers it lacks (syslog.h) and the small functions that stand in for
# them, built into a library of their own that every target links. FindOpenSSL looks for
# libssl beside libcrypto on Windows: the cache has libcrypto only, and libssl's place is taken
# by libcrypto and the Windows libraries that a static libcrypto needs (absolute paths: CMake
# turns other entries of that cache variable into paths of the build folder). Its own tests and
# the p11-kit registration are not built. Its configure step runs test programs (through Wine,
# the toolchain's emulator). A test peer: none of it goes into the program or its
# ZIP.
SOFTHSM2_CMAKE_OPTIONS="-DWITH_CRYPTO_BACKEND=openssl -DENABLE_64bit=ON -DENABLE_GOST=OFF -DENABLE_EDDSA=OFF
  -DENABLE_P11_KIT=OFF -DBUILD_TESTS=OFF -DWITH_OBJECTSTORE_BACKEND_DB=OFF"
SOFTHSM2_COMPAT_SOURCES="src/lib/win32/syslog.cpp src/lib/win32/setenv.cpp src/bin/win32/getpassphase.cpp"
WINDOWS_OPENSSL=""
build_softhsm2() {
  local source=$1 prefix=$2 tree="$WINDOWS_WORK/softhsm2" file objects=() crypto system=/usr/$WINDOWS_TRIPLET/lib
  local cxx="$WINDOWS_TRIPLET-g++-posix"
  crypto="$WINDOWS_OPENSSL/lib/libcrypto.a"
  for file in ws2_32 crypt32 bcrypt advapi32 user32; do crypto+=";$system/lib$file.a"; done
  # The DLL and the tool need no DLL of the compiler's: its runtime libraries are linked in.
  run_logged cmake -S "$source" -B "$tree/build" -G Ninja --toolchain "$WINDOWS_TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release $SOFTHSM2_CMAKE_OPTIONS \
    "-DTARNSECURE_WINDOWS_DEPENDENCIES=$WINDOWS_OPENSSL" "-DOPENSSL_ROOT_DIR=$WINDOWS_OPENSSL" "-DSSL_EAY=$crypto" \
    "-DCMAKE_CXX_FLAGS=-I$source/src/lib/win32" \
    "-DCMAKE_CXX_STANDARD_LIBRARIES=$tree/compat/libsofthsm2-compat.a -lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-static -static-libgcc -static-libstdc++" \
    "-DCMAKE_EXE_LINKER_FLAGS=-static -static-libgcc -static-libstdc++" || return 1
  # The stand-ins read the config.h that the configured tree holds.
  mkdir -p "$tree/compat" "$prefix/bin"
  for file in $SOFTHSM2_COMPAT_SOURCES; do
    run_logged "$cxx" -O2 -D_WIN32_WINNT=0x0600 -I"$tree/build" -I"$source/src/lib/win32" -c "$source/$file" \
      -o "$tree/compat/$(basename "${file%.cpp}").o" || return 1
    objects+=("$tree/compat/$(basename "${file%.cpp}").o")
  done
  run_logged "$WINDOWS_TRIPLET-ar" rcs "$tree/compat/libsofthsm2-compat.a" "${objects[@]}" || return 1
  # The cache's OpenSSL has no engines. SoftHSM2 asks for the RDRAND engine and does without it
  # when there is none; these stand-ins find none, and OpenSSL's own generator serves.
  cat >"$tree/compat/no-engine.h" <<'EOF'
#include <openssl/types.h>
#include <openssl/engine.h>
#ifdef OPENSSL_NO_ENGINE
#define ENGINE_METHOD_RAND 0x0008
static inline void ENGINE_load_rdrand(void) {}
static inline ENGINE* ENGINE_by_id(const char*) { return nullptr; }
static inline int ENGINE_init(ENGINE*) { return 0; }
static inline int ENGINE_set_default(ENGINE*, unsigned int) { return 0; }
static inline int ENGINE_finish(ENGINE*) { return 1; }
static inline int ENGINE_free(ENGINE*) { return 1; }
#endif
EOF
  sed -i "0,/#include \"config.h\"/s||#include \"config.h\"\n#include \"$tree/compat/no-engine.h\"|" \
    "$source/src/lib/crypto/OSSLCryptoFactory.cpp" || return 1
  run_logged cmake --build "$tree/build" --target softhsm2 softhsm2-util || return 1
  for file in "$tree/build/src/lib/"*softhsm2.dll "$tree/build/src/bin/util/softhsm2-util.exe"; do
    [ -f "$file" ] || return 1
  done
  cp "$tree/build/src/lib/"*softhsm2.dll "$prefix/bin/softhsm2.dll"
  cp "$tree/build/src/bin/util/softhsm2-util.exe" "$prefix/bin/"
}

# Header-only libraries: Debian's headers (and CMake package files) serve MinGW-w64 as they are.
copy_headers_cli11() {
  mkdir -p "$2/include"
  cp -r /usr/include/CLI "$2/include/"
}
copy_headers_nlohmann_json() {
  mkdir -p "$2/include" "$2/share/cmake"
  cp -r /usr/include/nlohmann "$2/include/"
  cp -r /usr/share/cmake/nlohmann_json "$2/share/cmake/"
}

# Builds or finds every library the Windows build needs. WINDOWS_CMAKE_ARGS are then the
# arguments that give them to CMake. With "tests", GoogleTest too.
# With "tests", WINDOWS_SOFTHSM2 is the folder of softhsm2.dll and softhsm2-util.exe.
WINDOWS_CMAKE_ARGS=()
WINDOWS_SOFTHSM2=""
windows_dependencies() {
  local compiler package version
  compiler=$(compiler_identity)
  WINDOWS_PREFIXES=()
  WINDOWS_CMAKE_ARGS=(--toolchain "$WINDOWS_TOOLCHAIN" -DTARNSECURE_HSM=ON)
  read -r package version < <(candidate_sources libssl-dev)
  cached_build "$package" "$version" "$compiler; Configure mingw64 $OPENSSL_OPTIONS; libcrypto.a" build_openssl
  WINDOWS_OPENSSL=${WINDOWS_PREFIXES[-1]}
  cached_build libinih "$INIH_VERSION" "$compiler; meson $INIH_MESON_OPTIONS" build_inih
  cached_build p11-kit "$P11KIT_VERSION" "$compiler; meson $(echo $P11KIT_MESON_OPTIONS); $P11KIT_URI_SOURCES" build_p11kit
  read -r package version < <(installed_source libcli11-dev)
  cached_build "$package" "$version" "headers" copy_headers_cli11 no-source
  read -r package version < <(installed_source nlohmann-json3-dev)
  cached_build "$package" "$version" "headers" copy_headers_nlohmann_json no-source
  if [ "${1:-}" = tests ]; then
    read -r package version < <(installed_source googletest)
    cached_build "$package" "$version" "$compiler; cmake Release gmock" build_googletest no-source
    # The token of the tests is a test peer, not a library of the program: its folder is not
    # among those that CMake searches.
    # The tests that need it are left out without it, so that a token that cannot be built
    # costs those tests only.
    local prefixes=("${WINDOWS_PREFIXES[@]}")
    if cached_build softhsm2 "$SOFTHSM2_VERSION" \
      "$compiler; $(basename "$(readlink -f "$WINDOWS_OPENSSL")"); cmake $(echo $SOFTHSM2_CMAKE_OPTIONS); $SOFTHSM2_COMPAT_SOURCES; no engines" \
      build_softhsm2; then
      WINDOWS_SOFTHSM2="${WINDOWS_PREFIXES[-1]}/bin"
    else
      echo "SoftHSM2 could not be built for Windows; the tests of a software token are left out." >&2
    fi
    WINDOWS_PREFIXES=("${prefixes[@]}")
  fi
  WINDOWS_CMAKE_ARGS+=("-DTARNSECURE_WINDOWS_DEPENDENCIES=$(IFS=';' && echo "${WINDOWS_PREFIXES[*]}")")
}
