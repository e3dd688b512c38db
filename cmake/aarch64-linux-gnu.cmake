# Cross build for 64-bit ARM (Raspberry Pi OS 64-bit, ARM laptops) on a Debian x86-64 machine,
# against Debian's multiarch arm64 packages:
#   dpkg --add-architecture arm64
#   apt-get install g++-aarch64-linux-gnu qemu-user-static qt6-base-dev:arm64 ...
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
# (scripts/setup.sh arm64 installs them). moc, rcc and uic come from the machine's own Qt
# (qt6-base-dev-tools); Qt's libraries and CMake files from /usr/lib/aarch64-linux-gnu.
# Test programs run under qemu-aarch64-static: ctest starts them through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 packages live in the machine's own root, under the multiarch directories, which
# CMAKE_LIBRARY_ARCHITECTURE has CMake search.
list(APPEND CMAKE_PREFIX_PATH /usr/lib/aarch64-linux-gnu/cmake)

# Qt's tools run on this machine, from its own Qt.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
    OUTPUT_VARIABLE TCPCOM_BUILD_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${TCPCOM_BUILD_MULTIARCH}/cmake)

find_program(TCPCOM_QEMU_AARCH64 qemu-aarch64-static)
if(TCPCOM_QEMU_AARCH64)
    # The arm64 dynamic loader and libraries are installed in this root.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TCPCOM_QEMU_AARCH64};-L;/)
endif()
