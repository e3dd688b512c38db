#!/usr/bin/env bash
# Installs what the build, the tests and the tool need on Debian 12 or 13, when it is missing.
#   setup.sh          all of it, with the tools CI uses to fuzz, package, run the window under
#                     weston and check on Debian 13
#   setup.sh build    only what building and testing the tool needs
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-serialport-dev qt6-qpa-plugins libgl-dev
    fonts-wqy-microhei
    xvfb xauth
    at-spi2-core dbus-x11 python3-pyatspi
    librsvg2-bin
)
if [ "${1:-}" != build ]; then
    packages+=(
        dpkg-dev file lintian desktop-file-utils appstream
        debootstrap debian-archive-keyring git
        clang libclang-rt-dev
        weston xdotool qt6-wayland
    )
fi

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
