#!/usr/bin/env bash
# Installs Wendmark's Debian packages, builds it, then runs the demo benchmark or the tests.
#   scripts/setup.sh demo   install, build, run a sender/receiver pair on a fresh store
#   scripts/setup.sh test   install, build twice (plain and sanitized), run the tests
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build              # compiler and build
  googletest libgtest-dev libgmock-dev           # unit tests
  liblmdb-dev                                    # the local queue manager's store
  libcrypt-dev                                   # crypt(3) hashes for the gateway's accounts
  nlohmann-json3-dev                             # the results file's JSON lines
  gnuplot-nox                                    # wendmark-sweep's PNG plots
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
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
  build build
  ctest --test-dir build --output-on-failure -j "$(jobs)" --timeout 600
  build build-asan -DWENDMARK_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(jobs)" -L unit --timeout 600
}

case "${1:-}" in
  demo) install_packages; build build; scripts/demo.sh build ;;
  test) install_packages; run_tests ;;
  *) echo "usage: scripts/setup.sh demo|test" >&2; exit 2 ;;
esac
