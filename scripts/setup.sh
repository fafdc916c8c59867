#!/usr/bin/env bash
# Installs Wendmark's Debian packages, builds it, then runs the demo benchmark or the tests.
#   scripts/setup.sh demo   install, build the programs, run a sender/receiver pair on a fresh store
#   scripts/setup.sh test   install, build twice (plain and sanitized), run the tests
set -euo pipefail
cd "$(dirname "$0")/.."

# What the programs need to build; the tests need TEST_PACKAGES as well.
PACKAGES=(
  build-essential cmake ninja-build              # compiler and build
  liblmdb-dev                                    # the local queue manager's store
  libcrypt-dev                                   # crypt(3) hashes for the gateway's accounts
)
TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev           # unit tests
  man-db groff-base                              # the manual pages, shown by man in a test
  dpkg-dev                                       # the package's library dependencies (dpkg-shlibdeps)
  systemd                                        # systemd-analyze verify and security on the unit file
  procps iproute2                                # the package's /bin/kill; loopback in the install test's namespace
)

install_packages() { # install_packages PACKAGE...
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages ${missing[*]}; run as root or install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs() { nproc 2>/dev/null || echo 2; }

build() { # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(jobs)"
}

run_tests() {
  build build -DBUILD_TESTING=ON
  ctest --test-dir build --output-on-failure -j "$(jobs)" --timeout 600
  build build-asan -DBUILD_TESTING=ON -DWENDMARK_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(jobs)" -L unit --timeout 600
}

case "${1:-}" in
  demo) install_packages "${PACKAGES[@]}"; build build -DBUILD_TESTING=OFF; scripts/demo.sh build ;;
  test) install_packages "${PACKAGES[@]}" "${TEST_PACKAGES[@]}"; run_tests ;;
  *) echo "usage: scripts/setup.sh demo|test" >&2; exit 2 ;;
esac
