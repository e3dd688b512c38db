#!/usr/bin/env bash
# Checks on Debian 13 ("trixie", Qt 6.8), each in a clean root made with debootstrap:
#   ci-debian13.sh base         makes the pristine root (kept as a tar file)
#   ci-debian13.sh test         builds the tool in a fresh copy and runs the whole test suite;
#                               the root is kept for the Wayland check
#   ci-debian13.sh wayland      runs the window under weston (scripts/ci-wayland.sh), in the
#                               root the test left, or else in a fresh copy where it builds it
#   ci-debian13.sh install DEB  installs the package with apt as a user would, starts the tool
#                               under xvfb-run, checks its window, then purges the package and
#                               checks that it left no file behind
# The roots live in $TCPCOM_CI_ROOTS (default /tmp/tcpcom-debian13), never in the source tree.
# Needs root, debootstrap, and Debian's package archive.
# The same checks run in a root of another release or processor: TCPCOM_CI_SUITE (default
# trixie) and TCPCOM_CI_ARCH (default this machine's). A root of another processor runs its
# programs under qemu-user-static through binfmt_misc (scripts/setup.sh arm64 sets it up);
# scripts/ci-arm64.sh installs the arm64 package in a Debian 12 arm64 root this way.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
suite=${TCPCOM_CI_SUITE:-trixie}
native=$(dpkg --print-architecture)
arch=${TCPCOM_CI_ARCH:-$native}
roots=${TCPCOM_CI_ROOTS:-${TMPDIR:-/tmp}/tcpcom-debian13}
# Another release's or processor's roots beside them, never mixed with them.
if [ "$suite" != trixie ] || [ "$arch" != "$native" ]; then
    roots=$roots-$suite-$arch
fi
mirror=${TCPCOM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# How long the window may take to show: an emulated processor starts the program far slower.
window_wait=10
[ "$arch" = "$native" ] || window_wait=120
base=$roots/base.tar
caption="TCP-COM调试工具"

root=""
keep_root=""
mounts=()

# Unmounts whatever this run mounted, newest first, then removes the root. Runs on every exit.
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true
    done
    mounts=()
    if [ -n "$root" ] && [ -d "$root" ] && [ -z "$keep_root" ]; then
        if findmnt -rn -o TARGET | grep -q "^$root/"; then
            echo "ci-debian13: $root still has mounts; leaving it in place" >&2
        else
            rm -rf --one-file-system "$root"
        fi
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mountin() { # mountin TARGET MOUNT-ARGS...
    local target=$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounts+=("$target")
}

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }

make_base() {
    mkdir -p "$roots"
    rm -f "$base"
    root=$roots/debootstrap
    rm -rf --one-file-system "$root"
    if [ "$arch" = "$native" ]; then
        debootstrap --variant=minbase "$suite" "$root" "$mirror"
    else
        # The second stage runs the root's own programs, under qemu.
        debootstrap --arch="$arch" --foreign --variant=minbase "$suite" "$root" "$mirror"
        chroot "$root" /debootstrap/debootstrap --second-stage
    fi
    # Services that packages try to start in a root are not wanted.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    # As the installer leaves it: the machine's own name (the kernel's, which programs in the
    # root see) resolves without a name server.
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
        "$(uname -n)" >"$root/etc/hosts"
    # Translated package descriptions are of no use here and cost a download per root.
    echo 'Acquire::Languages "none";' >"$root/etc/apt/apt.conf.d/90ci-no-translations"
    tar -C "$root" -cf "$base.part" .
    mv "$base.part" "$base"
    rm -rf --one-file-system "$root"
    root=""
}

# A fresh copy of the pristine root, with what programs inside need mounted. Downloaded
# packages are kept outside the root, so the second root does not fetch them again.
open_root() {
    [ -f "$base" ] || make_base
    root=$roots/$1
    rm -rf --one-file-system "$root"
    mkdir -p "$root" "$roots/archives/partial"
    tar -C "$root" -xf "$base"
    mount_root
}

mount_root() {
    mkdir -p "$roots/archives/partial"
    mountin "$root/proc" -t proc proc
    # A private pty instance: /dev/ptmx of the root opens ptys in it, and the host's
    # terminals are out of reach.
    mountin "$root/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts
    mountin "$root/dev/shm" -t tmpfs -o mode=1777 tmpfs
    mountin "$root/var/cache/apt/archives" --bind "$roots/archives"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    in_root apt-get -q update
}

source_tar() {
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --mtime=@0 --owner=0 --group=0 -cf -)
}

copy_source() {
    mkdir -p "$root/src"
    source_tar | tar -C "$root/src" -xf -
}

run_tests() {
    open_root test
    copy_source
    in_root bash /src/scripts/setup.sh build
    # The program and the tests (with the window the screen reader test drives); the
    # benchmarks and tools are left out to save time.
    in_root bash -c 'cd /src && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build build --target tcpcom atspi_window $(cd tests && ls tst_*.cpp | sed "s/\.cpp$//") &&
        cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)"'
    # Debian 13's validators are newer than Debian 12's; both must pass.
    in_root apt-get -q install -y --no-install-recommends desktop-file-utils appstream
    in_root bash /src/scripts/ci-validate-metadata.sh /src/build/packaging
    # Built and tested from this very source: the Wayland check may use it.
    source_tar | sha256sum >"$root/.built"
    keep_root=yes
}

# The window under weston with Qt 6.8's Wayland client and title bars, in the root the test
# built the tool in when it holds this source, or else in a fresh one.
wayland_check() {
    root=$roots/test
    if [ -f "$root/.built" ] && [ -x "$root/src/build/tcpcom" ] &&
        cmp -s "$root/.built" <(source_tar | sha256sum); then
        echo "ci-debian13: the Wayland check uses the tool the test built"
        mount_root
    else
        open_root wayland
        copy_source
        in_root bash /src/scripts/setup.sh build
        in_root bash -c 'cd /src && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
            cmake --build build --target tcpcom'
    fi
    in_root apt-get -q install -y --no-install-recommends weston xdotool qt6-wayland
    in_root bash /src/scripts/ci-wayland.sh /src/build/tcpcom /src/build/window-wayland.png
    mkdir -p "$src/build"
    cp "$root/src/build/window-wayland.png" "$src/build/window-wayland-debian13.png"
}

# Lists the root's files, less those that change by merely using apt and running a program.
file_list() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./run \
        -o -path ./tmp -o -path ./root -o -path ./var/cache -o -path ./var/log \
        -o -path ./var/lib/apt \) -prune -o -print) | sed 's|^\.||' | LC_ALL=C sort
}

install_check() {
    local deb=$1 d=$roots
    [ -f "$deb" ] || { echo "ci-debian13: no package $deb" >&2; exit 1; }
    open_root install
    echo "ci-debian13: installing in a Debian $suite root for $(in_root dpkg --print-architecture)"
    in_root apt-get -q install -y --no-install-recommends xvfb xauth x11-utils
    cp "$deb" "$root/tmp/"
    # As a user would: apt resolves the dependencies and brings the recommended packages.
    in_root bash -c 'apt-get -q install -y /tmp/tcpcom_*.deb'
    in_root dpkg -L tcpcom | LC_ALL=C sort >"$d/owned"
    cat "$d/owned"
    # One id names the menu entry, its icon in every size and the metainfo.
    in_root bash -euc '
        entry=$(dpkg -L tcpcom | grep "^/usr/share/applications/.*\.desktop$")
        id=$(basename "$entry" .desktop)
        grep -qx "Icon=$id" "$entry"
        command -v "$(sed -n "s/^Exec=//p" "$entry")"
        for f in scalable/apps/$id.svg 48x48/apps/$id.png 128x128/apps/$id.png \
            256x256/apps/$id.png; do
            test -s "/usr/share/icons/hicolor/$f"
        done
        grep -q "<id>$id</id>" "/usr/share/metainfo/$id.metainfo.xml"
        echo "ci-debian13: menu entry, icons and metainfo installed as $id"'
    cp "$src/scripts/ci-window-check.sh" "$root/tmp/"
    in_root xvfb-run -a -s '-screen 0 1280x1024x24' bash /tmp/ci-window-check.sh "$caption" \
        "$window_wait"

    # Purging takes away what the package brought and nothing else, and leaves nothing of it.
    # What apt brought along for it stays: it is the business of those packages.
    file_list >"$d/files-installed"
    in_root apt-get -q purge -y tcpcom
    file_list >"$d/files-purged"
    local failed=0
    if in_root dpkg-query -W -f='${db:Status-Abbrev}\n' tcpcom 2>/dev/null | grep -q '^.[^n]'; then
        echo "ci-debian13: dpkg still knows tcpcom after the purge" >&2
        failed=1
    fi
    if LC_ALL=C comm -13 "$d/files-installed" "$d/files-purged" | grep .; then
        echo "ci-debian13: the purge added the files above" >&2
        failed=1
    fi
    # An icon theme's cache goes when its last icon goes: the theme's trigger removes it.
    if LC_ALL=C comm -23 "$d/files-installed" "$d/files-purged" |
        grep -v -e '^/var/lib/dpkg/info/tcpcom\.' -e '^/usr/share/icons/[^/]*/icon-theme\.cache$' |
        LC_ALL=C comm -23 - "$d/owned" | grep .; then
        echo "ci-debian13: the purge took away the files above, which were not tcpcom's" >&2
        failed=1
    fi
    local path
    while read -r path; do
        [ -e "$root$path" ] || [ -L "$root$path" ] || continue
        if [ ! -d "$root$path" ] || ! in_root dpkg-query -S "$path" >/dev/null 2>&1; then
            echo "ci-debian13: $path is left behind" >&2
            failed=1
        fi
    done <"$d/owned"
    ((failed == 0)) || exit 1
    echo "ci-debian13: installed, started, closed and purged; nothing of tcpcom is left behind"
}

case ${1:-} in
base) make_base ;;
test) run_tests ;;
wayland) wayland_check ;;
install) install_check "$(realpath "${2:?package file}")" ;;
*)
    echo "usage: $0 base | test | wayland | install DEB" >&2
    exit 2
    ;;
esac
