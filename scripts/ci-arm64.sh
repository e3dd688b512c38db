#!/usr/bin/env bash
# The tool for 64-bit ARM (Raspberry Pi OS 64-bit is Debian 12 arm64), cross-built here with
# Debian's multiarch packages and the toolchain file cmake/aarch64-linux-gnu.cmake, and run
# under qemu-user-static:
#   ci-arm64.sh test      builds the program, the tests and the benchmarks (build-arm64/), runs
#                         the suite under qemu, and runs the views' benchmark once as a check
#                         that the benchmarks run there (qemu's figures say nothing of speed)
#   ci-arm64.sh package   the arm64 Debian package (build-package-arm64/), checked as the
#                         amd64 one is (scripts/ci-package.sh)
#   ci-arm64.sh root      makes the pristine Debian 12 arm64 root (debootstrap --foreign, its
#                         second stage under qemu), kept as a tar file
#   ci-arm64.sh install   that package installed with apt in a fresh copy of that root,
#                         started under Xvfb, closed and purged (scripts/ci-debian13.sh)
# Needs root (for the root), scripts/setup.sh arm64, and Debian's package archive.
set -euo pipefail
cd "$(dirname "$0")/.."

# Left out under qemu, each with its reason (the README lists them too):
#   tst_memorylimit  starts the window in a process of its own with QProcess, whose clone()
#                    flags Debian 12's qemu-user refuses (EINVAL); and the cgroup it measures
#                    would count the emulator's own memory beside the window's
skipped=(tst_memorylimit)

run_tests() {
    cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        --toolchain cmake/aarch64-linux-gnu.cmake
    cmake --build build-arm64
    local pattern
    pattern="^($(IFS='|'; echo "${skipped[*]}"))\$"
    # The toolchain file has ctest start each test program through qemu; programs they start
    # in turn go through binfmt_misc.
    (cd build-arm64 && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)" \
        -E "$pattern")
    # The benchmarks of the views, once, from this build: under qemu their figures are no measure
    # of speed, only a check that they run.
    QT_QPA_PLATFORM=offscreen build-arm64/bench/bench_view
}

package() {
    TCPCOM_PACKAGE_ARCH=arm64 bash scripts/ci-package.sh build-package-arm64
}

in_arm64_root() {
    TCPCOM_CI_SUITE=bookworm TCPCOM_CI_ARCH=arm64 bash scripts/ci-debian13.sh "$@"
}

install_check() {
    local deb
    deb=$(ls build-package-arm64/tcpcom_*_arm64.deb)
    in_arm64_root install "$deb"
}

case ${1:-} in
test) run_tests ;;
package) package ;;
root) in_arm64_root base ;;
install) install_check ;;
*)
    echo "usage: $0 test | package | root | install" >&2
    exit 2
    ;;
esac
