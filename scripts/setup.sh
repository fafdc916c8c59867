#!/usr/bin/env bash
# Installs Wendmark's Debian packages, builds it, then runs the demo benchmark or the tests.
#   scripts/setup.sh demo   install, build the programs, run a sender/receiver pair on a fresh store
#   scripts/setup.sh test   install, build for Linux (plain, then with ASan and UBSan) and for
#                           Windows, run the tests (the Windows programs under Wine); then the
#                           threads step below
#   scripts/setup.sh threads  install, build the tests labelled threads with TSan, run them
set -euo pipefail
cd "$(dirname "$0")/.."

# What the programs need to build; the tests need TEST_PACKAGES as well.
PACKAGES=(
  build-essential cmake ninja-build              # compiler and build
  liblmdb-dev                                    # the local queue manager's store
  libcrypt-dev                                   # crypt(3) hashes for the gateway's accounts
  librabbitmq-dev pkg-config                     # rabbitmq-c: the gateway's AMQP store (--store amqp://), bench/amqp's anchor
  libcurl4-openssl-dev                           # wendmark-queues --store URL list: RabbitMQ's management API
  nlohmann-json3-dev                             # the results file's JSON lines
  gnuplot-nox                                    # wendmark-sweep's PNG plots
)
TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev           # unit tests
  g++-mingw-w64-x86-64-win32                     # the Windows build: cross compiler,
  mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 #   its Windows headers and libraries, dlltool
  wine64                                         # runs the Windows programs in the tests
  man-db groff-base                              # the manual pages, shown by man in a test
  dpkg-dev                                       # the package's library dependencies (dpkg-shlibdeps)
  systemd                                        # systemd-analyze verify and security on the unit file
  procps iproute2                                # the package's /bin/kill; loopback in the install test's namespace
  rabbitmq-server openssl                        # RabbitMQ nodes of the tests' own (and their TLS certificates)
  erlang-base                                    #   and their own epmd (/usr/bin/epmd), which the tests start
  nftables                                       # the cluster tests: a node cut off from the others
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

configure() { # configure DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

build() { # build DIR [cmake options...]
  configure "$@"
  cmake --build "$1" -j "$(jobs)"
}

# The tests labelled threads under ThreadSanitizer, built alone (target threads_tests: the
# test binaries and the programs they start). Every process writes its reports into one
# folder, since a gateway's standard error is read by its tests, and any report there fails
# the step, whatever the tests said.
run_thread_tests() {
  configure build-tsan -DBUILD_TESTING=ON -DWENDMARK_TSAN=ON
  cmake --build build-tsan -j "$(jobs)" --target threads_tests
  local reports=$PWD/build-tsan/tsan-reports status=0 runner=()
  rm -rf "$reports" && mkdir -p "$reports"
  # Some kernels map memory where ThreadSanitizer cannot work ("FATAL: ThreadSanitizer:
  # unexpected memory mapping"); without address space randomisation it can.
  local probe
  probe=$(build-tsan/bin/core_tests --gtest_list_tests 2>&1 || true)
  if [[ $probe == *"unexpected memory mapping"* ]]; then runner=(setarch "$(uname -m)" -R); fi
  TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1" "${runner[@]}" \
    ctest --test-dir build-tsan --output-on-failure -j "$(jobs)" -L threads --no-tests=error --timeout 600 ||
    status=$?
  if grep -qs ThreadSanitizer "$reports"/*; then
    cat "$reports"/* >&2
    echo "setup: ThreadSanitizer reports above (build-tsan/tsan-reports)" >&2
    status=1
  fi
  return "$status"
}

run_tests() {
  build build -DBUILD_TESTING=ON
  ctest --test-dir build --output-on-failure -j "$(jobs)" --timeout 600
  # The Windows build, warnings as errors; its tests run the programs under Wine beside the
  # Linux build's, in a Wine prefix made afresh for this run.
  build build-windows -DBUILD_TESTING=ON -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DWENDMARK_LINUX_BIN="$PWD/build/bin"
  rm -rf build-windows/wine-prefix
  ctest --test-dir build-windows --output-on-failure -j "$(jobs)" --timeout 600
  build build-asan -DBUILD_TESTING=ON -DWENDMARK_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(jobs)" -L unit --timeout 600
  run_thread_tests
}

case "${1:-}" in
  demo) install_packages "${PACKAGES[@]}"; build build -DBUILD_TESTING=OFF; scripts/demo.sh build ;;
  test) install_packages "${PACKAGES[@]}" "${TEST_PACKAGES[@]}"; run_tests ;;
  threads) install_packages "${PACKAGES[@]}" "${TEST_PACKAGES[@]}"; run_thread_tests ;;
  *) echo "usage: scripts/setup.sh demo|test|threads" >&2; exit 2 ;;
esac
