# SPDX-License-Identifier: Apache-2.0
# Debian packages the project needs; sourced by the build, test and CI scripts.
BUILD_PACKAGES="cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libcli11-dev libinih-dev libp11-kit-dev nlohmann-json3-dev"
# Real PKCS#11 providers for the tests: SoftHSM2 (also behind p11-kit's proxy module, p11-kit-modules)
# and a TPM 2.0 token (tpm2-pkcs11 on the software TPM swtpm). securesystemslib checks the signed records
# of signing as an independent DSSE verifier.
TEST_PACKAGES="libgtest-dev openssl softhsm2 opensc groff-base zsh p11-kit-modules swtpm libtpm2-pkcs11-1 libtss2-tcti-swtpm0
  python3-securesystemslib"
BENCH_PACKAGES="libbenchmark-dev hyperfine openssl time softhsm2 opensc"
# Building the Debian package (cpack -G DEB finds its dependencies with dpkg-shlibdeps, which
# needs file), checking it against Debian's policy (lintian) and trying the installed program
# and its completions.
PACKAGE_PACKAGES="dpkg-dev file lintian bash-completion"
# The fuzz targets (fuzz/run.sh): clang with libFuzzer and the sanitizer runtimes.
FUZZ_PACKAGES="clang libclang-rt-14-dev"
# The Windows cross build (scripts/build-windows.sh): MinGW-w64 for x86-64, Debian's zlib built
# with it, what building OpenSSL from its source package takes, the headers of the
# header-only libraries, and Wine to run the programs.
WINDOWS_PACKAGES="cmake ninja-build g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev dpkg-dev make perl libcli11-dev nlohmann-json3-dev
  wine wine64 meson distro-info-data patch xz-utils"
# Its test suite: GoogleTest's sources, the openssl command that makes the test keys, and the
# machine's own softhsm2-util and pkcs11-tool that make the tokens of the token tests.
WINDOWS_TEST_PACKAGES="googletest openssl softhsm2 opensc"
# The ARM64 cross build (scripts/build-arm64.sh, scripts/test-arm64.sh): Debian's cross compiler,
# qemu-user to run what it builds, and dpkg-dev to unpack the arm64 packages of libraries that
# scripts/arm64-deps.sh names (downloaded, never installed). The suite under emulation also takes
# TEST_PACKAGES: the machine's own openssl, softhsm2-util and swtpm serve it.
ARM64_PACKAGES="cmake ninja-build g++-aarch64-linux-gnu qemu-user-static dpkg-dev"

# Runs a command with its output kept in a log, shown only when the command fails.
run_logged() {
  local log status=0
  log=$(mktemp "${TMPDIR:-/tmp}/tarnsecure-setup.XXXXXX")
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "Failed (status $status): $*" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

# Runs a command as root: directly when we are root, otherwise through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Another apt run may hold its lock for a while: apt waits for it rather than failing.
apt_install() {
  as_root apt-get -o DPkg::Lock::Timeout=600 update -q &&
    DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "$@"
}

# Installs those of the named packages that are missing: one line when there are some, apt's
# own output only when it fails; nothing when nothing is missing.
install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local noun="packages"
  [ ${#missing[@]} -eq 1 ] && noun="package"
  echo "Installing ${#missing[@]} $noun: ${missing[*]}" >&2
  # sudo, when it is used, asks for its password on the terminal, not in the log.
  [ "$(id -u)" -ne 0 ] && sudo -v
  run_logged apt_install "${missing[@]}"
}
