#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds on its seed corpus; any crash, leak or timeout fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=${LUM_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DLUM_FUZZ=ON \
    -DLUM_BUILD_TESTS=OFF -DLUM_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
pids=()
names=()
for target in build-fuzz/fuzz/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name=$(basename "$target")
    work=build-fuzz/run/$name
    rm -rf "$work"; mkdir -p "$work/corpus"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/corpus/"
    (cd "$work" && "../../fuzz/$name" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 corpus > log.txt 2>&1) &
    pids+=($!); names+=("$name")
done
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz ${names[$i]}: ok"
    else
        echo "fuzz ${names[$i]}: FAILED"; tail -n 60 "build-fuzz/run/${names[$i]}/log.txt"; status=1
    fi
done
exit $status
