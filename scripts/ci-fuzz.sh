#!/usr/bin/env bash
# Runs every fuzz target for a minute from its committed seeds, with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/). A crash, a leak or a failed check fails it. Prints
# each target's executions per second and coverage. What the runs find goes to a corpus under
# build-fuzz/ that starts empty each time, never into the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${TCPCOM_FUZZ_SECONDS:-60}

names=()
for f in fuzz/*.cpp; do names+=("$(basename "$f" .cpp)"); done

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTCPCOM_FUZZ=ON
cmake --build build-fuzz --target "${names[@]/#/fuzz_}"

# Two at a time: each target is one process on one core.
failed=()
pids=()
for name in "${names[@]}"; do
    corpus=build-fuzz/ci-corpus/$name
    rm -rf "$corpus"
    TCPCOM_FUZZ_BUILT=1 TCPCOM_FUZZ_CORPUS=$corpus fuzz/run "$name" "$seconds" &
    pids+=("$!:$name")
    if ((${#pids[@]} == 2)); then
        for p in "${pids[@]}"; do wait "${p%%:*}" || failed+=("${p#*:}"); done
        pids=()
    fi
done
for p in "${pids[@]}"; do wait "${p%%:*}" || failed+=("${p#*:}"); done

if ((${#failed[@]})); then
    echo "fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
