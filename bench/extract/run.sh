#!/usr/bin/env bash
# Entry tree and extraction speed:
#  - open a tar of 10 000 entries each nested one level deeper than the one
#    before (path lookup must grow linearly with depth: well under a second);
#  - extract a mixed tree of about 200 MiB in 3000 files (and a plain tar of
#    it) with and without RestoreTimes|RestorePermissions, at 1 thread and at
#    all threads (the plain tar reads its entries independently where the
#    format allows it).
# Each time is the best of $RUNS runs.
# Usage: bench/extract/run.sh [deep entries]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. bench/common.sh
build=$root/build-bench
cmake -S . -B "$build/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUM_BUILD_TESTS=OFF \
    -DLUM_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$build/prefix" >/dev/null
cmake --build "$build/lib" -j 8 >/dev/null
cmake --install "$build/lib" >/dev/null
cmake -S bench/extract -B "$build/extract" -G Ninja -DCMAKE_PREFIX_PATH="$build/prefix" >/dev/null
cmake --build "$build/extract" >/dev/null
bench=$build/extract/bench_extract
RUNS=${RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/lumextract-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "cores: $(nproc)"
"$bench" deep "${1:-10000}" deep.tar

make_mixed_tree
tar -cf plain.tar tree
printf '%-12s %8s %10s %10s %8s\n' archive threads plain restore cost
for threads in 1 0; do
    export PREP="rm -rf out"
    plain=$(best "$bench" extract plain.tar out "$threads" none)
    restore=$(best "$bench" extract plain.tar out "$threads" restore)
    awk -v t="$threads" -v p="$plain" -v r="$restore" 'BEGIN {
        printf "%-12s %8s %10.3f %10.3f %7.1f%%\n", "plain.tar", (t == 0 ? "all" : t), p, r, (r / p - 1) * 100 }'
done
