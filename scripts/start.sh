#!/usr/bin/env bash
# Sets up, builds and starts the tool. It needs a desktop session; on a machine without one,
# it runs under xvfb-run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target tcpcom
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec ./build/tcpcom
else
    exec xvfb-run -a ./build/tcpcom
fi
