#!/usr/bin/env bash
# Builds the Debian package tcpcom_VERSION_ARCH.deb into build-package/, with Debian's
# hardening flags. Usage: bash scripts/package.sh [BUILD_DIR]
# TCPCOM_PACKAGE_ARCH=arm64 cross-builds the package for 64-bit ARM (scripts/setup.sh arm64).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
arch=${TCPCOM_PACKAGE_ARCH:-$(dpkg --print-architecture)}
config=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    case $arch in
    arm64) config=(--toolchain cmake/aarch64-linux-gnu.cmake) ;;
    *)
        echo "package.sh: no cross build for $arch" >&2
        exit 2
        ;;
    esac
    # dpkg-buildflags gives that architecture's flags, and dpkg-shlibdeps (through CPack)
    # looks for the program's libraries among that architecture's packages.
    export DEB_HOST_ARCH=$arch
fi

# dpkg-buildflags gives the flags Debian builds its own packages with (fortify, stack
# protector, read-only relocations, bind now).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; the fortify define travels with the compiler flags.
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${config[@]}"
cmake --build "$dir" --target tcpcom tcpcom_data
rm -f "$dir"/tcpcom_*.deb
(cd "$dir" && cpack -G DEB)
ls "$dir"/tcpcom_*.deb
