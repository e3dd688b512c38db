#!/usr/bin/env bash
# Runs a command with Wine in a sandbox of its own, for the Windows build's tests.
#
#   wine-run.sh [--ports] [--] COMMAND [ARGS...]
#
# - Wine gets a private prefix, a copy-on-write copy of a template prefix that is made once
#   with `wineboot --init` and kept in /var/cache/tcpcom/wine-prefix-<wine version>
#   (TCPCOM_WINE_CACHE sets the folder); what the run changes lives in memory and goes with it.
#   TCPCOM_WINEPREFIX=<dir> uses that prefix instead (it is given the sandbox's ports first if
#   it lacks them; a Wine server already running for it is stopped, so that none runs outside
#   the sandbox).
# - COMMAND runs in mount and process namespaces of their own, in which every serial device of
#   the machine (/dev/ttyS*, ttyUSB*, ttyACM*, ttyAMA*, rfcomm*) is covered by /dev/null, so
#   that nothing under Wine reaches a real port; on an Xvfb display of its own (1280x1024x24)
#   unless DISPLAY is set; with WINEPREFIX set, WINEDEBUG=-all and
#   WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d unless set, and the rest of the caller's environment.
# - `wine64` on PATH (also at $TCPCOM_WINE_CACHE/wine-run/bin/wine64, which only the sandbox
#   has) hands the QT_* variables on to the Windows program as they are when it is called:
#   Wine itself hands none on (only WINEQT_* as QT_*). QT_FORCE_STDERR_LOGGING=1 unless set,
#   for Qt for Windows logs to a debugger otherwise, and under Wine nothing reads that.
# - Windows' COM1 to COM9 lead into a folder that only the sandbox has (the prefix's
#   HKLM\Software\Wine\Ports). Without --ports it is empty: COM1 to COM9 open, but as no serial
#   port (GetCommState fails). With --ports, socat makes a pair of pseudo-terminals, COM1 is
#   one end and COM2 the other, and LD_PRELOAD holds the ptymodem library
#   (tests/wine/ptymodem.c, built here with the host's gcc into the cache folder), which makes
#   a pseudo-terminal answer for its modem lines and take one opener at a time, as a Windows
#   port does. Wine numbers the machine's own ports from COM10 on: those are /dev/null here.
# - At the end the Wine server is stopped; everything the sandbox started (socat, Xvfb, Wine)
#   ends with it, and its files in memory go too, even when the run is killed. The exit status
#   is COMMAND's.
#
# Needs root (for the namespaces), wine64, Xvfb (without DISPLAY), and socat and gcc (with
# --ports). tests/wine/check-harness.sh checks all this.
set -euo pipefail

usage()
{
    echo "usage: $0 [--ports] [--] COMMAND [ARGS...]" >&2
    exit 2
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self="$here/scripts/wine-run.sh"
cache=${TCPCOM_WINE_CACHE:-/var/cache/tcpcom}
# Inside the sandbox this folder holds com1 ... com9; outside it stays empty.
portdir=$cache/wine-ports
# Inside the sandbox, the run's own files in memory; outside it stays empty.
scratch=$cache/wine-run

find_wine()
{
    wine64=$(command -v wine64 || true)
    [ -n "$wine64" ] || wine64=/usr/lib/wine/wine64
    wineserver=$(command -v wineserver || true)
    [ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
    if [ ! -x "$wine64" ] || [ ! -x "$wineserver" ]; then
        echo "wine-run: wine64 and wineserver are needed (apt-get install wine wine64)" >&2
        exit 1
    fi
}

# Whether the prefix's registry leads COM1 to COM9 into the sandbox's port folder.
has_sandbox_ports()
{
    local n
    for n in 1 2 3 4 5 6 7 8 9; do
        grep -qxF "\"COM$n\"=\"$portdir/com$n\"" "$1/system.reg" 2>/dev/null || return 1
    done
}

# In the new namespaces: the machine's serial devices covered, the port folder private.
seal()
{
    local device
    shopt -s nullglob
    for device in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/rfcomm*; do
        mount --bind /dev/null "$device"
    done
    shopt -u nullglob
    mount -t tmpfs -o size=64k,mode=0755 tcpcom-wine-ports "$portdir"
}

sandbox()
{
    unshare --mount --propagation private --pid --fork --kill-child --mount-proc "$@"
}

# The stages inside the sandbox; the script runs itself there.
case ${TCPCOM_WINE_RUN_STAGE:-} in
namespace)
    # Process 1 of the sandbox: when it ends, everything in the sandbox ends.
    unset TCPCOM_WINE_RUN_STAGE
    find_wine
    seal
    mount -t tmpfs -o mode=0700 tcpcom-wine-run "$scratch"
    if [ -n "${TCPCOM_WINE_RUN_TEMPLATE:-}" ]; then
        mkdir "$scratch/upper" "$scratch/work" "$scratch/prefix"
        mount -t overlay tcpcom-wine-prefix \
            -o "lowerdir=$TCPCOM_WINE_RUN_TEMPLATE,upperdir=$scratch/upper,workdir=$scratch/work" \
            "$scratch/prefix"
        export WINEPREFIX=$scratch/prefix
    fi
    unset TCPCOM_WINE_RUN_TEMPLATE

    # Wine hands Windows programs none of the Unix side's QT_* variables, but each WINEQT_*
    # as QT_*: the wrapper below and this stage hand them on. Qt for Windows logs to the
    # debugger unless told otherwise, and under Wine nothing reads that.
    export QT_FORCE_STDERR_LOGGING=${QT_FORCE_STDERR_LOGGING:-1}
    mkdir "$scratch/bin"
    cat >"$scratch/bin/wine64" <<WRAPPER
#!/bin/sh
# wine64 with the caller's QT_* variables handed on as they are now (as WINEQT_*, which Wine
# makes QT_*), including those set after the sandbox began (by ctest, say).
for var in \$(env | sed -n 's/^\(QT_[A-Za-z0-9_]*\)=.*/\1/p'); do
    eval "export WINE\$var=\"\\\$\$var\""
done
exec $(printf %q "$wine64") "\$@"
WRAPPER
    chmod +x "$scratch/bin/wine64"
    export PATH="$scratch/bin:$PATH"
    for var in $(env | sed -n 's/^\(QT_[A-Za-z0-9_]*\)=.*/\1/p'); do
        export "WINE$var=$(printenv "$var")"
    done

    # A display of its own: the X server picks a free number and says which.
    xvfb=
    if [ -z "${DISPLAY:-}" ]; then
        Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$scratch/display" \
            2>"$scratch/xvfb.log" &
        xvfb=$!
        for _ in $(seq 400); do
            grep -q . "$scratch/display" 2>/dev/null && break
            kill -0 "$xvfb" 2>/dev/null || break
            sleep 0.05
        done
        if ! grep -q . "$scratch/display" 2>/dev/null; then
            echo "wine-run: Xvfb did not start:" >&2
            cat "$scratch/xvfb.log" >&2
            exit 1
        fi
        export DISPLAY=:$(head -n 1 "$scratch/display")
    fi

    if [ -n "${TCPCOM_WINE_RUN_PRELOAD:-}" ]; then
        # Raw ends without echo.
        socat PTY,rawer,link="$scratch/com1" PTY,rawer,link="$scratch/com2" \
            2>"$scratch/socat.log" &
        for _ in $(seq 200); do
            [ -e "$scratch/com1" ] && [ -e "$scratch/com2" ] && break
            sleep 0.05
        done
        if [ ! -e "$scratch/com1" ] || [ ! -e "$scratch/com2" ]; then
            echo "wine-run: socat made no pseudo-terminals:" >&2
            cat "$scratch/socat.log" >&2
            exit 1
        fi
        ln -s "$(readlink "$scratch/com1")" "$portdir/com1"
        ln -s "$(readlink "$scratch/com2")" "$portdir/com2"
        # socat ends once a pseudo-terminal's last opener closes it: held open by a process
        # that reads nothing, the ends outlast every close and reopen of the ports.
        sleep infinity 7<>"$portdir/com1" 8<>"$portdir/com2" &
        export LD_PRELOAD="$TCPCOM_WINE_RUN_PRELOAD${LD_PRELOAD:+:$LD_PRELOAD}"
    fi
    unset TCPCOM_WINE_RUN_PRELOAD

    status=0
    "$@" || status=$?
    # The Wine server ends while the display is still there (and saves a prefix of the
    # caller's own on the way); the X server ends in good order, its lock file with it.
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
    if [ -n "$xvfb" ]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
    fi
    exit $status
    ;;
prefix)
    # In a sandbox of its own: makes the prefix in $WINEPREFIX when it has none yet, and gives
    # it the sandbox's ports.
    unset TCPCOM_WINE_RUN_STAGE
    find_wine
    seal
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        "$wine64" wineboot --init >/dev/null 2>&1
        # The Windows the program is for, not the Windows 7 a new prefix says it is.
        "$wine64" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    fi
    # COM1 to COM9 are the sandbox's own, so that Wine's automatic ports (the machine's
    # ttyS*, ttyUSB*, ttyACM*) come after them.
    for n in 1 2 3 4 5 6 7 8 9; do
        "$wine64" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$portdir/com$n" /f \
            >/dev/null 2>&1
    done
    # The registry reaches its files when the server ends; the next server maps the ports.
    "$wineserver" -w
    exit 0
    ;;
"") ;;
*)
    echo "wine-run: unknown stage '$TCPCOM_WINE_RUN_STAGE'" >&2
    exit 2
    ;;
esac

ports=0
while [ $# -gt 0 ]; do
    case $1 in
    --ports)
        ports=1
        shift
        ;;
    --)
        shift
        break
        ;;
    -*) usage ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || usage

if [ "$(id -u)" != 0 ]; then
    echo "wine-run: needs root, for the namespaces that cover the serial devices" >&2
    exit 1
fi
find_wine
if [ -z "${DISPLAY:-}" ] && ! command -v Xvfb >/dev/null; then
    echo "wine-run: Xvfb is needed without DISPLAY (apt-get install xvfb)" >&2
    exit 1
fi
mkdir -p "$cache" "$portdir" "$scratch"

export WINELOADER=${WINELOADER:-$wine64}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko to ask for, and no menu entries or file types written into the machine's
# own desktop for what the programs install.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}

if [ -n "${TCPCOM_WINEPREFIX:-}" ]; then
    prefix=$(cd "$TCPCOM_WINEPREFIX" && pwd)
    WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1 || true
    WINEPREFIX=$prefix "$wineserver" -w >/dev/null 2>&1 || true
    if ! has_sandbox_ports "$prefix"; then
        echo "wine-run: giving $prefix the sandbox's COM1 to COM9" >&2
        WINEPREFIX=$prefix TCPCOM_WINE_RUN_STAGE=prefix sandbox "$self"
        has_sandbox_ports "$prefix" || {
            echo "wine-run: $prefix did not take the ports; not running anything in it" >&2
            exit 1
        }
    fi
    export WINEPREFIX=$prefix
else
    # "wine-8.0 (Debian 8.0~repack-4)" gives wine-8.0-Debian-8.0~repack-4.
    version=$("$wine64" --version | sed 's/[()]//g; s/[^A-Za-z0-9._+~-]\{1,\}/-/g; s/-$//')
    template=$cache/wine-prefix-$version
    if [ ! -f "$template/.tcpcom-complete" ]; then
        (
            flock 9
            if [ ! -f "$template/.tcpcom-complete" ]; then
                echo "wine-run: making the template prefix $template (once)" >&2
                rm -rf "$template.new"
                mkdir -p "$template.new"
                WINEPREFIX="$template.new" TCPCOM_WINE_RUN_STAGE=prefix sandbox "$self"
                has_sandbox_ports "$template.new" || {
                    echo "wine-run: the template prefix did not take the ports" >&2
                    exit 1
                }
                touch "$template.new/.tcpcom-complete"
                rm -rf "$template"
                mv "$template.new" "$template"
            fi
        ) 9>"$cache/wine-prefix.lock"
    fi
    export TCPCOM_WINE_RUN_TEMPLATE=$template
fi

if [ "$ports" = 1 ]; then
    for tool in socat gcc; do
        command -v "$tool" >/dev/null || {
            echo "wine-run: --ports needs $tool" >&2
            exit 1
        }
    done
    preload=$cache/ptymodem.so
    source=$here/tests/wine/ptymodem.c
    if [ ! -f "$preload" ] || [ "$source" -nt "$preload" ]; then
        gcc -shared -fPIC -O2 -Wall -o "$preload.new.$$" "$source" -ldl
        mv "$preload.new.$$" "$preload"
    fi
    export TCPCOM_WINE_RUN_PRELOAD=$preload
fi

# The sandbox takes this process's place; killing it ends everything in it.
export TCPCOM_WINE_RUN_STAGE=namespace
exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc "$self" "$@"
