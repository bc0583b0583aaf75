#!/usr/bin/env bash
# Compresses and decompresses a mixed payload (64 MiB by default) in every
# codec, file to file, once through LumCompressionDevice and once through the
# codec library with large buffers, and prints MB/s and device/direct.
# Usage: bench/compression/run.sh [MiB] [repetitions] [gzip,bzip2,xz,zstd]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build-bench
cmake -S . -B "$build/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUM_BUILD_TESTS=OFF \
    -DLUM_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$build/prefix" >/dev/null
cmake --build "$build/lib" -j 8 >/dev/null
cmake --install "$build/lib" >/dev/null
cmake -S bench/compression -B "$build/bench" -G Ninja -DCMAKE_PREFIX_PATH="$build/prefix" >/dev/null
cmake --build "$build/bench" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_compression" "$work" "${1:-64}" "${2:-3}" ${3:+"$3"}
