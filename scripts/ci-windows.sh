#!/usr/bin/env bash
# The tool for 64-bit Windows, cross-built here with Debian's mingw-w64 against Qt for Windows
# (scripts/windows-qt.sh, which builds it once and keeps it), and tried under Wine:
#   ci-windows.sh              Qt, the build (build-windows/), the suite under Wine, the zip and
#                              the installer (scripts/package-windows.sh, build-windows/packages/),
#                              and each of them started, closed and removed under Wine
#   ci-windows.sh screenshot [PNG]
#                              the window of the packaged program under Wine, into
#                              docs/window-windows.png unless PNG is given
# Every Wine process runs through scripts/wine-run.sh: a throwaway Wine prefix of its own, and
# no real serial port in reach. Prints how long each step took. TCPCOM_WINDOWS_BUILD names
# another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${TCPCOM_WINDOWS_BUILD:-build-windows}
packages="$build/packages"
caption="TCP-COM调试工具"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\tcpcom'

# Left out under Wine, each with its reason (the README lists them too). None: what Wine cannot
# do is skipped by the tests themselves, row by row, with the reason in their output.
skipped=()

step() {
    local name=$1 t0=$SECONDS
    shift
    echo "--- $name"
    "$@"
    echo "--- $name took $((SECONDS - t0)) s"
}

# ---- Inside scripts/wine-run.sh ------------------------------------------------------------

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# Refuses to go on unless a private Wine prefix is set and every serial device is covered
# (Wine opens the machine's ports for COM10 on), then has the prefix say it is Windows 10,
# which the installer asks for; a new prefix says Windows 7.
inside_harness() {
    local t null
    [ -n "${WINEPREFIX:-}" ] || { echo "ci-windows: not inside scripts/wine-run.sh" >&2; exit 1; }
    null=$(stat -L -c %t:%T /dev/null)
    for t in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA*; do
        [ -e "$t" ] || continue
        [ "$(stat -L -c %t:%T "$t")" = "$null" ] ||
            { echo "ci-windows: $t is a real device here" >&2; exit 1; }
    done
    "$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null
    # The packages are started as a user starts them: with the platform they ship, not the
    # offscreen one the test suite runs on (exported by test.sh; Wine hands WINEQT_* on as QT_*).
    unset QT_QPA_PLATFORM QT_QPA_FONTDIR WINEQT_QPA_PLATFORM WINEQT_QPA_FONTDIR
}

# start_window EXE [SECONDS]: starts EXE (pid in $pid) and waits for its window (in $win) and
# that window's icon.
start_window() {
    local exe=$1 wait_for=${2:-30} icon="" deadline t0=$SECONDS
    win=""
    "$wine" "$exe" &
    pid=$!
    deadline=$((SECONDS + wait_for))
    while [ -z "$icon" ] && ((SECONDS < deadline)); do
        kill -0 "$pid" 2>/dev/null || { echo "window check: $exe ended early" >&2; return 1; }
        win=$(xdotool search --name "^$caption\$" 2>/dev/null | head -1 || true)
        if [ -n "$win" ] && xprop -id "$win" _NET_WM_ICON 2>/dev/null | grep -q '^_NET_WM_ICON(CARDINAL)'; then
            icon=yes
        else
            sleep 0.2
        fi
    done
    if [ -z "$win" ]; then
        echo "window check: no window \"$caption\" within $wait_for s; windows:" >&2
        xwininfo -root -tree >&2 || true
        kill "$pid" 2>/dev/null || true
        return 1
    fi
    if [ -z "$icon" ]; then
        echo "window check: window $win \"$caption\" has no icon after $wait_for s" >&2
        kill "$pid" 2>/dev/null || true
        return 1
    fi
    echo "window check: \"$caption\" is window $win, with its icon, after $((SECONDS - t0)) s"
}

# Closes the program as Windows does at a logoff (WM_CLOSE, which taskkill without /f sends)
# and waits for it to end with status 0.
close_window() {
    local rc=0
    "$wine" taskkill /im tcpcom.exe >/dev/null
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    if kill -0 "$pid" 2>/dev/null; then
        echo "window check: tcpcom.exe did not end on WM_CLOSE" >&2
        kill "$pid" 2>/dev/null || true
        return 1
    fi
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || { echo "window check: tcpcom.exe ended with status $rc" >&2; return 1; }
    echo "window check: closed"
}

window_check() {
    start_window "$1" || return 1
    close_window
}

# What a folder holds: every file and folder with its size and time.
listing() {
    (cd "$1" && find . -printf '%P %y %s %T@\n' | sort)
}

# The zip unpacked into a new folder, the program started from another folder, and the
# unpacked folder checked to hold just what it held before.
check_zip() {
    inside_harness
    local zip=$1 dir name before
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tcpcom-zip.XXXXXX")
    name=$(basename "$zip" .zip)
    unzip -q "$zip" -d "$dir"
    [ "$(ls "$dir")" = "$name" ] || { echo "zip: not one folder $name inside" >&2; exit 1; }
    before=$(listing "$dir")
    (cd "$WINEPREFIX/drive_c" && window_check "$dir/$name/tcpcom.exe") || exit 1
    if [ "$(listing "$dir")" != "$before" ]; then
        echo "zip: the program changed its folder:" >&2
        diff <(echo "$before") <(listing "$dir") >&2 || true
        exit 1
    fi
    echo "zip: ran from $dir/$name and left it as it was"
    rm -rf "$dir"
}

# The files of a folder with their sizes, and its folders.
files() {
    (cd "$1" && find . -mindepth 1 \( -type f -printf '%P %s\n' \) -o -printf '%P/\n' | sort)
}

# The files under C:\ but those Wine itself and temporary files change.
drive_c() {
    (cd "$WINEPREFIX/drive_c" && find . -path ./windows -prune -o -path './users/*/Temp' -prune \
        -o -path './users/*/AppData/Local/Temp' -prune -o -printf '%P %y\n' | sort)
}

# reg_value NAME: one value of the uninstall key, as reg query prints it (type and data).
reg_value() {
    "$wine" reg query "$uninstall_key" /v "$1" /reg:64 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$1 *\(REG_[A-Z]*\) *\(.*\)\$/\1 \2/p"
}

expect_value() {
    local got
    got=$(reg_value "$1")
    [ "$got" = "$2" ] || { echo "installer: $1 is '$got', not '$2'" >&2; exit 1; }
}

# The installer run silently, twice, its files, Start-menu entry and Add/Remove Programs entry
# checked, the installed program started, and the uninstaller run silently and checked to
# take away all that the installer put.
check_installer() {
    inside_harness
    local setup=$1 zip=$2 version=$3 unpacked before dir lnk name size estimated regfile
    dir="$WINEPREFIX/drive_c/Program Files/TCP-COM"
    lnk="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$caption.lnk"
    before=$(drive_c)

    "$wine" "$setup" /S
    # Again, over the first, as an update goes: the first install's uninstaller runs first.
    "$wine" "$setup" /S
    # What the zip holds, and the uninstaller.
    unpacked=$(mktemp -d "${TMPDIR:-/tmp}/tcpcom-setup.XXXXXX")
    unzip -q "$zip" -d "$unpacked"
    name=$(basename "$zip" .zip)
    cp "$dir/uninstall.exe" "$unpacked/$name/"
    if ! diff <(files "$unpacked/$name") <(files "$dir"); then
        echo "installer: C:\\Program Files\\TCP-COM holds other files than the zip (<) " >&2
        exit 1
    fi
    rm -rf "$unpacked"
    echo "installer: the files are in C:\\Program Files\\TCP-COM"

    [ -f "$lnk" ] || { echo "installer: no Start-menu entry $lnk" >&2; exit 1; }
    tr -d '\0' <"$lnk" | grep -qF 'Program Files\TCP-COM\tcpcom.exe' ||
        { echo "installer: the Start-menu entry does not point at tcpcom.exe" >&2; exit 1; }
    echo "installer: the Start-menu entry is there"

    expect_value DisplayVersion "REG_SZ $version"
    expect_value Publisher "REG_SZ TCP-COM developers"
    expect_value DisplayIcon 'REG_SZ C:\Program Files\TCP-COM\tcpcom.exe,0'
    expect_value InstallLocation 'REG_SZ C:\Program Files\TCP-COM'
    expect_value UninstallString 'REG_SZ "C:\Program Files\TCP-COM\uninstall.exe"'
    expect_value QuietUninstallString 'REG_SZ "C:\Program Files\TCP-COM\uninstall.exe" /S'
    expect_value NoModify "REG_DWORD 0x1"
    expect_value NoRepair "REG_DWORD 0x1"
    # In KiB, as Add/Remove Programs reads it.
    size=$(du -sk --apparent-size "$dir" | cut -f1)
    estimated=$(reg_value EstimatedSize)
    if [[ $estimated != "REG_DWORD 0x"* ]] || ((${estimated#REG_DWORD } * 10 < size * 9)); then
        echo "installer: EstimatedSize is '$estimated' for $size KiB" >&2
        exit 1
    fi
    # reg query prints in the console's code page, which has no Chinese here; reg export
    # writes UTF-16.
    regfile="$WINEPREFIX/drive_c/tcpcom-uninstall-key.reg"
    "$wine" reg export "$uninstall_key" 'C:\tcpcom-uninstall-key.reg' /reg:64 /y >/dev/null
    if ! iconv -f UTF-16 -t UTF-8 "$regfile" | tr -d '\r' | grep -qxF "\"DisplayName\"=\"$caption\""; then
        echo "installer: DisplayName is not $caption:" >&2
        iconv -f UTF-16 -t UTF-8 "$regfile" >&2
        exit 1
    fi
    rm -f "$regfile"
    echo "installer: the Add/Remove Programs entry is there"

    window_check 'C:\Program Files\TCP-COM\tcpcom.exe' || exit 1

    # The uninstaller copies itself to a temporary folder, starts the copy and returns; the
    # copy is done when the last Wine process has ended.
    "$wine" 'C:\Program Files\TCP-COM\uninstall.exe' /S
    "$wineserver" -w
    [ ! -e "$dir" ] || { echo "installer: left behind:" >&2; find "$dir" >&2; exit 1; }
    [ ! -e "$lnk" ] || { echo "installer: the Start-menu entry is left" >&2; exit 1; }
    if "$wine" reg query "$uninstall_key" /reg:64 >/dev/null 2>&1; then
        echo "installer: the Add/Remove Programs entry is left" >&2
        exit 1
    fi
    if [ "$(drive_c)" != "$before" ]; then
        echo "installer: C:\\ is not as it was before the install:" >&2
        diff <(echo "$before") <(drive_c) >&2 || true
        exit 1
    fi
    echo "installer: removed, and nothing of it is left"
}

# shoot ZIP SCREEN PNG: the window of the program from ZIP, with the frame Wine draws for it
# itself (Decorated=N) as Windows would, read from SCREEN (Xvfb's file) into PNG. The throwaway
# prefix gets what that frame needs: Wine's font of the caption buttons, and a Chinese font
# behind its caption font.
shoot() {
    inside_harness
    local zip=$1 screen=$2 png=$3 dir geometry
    cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
    "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null
    "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
        /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tcpcom-shot.XXXXXX")
    unzip -q "$zip" -d "$dir"
    start_window "$dir/$(basename "$zip" .zip)/tcpcom.exe"
    # Xvfb draws the pointer into the picture: it waits in the far corner.
    xdotool mousemove 1023 767
    read -r -a geometry < <(xwininfo -id "$win" | awk '/Absolute upper-left X/ {x = $4}
        /Absolute upper-left Y/ {y = $4} /Width:/ {w = $2} /Height:/ {h = $2} END {print x, y, w, h}')
    # Qt and Wine paint when they will: the picture is taken once the window has stayed the
    # same for a moment.
    /usr/bin/python3 - "$src/tests/wayland" "$screen" "$png" "${geometry[@]}" <<'PY'
import sys
import time
sys.path.insert(0, sys.argv[1])
from screen import Frame, Rect
screen, png = sys.argv[2:4]
rect = Rect(*map(int, sys.argv[4:8]))
last = None
for _ in range(50):
    frame = Frame(screen)
    block = frame.block(rect)
    if block == last:
        frame.png(rect, png)
        break
    last = block
    time.sleep(0.3)
else:
    sys.exit("screenshot: the window kept changing")
PY
    close_window
    rm -rf "$dir"
}

# The screenshot, on an Xvfb screen of its own that Xvfb keeps in a file.
screenshot() {
    local png zip displayfd display
    png=$(realpath -m "$1")
    zip=$packages/tcpcom-$(version)-windows-x64.zip
    [ -f "$zip" ] || { echo "ci-windows: no $zip; scripts/ci-windows.sh makes it" >&2; exit 1; }
    shot_dir=$(mktemp -d "${TMPDIR:-/tmp}/tcpcom-screen.XXXXXX")
    mkdir "$shot_dir/screen"
    mkfifo "$shot_dir/display"
    exec {displayfd}<>"$shot_dir/display"
    Xvfb -displayfd "$displayfd" -screen 0 1024x768x24 -fbdir "$shot_dir/screen" -nolisten tcp \
        >"$shot_dir/xvfb.log" 2>&1 &
    shot_xvfb=$!
    trap 'kill "$shot_xvfb" 2>/dev/null || true; wait "$shot_xvfb" 2>/dev/null || true; rm -rf "$shot_dir"' EXIT
    if ! read -r -t 10 -u "$displayfd" display; then
        echo "ci-windows: Xvfb did not start" >&2
        cat "$shot_dir/xvfb.log" >&2
        exit 1
    fi
    exec {displayfd}<&-
    DISPLAY=:$display scripts/wine-run.sh -- bash "$src/scripts/ci-windows.sh" shoot \
        "$(realpath "$zip")" "$shot_dir/screen/Xvfb_screen0" "$png"
    echo "ci-windows: the window under Wine is in $png"
}

# ---- The phase -----------------------------------------------------------------------------

# Wine's menu builder would copy the Start-menu entry into this machine's own desktop menu.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# The folders of the compiler's runtime DLLs, in Wine's notation.
runtime_path() {
    local dll dirs=("$1/bin")
    for dll in libstdc++-6.dll libwinpthread-1.dll; do
        dirs+=("$(dirname "$(realpath "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)")")")
    done
    printf 'Z:%s;' "${dirs[@]//\//\\}"
}

configure_and_build() {
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/x86_64-w64-mingw32" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    cmake --build "$build"
}

# Qt's offscreen platform on Windows takes its fonts from one folder, by default one that Qt
# for Windows does not have, so that it would have no font at all. The Chinese font has Latin
# too.
run_tests() {
    local exclude=()
    ((${#skipped[@]} == 0)) || exclude=(-E "^($(IFS='|'; echo "${skipped[*]}"))\$")
    WINEPATH=$(runtime_path "$prefix") QT_QPA_PLATFORM=offscreen \
        QT_QPA_FONTDIR=/usr/share/fonts/truetype/wqy \
        scripts/wine-run.sh --ports -- ctest --test-dir "$build" --output-on-failure \
        -j "$(nproc)" "${exclude[@]}"
}

packages() {
    bash scripts/package-windows.sh "$build" "$packages"
}

version() {
    sed -n 's/^version=//p' "$build/packaging/windows/package.txt"
}

qt() {
    prefix=$(scripts/windows-qt.sh)
}

phase() {
    local t0=$SECONDS zip setup
    step qt qt
    echo "ci-windows: Qt for Windows in $prefix"
    step build configure_and_build
    step tests run_tests
    step packages packages
    zip=$(realpath "$packages/tcpcom-$(version)-windows-x64.zip")
    setup=$(realpath "$packages/tcpcom-$(version)-windows-x64-setup.exe")
    step zip scripts/wine-run.sh -- bash "$src/scripts/ci-windows.sh" check-zip "$zip"
    step installer scripts/wine-run.sh -- bash "$src/scripts/ci-windows.sh" check-installer \
        "$setup" "$zip" "$(version)"
    echo "ci-windows: all steps took $((SECONDS - t0)) s"
}

case ${1:-} in
"") phase ;;
screenshot) screenshot "${2:-docs/window-windows.png}" ;;
check-zip) check_zip "$2" ;;
check-installer) check_installer "$2" "$3" "$4" ;;
shoot) shoot "$2" "$3" "$4" ;;
*)
    echo "usage: $0 [screenshot [PNG]]" >&2
    exit 2
    ;;
esac
