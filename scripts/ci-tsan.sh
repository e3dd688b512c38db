#!/usr/bin/env bash
# Builds the tests of the reader threads and of the links with ThreadSanitizer (build-tsan/)
# and runs them. Any report fails. Only these programs are built, to keep the phase short.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(tst_readerqueue tst_serialcomm tst_serial tst_udp tst_tcpclient tst_tcpserver
    tst_writequeue tst_sendsnapshot tst_outofmemory)

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTCPCOM_TSAN=ON
cmake --build build-tsan --target "${targets[@]}"

pattern="^($(IFS='|'; echo "${targets[*]}"))\$"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
cd build-tsan
# The sanitizer's shadow memory needs the classic address-space layout on kernels that
# randomise mappings more widely than it expects.
setarch "$(uname -m)" -R ctest --output-on-failure -j "$(nproc)" -R "$pattern"
