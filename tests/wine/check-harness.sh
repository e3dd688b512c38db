#!/usr/bin/env bash
# Checks scripts/wine-run.sh itself: that nothing under Wine reaches a real serial port, and
# that --ports gives a pair of ports that behave as Windows ports do. Needs what wine-run.sh
# needs, and x86_64-w64-mingw32-gcc-posix for the Windows side (tests/wine/portcheck.c).
#   bash tests/wine/check-harness.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
run=$here/scripts/wine-run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/tcpcom-harness-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -DUNICODE -D_UNICODE -static \
    -o "$work/portcheck.exe" "$here/tests/wine/portcheck.c"

# Linux's side, inside the sandbox: every serial device node is /dev/null.
cat >"$work/devices.sh" <<'CHECK'
null=$(stat -L -c %t:%T /dev/null)
status=0
for device in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/rfcomm*; do
    [ -e "$device" ] || continue
    if [ "$(stat -L -c %t:%T "$device")" != "$null" ]; then
        echo "FAIL $device is a real device inside the sandbox"
        status=1
    fi
done
[ -n "$WINEPREFIX" ] || { echo "FAIL no WINEPREFIX"; status=1; }
echo "devices: every serial device node is /dev/null"
exit $status
CHECK

failed=0
echo "--- sealed: no port of the machine, COM1 to COM20 no serial port"
"$run" -- sh -c "bash '$work/devices.sh' && wine64 '$work/portcheck.exe' sealed" || failed=1
echo "--- pair: COM1 and COM2 lead to each other"
"$run" --ports -- sh -c "bash '$work/devices.sh' && wine64 '$work/portcheck.exe' pair" || failed=1
echo "--- the exit status is the command's"
status=0
"$run" -- sh -c 'exit 7' || status=$?
if [ "$status" != 7 ]; then
    echo "FAIL the exit status was $status, not 7"
    failed=1
fi
if [ "$failed" = 0 ]; then
    echo "check-harness: all well"
else
    echo "check-harness: FAILED"
fi
exit $failed
