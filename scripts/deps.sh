# Debian packages the project needs; sourced by the build, test and CI scripts.
BUILD_PACKAGES="cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libcli11-dev libinih-dev libp11-kit-dev"
TEST_PACKAGES="libgtest-dev openssl softhsm2 opensc"
BENCH_PACKAGES="libbenchmark-dev hyperfine openssl time"
# The fuzz targets (fuzz/run.sh): clang with libFuzzer and the sanitizer runtimes.
FUZZ_PACKAGES="clang libclang-rt-14-dev"

# Installs those of the named packages that are missing; quiet when nothing is missing.
install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing ${missing[*]}..." >&2
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}
