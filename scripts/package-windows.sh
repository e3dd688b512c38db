#!/usr/bin/env bash
# Makes the two Windows packages from a Windows build (the CI phase windows configures one in
# build-windows/):
#   tcpcom-VERSION-windows-x64.zip        the program in a folder of its own, to run from anywhere
#   tcpcom-VERSION-windows-x64-setup.exe  the installer (packaging/windows/installer.nsi)
# Both hold the same files: tcpcom.exe, the Qt DLLs and plugins it loads, the compiler's runtime,
# qt.conf, and the licences of all of them. Usage: package-windows.sh BUILD_DIR OUT_DIR
# Needs the mingw-w64 binutils, zip and nsis.
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR OUT_DIR" >&2
    exit 2
fi
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
cd "$(dirname "$0")/.."

# packaging/windows/windows.cmake notes there what the build was made with.
fact() {
    sed -n "s|^$1=||p" "$build/packaging/windows/package.txt"
}
version=$(fact version)
qt=$(fact qt_prefix)
cxx=$(fact cxx)
objdump=$(fact objdump)
strip=$(fact strip)
[ -f "$qt/bin/Qt6Core.dll" ] || { echo "package-windows: no Qt for Windows at '$qt'" >&2; exit 1; }

name=tcpcom-$version-windows-x64
work=$(mktemp -d "${TMPDIR:-/tmp}/tcpcom-package-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/$name

cmake --build "$build" --target tcpcom
cmake --install "$build" --prefix "$stage" --strip >/dev/null

# Qt loads these itself, by name, so no import table points at them: the platform plugin
# (the window system) and the native style. Images need no plugin (the icon is PNG, which Qt
# reads itself); the network plugins serve only TLS and QNetworkInformation, which the tool does
# not use.
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll)
for p in "${plugins[@]}"; do
    mkdir -p "$stage/$(dirname "$p")"
    cp "$qt/plugins/$p" "$stage/$p"
done

# The DLLs come from Qt's bin/ and the compiler's runtime folders; any other that a binary
# imports must be one of Windows' own, which Wine's list of its DLLs stands in for here, or an
# API set (api-ms-win-*), which Windows' loader maps to one of them.
runtime_dirs=()
for dll in libstdc++-6.dll libwinpthread-1.dll; do
    runtime_dirs+=("$(dirname "$(realpath "$("$cxx" -print-file-name=$dll)")")")
done
search=("$qt/bin" "${runtime_dirs[@]}")
windows_dlls=$(find /usr/lib/x86_64-linux-gnu/wine/x86_64-windows -maxdepth 1 -printf '%f\n' |
    tr '[:upper:]' '[:lower:]')

find_dll() {
    local dir f
    for dir in "${search[@]}"; do
        f=$(find "$dir" -maxdepth 1 -iname "$1" -print -quit)
        [ -z "$f" ] || { echo "$f"; return 0; }
    done
    return 1
}

# Follows each binary's imports until every DLL is either beside tcpcom.exe or Windows' own.
# Windows matches DLL names without regard to case.
queue=("$stage/tcpcom.exe")
for p in "${plugins[@]}"; do queue+=("$stage/$p"); done
declare -A seen=()
system=()
while ((${#queue[@]})); do
    bin=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        lower=${dll,,}
        [ -z "${seen[$lower]:-}" ] || continue
        seen[$lower]=1
        if f=$(find_dll "$dll"); then
            cp "$f" "$stage/$(basename "$f")"
            queue+=("$stage/$(basename "$f")")
        elif [[ $lower == api-ms-win-* || $lower == ext-ms-win-* ]] ||
            grep -qxF "$lower" <<<"$windows_dlls"; then
            system+=("$lower")
        else
            echo "package-windows: $(basename "$bin") needs $dll, which is neither in $qt/bin," \
                "the compiler's runtime, nor Windows" >&2
            exit 1
        fi
    done < <("$objdump" -p "$bin" | sed -n 's/^\s*DLL Name: //p')
done
find "$stage" -iname '*.dll' -exec "$strip" --strip-unneeded {} +
echo "package-windows: Windows' own DLLs it uses: ${system[*]}"

# The licences of what is shipped beside the program. Debian's copyright files are the record
# of the very sources these DLLs were built from.
mkdir -p "$stage/licenses"
cp /usr/share/doc/libqt6core6/copyright "$stage/licenses/Qt.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licenses/GCC-runtime.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/licenses/mingw-w64.txt"
cp /usr/share/common-licenses/LGPL-3 "$stage/licenses/LGPL-3.txt"
cp /usr/share/common-licenses/GPL-3 "$stage/licenses/GPL-3.txt"
qt_debian=$(sed -n 's/^qtbase \([^ ]*\) .*/\1/p' "$qt/STAMP")
sed -e "s|@VERSION@|$version|g" -e "s|@QT_DEBIAN_VERSION@|$qt_debian|g" \
    -e "s|@QT_ORIG_VERSION@|${qt_debian%-*}|g" -e "s|@QT_VERSION@|${qt_debian%%+*}|g" \
    packaging/windows/licenses.txt.in >"$stage/licenses/README.txt"

echo "package-windows: the files"
(cd "$stage" && find . -type f | sort | sed 's|^\./|  |')

# One folder inside, so that unpacking puts nothing loose beside the zip.
rm -f "$out/$name.zip"
(cd "$work" && find "$name" | sort | zip -X -q "$out/$name.zip" -@)

# files.nsh: the staged files, in macros for installer.nsi, subfolders removed deepest first.
nsh=$work/files.nsh
{
    echo '!macro InstallFiles'
    (cd "$stage" && find . -type d | sort) | while read -r d; do
        d=${d#.}
        echo "    SetOutPath \"\$INSTDIR${d//\//\\}\""
        (cd "$stage/$d" && find . -maxdepth 1 -type f | sort) | while read -r f; do
            echo "    File \"$stage$d/${f#./}\""
        done
    done
    echo '    SetOutPath "$INSTDIR"'
    echo '!macroend'
    echo '!macro RemoveFiles'
    (cd "$stage" && find . -type f | sort) | while read -r f; do
        f=${f#./}
        echo "    Delete \"\$INSTDIR\\${f//\//\\}\""
    done
    (cd "$stage" && find . -mindepth 1 -type d | sort -r) | while read -r d; do
        d=${d#./}
        echo "    RMDir \"\$INSTDIR\\${d//\//\\}\""
    done
    echo '!macroend'
} >"$nsh"
rm -f "$out/$name-setup.exe"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DFILES="$nsh" \
    -DICON="$build/packaging/windows/tcpcom.ico" -DOUTFILE="$out/$name-setup.exe" \
    packaging/windows/installer.nsi

ls -l "$out/$name.zip" "$out/$name-setup.exe"
