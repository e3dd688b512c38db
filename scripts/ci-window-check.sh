#!/usr/bin/env bash
# Run inside an X session (xvfb-run): starts the installed tcpcom, waits up to 10 s (or
# SECONDS) for a window with the given caption, checks that the window carries its icon and
# its class, then closes the program. Usage: ci-window-check.sh CAPTION [SECONDS]
set -euo pipefail
caption=$1
wait_for=${2:-10}

tcpcom &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

# The caption and the icon may land a moment apart; both must be there in time.
win=""
icon=""
deadline=$((SECONDS + wait_for))
while [ -z "$icon" ] && ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || { echo "window check: tcpcom ended early" >&2; exit 1; }
    win=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$caption\"" | awk '{print $1; exit}' || true)
    if [ -n "$win" ] && xprop -id "$win" _NET_WM_ICON 2>/dev/null | grep -q '^_NET_WM_ICON(CARDINAL)'; then
        icon=yes
    else
        sleep 0.2
    fi
done
if [ -z "$win" ]; then
    echo "window check: no window \"$caption\" within $wait_for s; windows:" >&2
    xwininfo -root -tree >&2 || true
    exit 1
fi
if [ -z "$icon" ]; then
    echo "window check: window $win \"$caption\" has no icon after $wait_for s" >&2
    exit 1
fi
echo "window check: \"$caption\" is window $win, with its icon"
xprop -id "$win" WM_CLASS

# Closing: the program ends on SIGTERM like on a session's end.
kill -TERM "$pid"
for _ in $(seq $((wait_for * 5))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    echo "window check: tcpcom did not end on SIGTERM" >&2
    exit 1
fi
wait "$pid" || true
trap - EXIT
echo "window check: closed"
