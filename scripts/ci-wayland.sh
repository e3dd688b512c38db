#!/usr/bin/env bash
# Runs the window as a native Wayland client under weston and drives it with a real pointer
# and keyboard (tests/wayland/window_under_weston.py):
#   ci-wayland.sh [TCPCOM [SCREENSHOT.png]]     (default build/tcpcom)
# weston runs with its X11 back end on an Xvfb screen that Xvfb also keeps in a file, which the
# check reads; xdotool moves the X pointer and presses keys, which weston hands on to its
# clients through its seat. Needs weston, xdotool, Xvfb and python3 (scripts/setup.sh).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
tcpcom=$(realpath "${1:-$src/build/tcpcom}")
screenshot=${2:+$(realpath -m "$2")}
output=1024x768

for tool in weston xdotool Xvfb; do
    command -v "$tool" >/dev/null || { echo "ci-wayland: $tool is missing" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tcpcom-wayland.XXXXXX")
pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -m 700 "$dir/runtime" "$dir/screen"
# A plain desktop that the check tells from windows, no panel, nothing that moves, and no
# on-screen keyboard.
cat >"$dir/weston.ini" <<'EOF'
[core]
idle-time=0
[input-method]
path=
[shell]
background-color=0xffff00ff
panel-position=none
locking=false
animation=none
close-animation=none
startup-animation=none
focus-animation=none
EOF

# The X screen is larger than weston's output: the pointer waits beside it while the screen
# is read.
mkfifo "$dir/display"
exec {displayfd}<>"$dir/display"
Xvfb -displayfd "$displayfd" -screen 0 1100x800x24 -fbdir "$dir/screen" -nolisten tcp \
    >"$dir/xvfb.log" 2>&1 &
pids+=($!)
if ! read -r -t 10 -u "$displayfd" display; then
    echo "ci-wayland: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
exec {displayfd}<&-
export DISPLAY=":$display" XDG_RUNTIME_DIR="$dir/runtime" WAYLAND_DISPLAY=wayland-tcpcom

weston --backend=x11-backend.so --use-pixman --socket="$WAYLAND_DISPLAY" \
    --width="${output%x*}" --height="${output#*x}" --config="$dir/weston.ini" \
    >"$dir/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && break
    sleep 0.1
done
if [ ! -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ]; then
    echo "ci-wayland: weston did not start" >&2
    cat "$dir/weston.log" >&2
    exit 1
fi
echo "ci-wayland: $(weston --version), Qt's Wayland client $(dpkg-query -W -f='${Version}' 'libqt6waylandclient6' 2>/dev/null || echo '?')"

# The desktop shell draws its background once it runs.
sleep 1
cd "$dir"
if ! /usr/bin/python3 "$src/tests/wayland/window_under_weston.py" "$tcpcom" "$dir/screen/Xvfb_screen0" \
    "$output" ${screenshot:+"$screenshot"}; then
    echo "--- weston's log:" >&2
    cat "$dir/weston.log" >&2
    exit 1
fi
