#!/usr/bin/env bash
# Builds Qt's qtbase for 64-bit Windows from Debian 12's own source package, with Debian's
# mingw-w64 and against Debian's host Qt of the same version, and keeps it in a cache directory
# whose STAMP names the source and the options. While the stamp matches, the cache is reused.
#   windows-qt.sh          prints the prefix, building it first when the cache is missing or stale
# TCPCOM_WINDOWS_QT_CACHE sets the cache's parent directory (default /var/cache/tcpcom).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
version=6.4.2
stamp="qtbase $version+dfsg-10 (Debian 12 source); x86_64-w64-mingw32 g++ 12 posix; shared; Release; host Qt /usr $version; off: sql dbus concurrent xml printsupport opengl (INPUT_opengl=no, dynamicgl off) vulkan openssl icu zstd brotli jpeg gif tabletevent; bundled: zlib pcre2 harfbuzz png freetype"
cache=${TCPCOM_WINDOWS_QT_CACHE:-/var/cache/tcpcom}
prefix=$cache/qt-$version-windows-x64

if [ -f "$prefix/STAMP" ] && [ "$(cat "$prefix/STAMP")" = "$stamp" ]; then
    echo "$prefix"
    exit 0
fi

host=$(/usr/bin/dpkg-architecture -qDEB_HOST_MULTIARCH)
have=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null || true)
case $have in
"$version"+*) ;;
*)
    echo "windows-qt: the host Qt is '$have'; Qt for Windows must be built with the same version, $version" >&2
    exit 1
    ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/tcpcom-windows-qt.XXXXXX")
trap 'rm -rf "$work"' EXIT
started=$SECONDS
(
    cd "$work"
    # The archive serves sources only through a deb-src entry of its own; it is made beside the
    # machine's deb entries, for the same mirror, and left there for the next build.
    if ! apt-cache showsrc qt6-base 2>/dev/null | grep -q "^Version: $version"; then
        uri=$(grep -h '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | awk '{print $2}')
        uri=${uri:-http://deb.debian.org/debian}
        cat >/etc/apt/sources.list.d/tcpcom-src.sources <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
        apt-get update >/dev/null
    fi
    apt-get source --download-only "qt6-base=$version+dfsg-10" >/dev/null
    echo "4f14b89a9463a540fd84a6718b8519a2297119b454ef547721015a9e9019ae9e  qt6-base_$version+dfsg.orig.tar.xz" | sha256sum -c --quiet
    tar xf "qt6-base_$version+dfsg.orig.tar.xz"
    src=$work/qtbase-everywhere-src-$version
    # Why each option: the host Qt provides moc, rcc and uic; tablet events would need wintab
    # and dynamic OpenGL QOpenGLStaticContext, both absent; the rest is not used by the tool.
    cmake -S "$src" -B build -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_C_FLAGS="-ffile-prefix-map=$src=qtbase" -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$src=qtbase" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$host/cmake" \
        -DQT_QMAKE_TARGET_MKSPEC=win32-g++ -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
        -DBUILD_SHARED_LIBS=ON \
        -DINPUT_opengl=no -DFEATURE_opengl=OFF -DFEATURE_opengl_dynamic=OFF -DFEATURE_dynamicgl=OFF \
        -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_printsupport=OFF -DFEATURE_vulkan=OFF -DFEATURE_openssl=OFF \
        -DFEATURE_icu=OFF -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
        -DFEATURE_tabletevent=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF \
        -DCMAKE_DISABLE_FIND_PACKAGE_Libb2=TRUE \
        -DCMAKE_DISABLE_FIND_PACKAGE_WrapSystemDoubleConversion=TRUE \
        -DCMAKE_DISABLE_FIND_PACKAGE_WrapSystemMd4c=TRUE -DCMAKE_DISABLE_FIND_PACKAGE_WrapZSTD=TRUE \
        >configure.log 2>&1 || { tail -40 configure.log >&2; exit 1; }
    cmake --build build >build.log 2>&1 || { grep -m5 -B2 -A10 'error' build.log >&2; exit 1; }
    # Qt's package files keep the prefix, so it is installed in place; the stamp comes last,
    # so that an install cut short is built again.
    rm -rf "$prefix"
    cmake --install build >/dev/null
) >&2
echo "$stamp" >"$prefix/STAMP"
echo "windows-qt: built in $((SECONDS - started)) s" >&2
echo "$prefix"
