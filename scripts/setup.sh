#!/usr/bin/env bash
# Installs what the build, the tests and the tool need on Debian 12 or 13, when it is missing.
#   setup.sh          all of it, with the tools CI uses to fuzz, package, run the window under
#                     weston and check on Debian 13
#   setup.sh build    only what building and testing the tool needs
#   setup.sh arm64    that, and the cross build for 64-bit ARM: Debian's arm64 packages beside
#                     the machine's own, the cross compiler, and qemu to run arm64 programs
#   setup.sh windows  that of `build`, and the cross build for Windows: mingw-w64, what building
#                     Qt for Windows from Debian's source needs (scripts/windows-qt.sh), Wine to
#                     run the programs, socat for their serial ports, NSIS and zip to ship them
set -euo pipefail
mode=${1:-all}

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-serialport-dev qt6-qpa-plugins libgl-dev
    fonts-wqy-microhei
    xvfb xauth
    at-spi2-core dbus-x11 python3-pyatspi
    librsvg2-bin
)
arm64=(
    g++-aarch64-linux-gnu qemu-user-static binfmt-support
    qt6-base-dev:arm64 qt6-serialport-dev:arm64 qt6-qpa-plugins:arm64 libgl-dev:arm64
)
windows=(
    g++-mingw-w64-x86-64-posix dpkg-dev xz-utils
    wine wine64 fonts-wine xvfb xauth xdotool x11-utils socat gcc
    nsis zip unzip icoutils
)
case $mode in
all) packages+=("${arm64[@]}" "${windows[@]}") ;;
arm64) packages+=("${arm64[@]}") ;;
windows) packages+=("${windows[@]}") ;;
build) ;;
*)
    echo "usage: $0 [build | arm64 | windows]" >&2
    exit 2
    ;;
esac
if [ "$mode" = all ]; then
    packages+=(
        dpkg-dev file lintian desktop-file-utils appstream
        debootstrap debian-archive-keyring git
        clang libclang-rt-dev
        weston xdotool qt6-wayland
    )
fi

# installed PACKAGE[:ARCH]: whether the package is installed for that architecture (the
# machine's own when none is named) or for all. With a second architecture added, a plain name
# also matches that architecture's copy, which cannot serve the native build.
installed() {
    local name=${1%%:*} arch=${1#*:}
    [ "$arch" != "$1" ] || arch=$(dpkg --print-architecture)
    dpkg-query -W -f='${db:Status-Abbrev} ${Architecture}\n' "$name" 2>/dev/null |
        grep -Eq "^ii +($arch|all)\$"
}

missing=()
for p in "${packages[@]}"; do
    installed "$p" || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
        $SUDO dpkg --add-architecture arm64
    fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# arm64 programs run through the kernel's binfmt_misc handler for them, which qemu-user-static
# registers with its binary held open, so that it also serves inside a foreign root. A machine
# without systemd may not have mounted binfmt_misc, or had it unmounted when qemu was installed.
binfmt_ready() {
    local binfmt=/proc/sys/fs/binfmt_misc
    [ -f $binfmt/register ] || $SUDO mount -t binfmt_misc binfmt_misc $binfmt ||
        { echo "cannot mount binfmt_misc"; return 1; }
    if [ ! -f $binfmt/qemu-aarch64 ]; then
        # Known to binfmt-support first, should qemu have been set up before it was there.
        $SUDO update-binfmts --import qemu-aarch64 >/dev/null 2>&1 || true
        [ -f $binfmt/qemu-aarch64 ] || $SUDO update-binfmts --enable qemu-aarch64 ||
            { echo "cannot register qemu-aarch64 with binfmt_misc"; return 1; }
    fi
    grep -qx enabled $binfmt/qemu-aarch64 || { echo "qemu-aarch64 is disabled in binfmt_misc"; return 1; }
    grep -q '^flags: .*F' $binfmt/qemu-aarch64 ||
        { echo "qemu-aarch64 is registered without the F flag, so a foreign root cannot use it"; return 1; }
}
if [ "$mode" != build ] && [ "$mode" != windows ] && ! why=$(binfmt_ready); then
    # Building for arm64 still works; running its programs, the suite and the arm64 root do not.
    echo "setup: arm64 programs cannot run on this machine: $why" >&2
    [ "$mode" != arm64 ] || exit 1
fi
