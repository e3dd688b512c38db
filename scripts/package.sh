#!/usr/bin/env bash
# Builds the Debian package tcpcom_VERSION_ARCH.deb into build-package/, with Debian's
# hardening flags. Usage: bash scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}

# dpkg-buildflags gives the flags Debian builds its own packages with (fortify, stack
# protector, read-only relocations, bind now).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS; the fortify define travels with the compiler flags.
export CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$dir" --target tcpcom tcpcom_data
rm -f "$dir"/tcpcom_*.deb
(cd "$dir" && cpack -G DEB)
ls "$dir"/tcpcom_*.deb
