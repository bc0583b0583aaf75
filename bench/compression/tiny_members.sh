#!/usr/bin/env bash
# Decoding a .gz of many tiny members (one byte each, the plain member
# header that the parallel decoder cuts at) with LumCompressionDevice at 1,
# 4 and all threads, next to gzip -dc and pigz -dc. Each member costs a job
# only in batches, and cutting them apart copies nothing, so the time grows
# with the input alone (finding the member starts stays on the caller's
# thread: with threads it is about as fast as one, not faster).
# Each time is the best of $RUNS runs (default 3).
# Usage: bench/compression/tiny_members.sh [members, default 500000 (~10 MiB)]
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${RUNS:-3}
. bench/common.sh
driver_dir=$(bench_driver compression)
bench=$driver_dir/bench_compression
count=${1:-500000}

work=$(mktemp -d "${TMPDIR:-/tmp}/tiny-members-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 - "$count" <<'PY'
import struct, sys, zlib
header = bytes.fromhex("1f8b0800000000000003")
with open("tiny.gz", "wb") as out:
    for i in range(int(sys.argv[1])):
        data = bytes([97 + i % 26])
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        out.write(header + packer.compress(data) + packer.flush() + struct.pack("<II", zlib.crc32(data), 1))
PY
all=$(nproc)
echo "input: $count members of one byte, $(mib tiny.gz) MiB; $all cores (nproc); best of $RUNS"

"$bench" --stream decompress gzip "$all" tiny.gz back
gzip -dc tiny.gz | cmp -s - back || echo "  our output differs from gzip's!"
printf '%-12s %8s\n' decoder seconds
for threads in 1 4 "$all"; do
    printf '%-12s %8s\n' "ours/$threads" "$(best "$bench" --stream decompress gzip "$threads" tiny.gz /dev/null)"
done
printf '%-12s %8s\n' "gzip -dc" "$(best sh -c 'gzip -dc tiny.gz > /dev/null')"
if command -v pigz >/dev/null 2>&1; then
    printf '%-12s %8s\n' "pigz -dc" "$(best sh -c 'pigz -dc tiny.gz > /dev/null')"
fi
