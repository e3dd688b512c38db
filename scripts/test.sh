#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite headless, in phases:
#   build       as built for use (build/)
#   asan        with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
#   fuzz        each fuzz target for a minute from its seeds (build-fuzz/, scripts/ci-fuzz.sh)
#   tsan        the thread and link tests with ThreadSanitizer (build-tsan/)
#   d13-*, package  on Debian 13 in clean roots, and the Debian package (scripts/ci-*.sh)
# Fails on any failed test or sanitizer report. Prints how long each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
timings=()

# phase NAME COMMAND...: runs one phase and records its time.
phase() {
    local name=$1 t0=$SECONDS
    shift
    echo "=== phase $name"
    "$@"
    timings+=("$(printf '%-12s %5d s' "$name" $((SECONDS - t0)))")
    echo "=== phase $name took $((SECONDS - t0)) s"
}

report() {
    local rc=$?
    echo "=== phase times"
    for t in "${timings[@]}"; do echo "  $t"; done
    echo "  total        $((SECONDS - started)) s (exit $rc)"
}
trap report EXIT

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

setup() { bash scripts/setup.sh; }

plain() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build
    (cd build && ctest --output-on-failure -j "$jobs")
}

asan() {
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTCPCOM_SANITIZE=ON
    cmake --build build-asan
    ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1" \
        LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        bash -c 'cd build-asan && ctest --output-on-failure -j "$0"' "$jobs"
}

phase setup setup
phase build plain
phase fuzz bash scripts/ci-fuzz.sh
phase d13-root bash scripts/ci-debian13.sh base
phase d13-test bash scripts/ci-debian13.sh test
phase asan asan
phase tsan bash scripts/ci-tsan.sh
phase package bash scripts/ci-package.sh
phase d13-install bash scripts/ci-debian13.sh install build-package/tcpcom_*.deb
