# SPDX-License-Identifier: Apache-2.0
# The ARM64 cross build, sourced after deps.sh by build-arm64.sh and test-arm64.sh. Debian's
# cross compiler builds the program; the libraries it links and the peers its tests load
# (SoftHSM2's provider, p11-kit's proxy) are Debian's own arm64 packages, downloaded by apt and
# unpacked into a folder of the build (its sysroot), never installed on the machine: installed
# through multiarch next to the machine's own, they must have the very versions of the amd64
# packages, and softhsm2:arm64 cannot stand beside softhsm2 at all. qemu-user runs what is built,
# with that folder as the root it finds the arm64 libraries under (-L).

ARM64_TOOLCHAIN="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/aarch64-linux-gnu.cmake"
# The arm64 packages of the sysroot: the C and C++ run-time libraries (the program's loader
# among them), the libraries the program links, and the headers of the header-only ones
# (architecture "all", the same files as on the machine).
ARM64_SYSROOT_PACKAGES="libc6 libgcc-s1 libstdc++6 libssl3 libssl-dev zlib1g zlib1g-dev libp11-kit0 libp11-kit-dev
  libffi8 libinih1 libinireader0 libinih-dev libcli11-dev nlohmann-json3-dev"
# Of those, the packages of the libraries that the program links (directly or through another).
ARM64_LINKED_PACKAGES="libc6 libgcc-s1 libstdc++6 libssl3 zlib1g libp11-kit0 libffi8 libinih1"
# What the test suite adds: GoogleTest, and SoftHSM2 with p11-kit's proxy module and tpm2-pkcs11
# for the HSM tests (swtpm, the software TPM, runs as the machine's own).
# softhsm2-util itself runs as the machine's own (package softhsm2 in TEST_PACKAGES): the token
# files it writes are the same on both architectures.
ARM64_TEST_SYSROOT_PACKAGES="libgtest-dev libgmock-dev googletest libsofthsm2 softhsm2-common libsqlite3-0
  p11-kit-modules libtasn1-6 libtpm2-pkcs11-1 libtss2-esys-3.0.2-0 libtss2-mu0 libtss2-rc0 libtss2-tctildr0
  libtss2-tcti-swtpm0 libtss2-sys1 libyaml-0-2"

# apt knows the arm64 packages only once the architecture is added (and its indexes fetched).
arm64_architecture_ready() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "Adding the arm64 architecture to apt (its package lists only; nothing is installed)" >&2
    as_root dpkg --add-architecture arm64
    run_logged as_root apt-get -o DPkg::Lock::Timeout=600 update -q
  fi
}

# The package and version that apt would download for each arm64 package, one per line
# ("NAME:arm64 VERSION", or "NAME VERSION" for one that is the same on both architectures). One call of
# apt-cache for all: it reads apt's indexes once.
arm64_candidates() {
  local package names=()
  for package in "$@"; do
    case "$package" in
      libcli11-dev | nlohmann-json3-dev | googletest | softhsm2-common) names+=("$package") ;;
      *) names+=("$package:arm64") ;;
    esac
  done
  apt-cache show --no-all-versions "${names[@]}" | awk '
    /^Package:/ { name = $2 }
    /^Architecture:/ { architecture = $2 }
    /^Version:/ { version = $2 }
    /^$/ { if (name != "") print (architecture == "arm64" ? name ":arm64" : name), version; name = "" }
    END { if (name != "") print (architecture == "arm64" ? name ":arm64" : name), version }'
}

# Fills the sysroot $1 with the packages named after it, unless it holds them already (and
# perhaps more) at the versions apt offers now. It is unpacked beside its final place and renamed into it when
# complete: a failed or interrupted run leaves nothing that a later one would take.
arm64_sysroot() {
  local sysroot=$1 staging wanted link target
  shift
  arm64_architecture_ready
  # The layout of the sysroot is part of what it holds: a change to it unpacks it again.
  wanted=$(arm64_candidates "$@" && echo "layout: unpacked alone: $ARM64_LINKED_PACKAGES" &&
    echo "layout: softhsm2.module names the arm64 library")
  # A sysroot that holds more (the test suite's packages too) serves a build of the program.
  if [ -f "$sysroot/.packages" ] && ! grep -qvxF -f "$sysroot/.packages" <<<"$wanted"; then
    return 0
  fi
  echo "Unpacking the arm64 libraries into $sysroot" >&2
  mkdir -p "$(dirname "$sysroot")"
  staging=$(mktemp -d "$sysroot.tmp-XXXXXX")
  mkdir -p "$staging/debs"
  (cd "$staging/debs" && run_logged apt-get download $(echo "$wanted" | awk '$1 != "layout:" { print $1 "=" $2 }')) || {
    rm -rf "$staging"
    return 1
  }
  for deb in "$staging"/debs/*.deb; do
    dpkg-deb -x "$deb" "$staging"
  done
  # The packages of the libraries the program links, each on its own with its control files:
  # dpkg-shlibdeps reads their symbols and shlibs files for the arm64 Debian package's
  # dependencies (cmake/arm64-shlibdeps.sh.in).
  mkdir -p "$staging/packages"
  for package in $ARM64_LINKED_PACKAGES; do
    dpkg-deb -R "$staging"/debs/"${package}"_*.deb "$staging/packages/$package"
  done
  rm -rf "$staging/debs"
  # softhsm2-common, of architecture "all", registers the provider with p11-kit under the path of
  # the machine that built it (amd64): the sysroot's registration names the arm64 library, which
  # p11-kit's proxy in the emulated program loads.
  if [ -f "$staging/usr/share/p11-kit/modules/softhsm2.module" ]; then
    sed -i 's|^module: .*/softhsm/libsofthsm2.so$|module: /usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so|' \
      "$staging/usr/share/p11-kit/modules/softhsm2.module"
  fi
  # Links that name an absolute path name it inside the sysroot, where the compiler, the linker
  # and qemu look.
  while IFS= read -r link; do
    target=$(readlink "$link")
    case "$target" in
      /*) ln -sfn "$sysroot$target" "$link" ;;
    esac
  done < <(find "$staging" -type l)
  echo "$wanted" >"$staging/.packages"
  rm -rf "$sysroot"
  mv -T "$staging" "$sysroot"
}

# The CMake arguments of a build against the sysroot $1.
arm64_cmake_arguments() {
  echo "-DCMAKE_TOOLCHAIN_FILE=$ARM64_TOOLCHAIN" "-DTARNSECURE_ARM64_SYSROOT=$1"
}
