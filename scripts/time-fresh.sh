#!/usr/bin/env bash
# Times the quick test command as a newcomer meets it: a clean Debian 12 root made with
# debootstrap, a copy of this tree as git holds it, and `bash scripts/test.sh` run in it twice
# (the second run shows what is left when nothing needs installing or compiling).
# Needs root, debootstrap and Debian's package archive. The root lives in /tmp/fresh12.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
root=/tmp/fresh12/root
mounts=()
cleanup() { for ((i=${#mounts[@]}-1;i>=0;i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true; done; }
trap cleanup EXIT
mountin() { local t=$1; shift; mkdir -p "$t"; mount "$@" "$t"; mounts+=("$t"); }
if [ ! -f /tmp/fresh12/base.tar ]; then
  rm -rf --one-file-system "$root"; mkdir -p "$root"
  t0=$SECONDS
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"; chmod 755 "$root/usr/sbin/policy-rc.d"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost\n' "$(uname -n)" >"$root/etc/hosts"
  tar -C "$root" -cf /tmp/fresh12/base.tar .
  echo "debootstrap took $((SECONDS-t0)) s"
fi
rm -rf --one-file-system "$root"; mkdir -p "$root"; tar -C "$root" -xf /tmp/fresh12/base.tar
mountin "$root/proc" -t proc proc
mountin "$root/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts
mountin "$root/dev/shm" -t tmpfs -o mode=1777 tmpfs
mountin "$root/sys" --rbind /sys
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/src"
(cd "$src" && git ls-files -z | tar --null -T - -cf -) | tar -C "$root/src" -xf -
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
echo "=== fresh run $(date -u +%T), load $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$SECONDS
in_root bash -c 'cd /src && bash scripts/test.sh'
echo "=== fresh run took $((SECONDS-t0)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$SECONDS
in_root bash -c 'cd /src && bash scripts/test.sh'
echo "=== second run took $((SECONDS-t0)) s"
