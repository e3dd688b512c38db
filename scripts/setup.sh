#!/usr/bin/env bash
# Installs what the build, the tests and the tool need on Debian 12, when it is missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    clang libclang-rt-dev
    qt6-base-dev qt6-serialport-dev qt6-qpa-plugins libgl-dev
    fonts-wqy-microhei
    xvfb xauth
    at-spi2-core dbus-x11 python3-pyatspi
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
