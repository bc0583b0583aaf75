#!/usr/bin/env bash
# Reading every file of a compressed tar after open(), in the archive's
# order and backwards (the last file first: each read lies behind the one
# before), with LumTar at all threads: time to open, time to read, and peak
# RSS, at the default memory limit and at $LIMIT bytes (64 MiB unless set).
# Backwards, each file costs the decoding from the restart point before it:
# gzip window points every 4 MiB, our gzip members and bzip2 streams, xz
# blocks. A single zstd frame (what the zstd tool writes) has none inside
# and is decoded from its start for every file behind the decoder; its
# backwards row runs only with ZSTD_FRAME=1. Within a limit of 64 MiB the
# bytes kept after a point (2 MiB) are less than an xz block of xz -T0
# (24 MiB), so reading that file backwards decodes most of a block per file.
# Usage: bench/tar/random.sh [MiB of source, default 256]
#        ARCHIVES="gzip-one.tar.gz xz-blocks.tar.xz" bench/tar/random.sh ...
#        (only these of gzip-one.tar.gz ours-members.tar.gz
#        ours-streams.tar.bz2 xz-blocks.tar.xz zstd-frame.tar.zst)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/common.sh
driver_dir=$(bench_driver tar)
ours=$driver_dir/bench_tar
work=$(mktemp -d "${TMPDIR:-/tmp}/tar-random-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
limit=${LIMIT:-$((64 << 20))}

make_mixed_tree "${1:-256}"
tar -cf packed.tar tree
gzip -n -c packed.tar > gzip-one.tar.gz
"$ours" create ours-members.tar.gz tree 0
"$ours" create ours-streams.tar.bz2 tree 0
xz -T0 -c packed.tar > xz-blocks.tar.xz
zstd -q -c packed.tar > zstd-frame.tar.zst
echo "tar: $(mib packed.tar) MiB"

printf '\n%-22s %-8s %-10s %s\n' archive order limit "result"
all="gzip-one.tar.gz ours-members.tar.gz ours-streams.tar.bz2 xz-blocks.tar.xz zstd-frame.tar.zst"
for archive in ${ARCHIVES:-$all}; do
    for order in archive reverse; do
        if [ "$archive" = zstd-frame.tar.zst ] && [ "$order" = reverse ] && [ -z "${ZSTD_FRAME:-}" ]; then
            continue
        fi
        for mem in default "$limit"; do
            if [ "$mem" = default ]; then
                result=$("$ours" read "$archive" "$order" 0 2>&1 >/dev/null)
            else
                result=$(BENCH_MEMORY=$mem "$ours" read "$archive" "$order" 0 2>&1 >/dev/null)
            fi
            printf '%-22s %-8s %-10s %s\n' "$archive" "$order" "$mem" "$result"
        done
    done
done
