#!/usr/bin/env bash
# Sets up, builds and runs the test suite headless.
#   test.sh         installs what building and testing need, builds the program and the tests
#                   once (build/) and runs the whole suite: the quick answer to "does it work"
#   test.sh --all   everything CI runs (.ci/run), in phases:
#     build         as built for use, benchmarks and tools included (build/), and the suite
#     wayland       the window under weston, driven by a real pointer (scripts/ci-wayland.sh)
#     fuzz          each fuzz target for a minute from its seeds (build-fuzz/, scripts/ci-fuzz.sh)
#     d13-*         on Debian 13 in clean roots: the suite, the window under weston, and the
#                   package installed as a user would (scripts/ci-debian13.sh)
#     asan          with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)
#     tsan          the thread and link tests with ThreadSanitizer (build-tsan/)
#     package       the Debian package, built and checked (scripts/ci-package.sh)
#     windows       for 64-bit Windows, cross-built with mingw-w64 against Qt built from Debian's
#                   source (cached): the suite under Wine, the zip and the installer built, run
#                   and removed under Wine (scripts/ci-windows.sh)
#     arm64-*       for 64-bit ARM, cross-built with Debian's arm64 packages: the suite under
#                   qemu, the arm64 package built and checked, and installed, started and
#                   purged in a clean Debian 12 arm64 root (scripts/ci-arm64.sh)
# Fails on any failed test or sanitizer report. Prints how long each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."

all=""
case ${1:-} in
"") ;;
--all) all=yes ;;
*)
    echo "usage: $0 [--all]" >&2
    exit 2
    ;;
esac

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

# build [TARGET...]: configures build/, builds the targets (all of them when none are named)
# and runs the whole suite.
build() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build ${1:+--target "$@"}
    (cd build && ctest --output-on-failure -j "$jobs")
}

# What the suite runs: the program, the test programs and the window the screen reader
# test drives; not the benchmarks and tools.
suite_targets() {
    echo tcpcom atspi_window
    (cd tests && ls tst_*.cpp | sed 's/\.cpp$//')
}

asan() {
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTCPCOM_SANITIZE=ON
    cmake --build build-asan
    ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1" \
        LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        bash -c 'cd build-asan && ctest --output-on-failure -j "$0"' "$jobs"
}

if [ -z "$all" ]; then
    phase setup bash scripts/setup.sh build
    # shellcheck disable=SC2046
    phase build build $(suite_targets)
    exit 0
fi

phase setup bash scripts/setup.sh
phase build build
phase wayland bash scripts/ci-wayland.sh build/tcpcom build/window-wayland.png
phase fuzz bash scripts/ci-fuzz.sh
phase d13-root bash scripts/ci-debian13.sh base
phase d13-test bash scripts/ci-debian13.sh test
phase d13-wayland bash scripts/ci-debian13.sh wayland
phase asan asan
phase tsan bash scripts/ci-tsan.sh
phase package bash scripts/ci-package.sh
phase d13-install bash scripts/ci-debian13.sh install build-package/tcpcom_*.deb
phase windows bash scripts/ci-windows.sh
phase arm64-test bash scripts/ci-arm64.sh test
phase arm64-package bash scripts/ci-arm64.sh package
phase arm64-root bash scripts/ci-arm64.sh root
phase arm64-install bash scripts/ci-arm64.sh install
