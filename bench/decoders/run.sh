#!/usr/bin/env bash
# One-thread decoding speed of the codecs written here against 7-Zip's,
# on the same archives (made by 7zz): PPMd in 7z (-m0=PPMd, the default
# order 6 and 16 MiB model, and a 1 MiB model that fills up and starts
# again), PPMd in zip (-mm=PPMd, variant I: 7-Zip's default, and -mx=9,
# whose model is cut off when full) and Deflate64 in zip and 7z, each of one file: the C headers of
# /usr/include/x86_64-linux-gnu in one text (~10 MiB), and ~20 MiB of
# mixed bytes (random, base64, word-like text).
# Ours: "lumarc -j 1 cat"; 7-Zip: "7zz x -so -mmt1"; both to /dev/null.
# Times are the best of $RUNS runs (default 3); ratio = ours / 7-Zip.
# Ours decodes a small 7z whole while it opens and then hands the file
# out: on a small archive that time shows beside the codec's (7z with
# zlib's Deflate shows the same).
set -euo pipefail
. "$(dirname "$0")/../common.sh"
RUNS=${RUNS:-3}
bench_init lumdecoders

find /usr/include/x86_64-linux-gnu -type f -name '*.h' | sort | xargs cat > text.dat
python3 - <<'PY'
import os, random, base64
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(5000)]
out = bytearray()
while len(out) < 20 << 20:
    size = random.randint(1000, 170000)
    kind = len(out) % 3
    if kind == 0:
        out += os.urandom(size)
    elif kind == 1:
        out += base64.b64encode(os.urandom(size))[:size]
    else:
        part = bytearray()
        while len(part) < size:
            part += random.choice(words) + (b"\n" if random.random() < 0.1 else b" ")
        out += part[:size]
open("mixed.dat", "wb").write(out)
PY
echo "text.dat $(mib text.dat) MiB, mixed.dat $(mib mixed.dat) MiB"

printf '%-34s %9s %9s %6s\n' "archive" "ours s" "7-Zip s" "ratio"
row() { # NAME TYPE-AND-METHOD... -- FILE
    local name=$1 file=$2
    shift 2
    rm -f "$name"
    7zz a -bd -mmt1 "$@" "$name" "$file" > /dev/null
    local ours theirs
    ours=$(best "$lumarc" -j 1 cat "$name" "$file")
    theirs=$(best 7zz x -so -mmt1 "$name")
    printf '%-34s %9s %9s %6s\n' "$name ($(mib "$name") MiB)" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
}
for f in text mixed; do
    row "$f-ppmd.7z" $f.dat -t7z -m0=PPMd
    row "$f-ppmd-o32-1m.7z" $f.dat -t7z -m0=PPMd:o=32:mem=1m
    row "$f-ppmd.zip" $f.dat -tzip -mm=PPMd
    row "$f-ppmd-mx9.zip" $f.dat -tzip -mm=PPMd -mx=9
    row "$f-deflate64.zip" $f.dat -tzip -mm=Deflate64
    row "$f-deflate64.7z" $f.dat -t7z -m0=Deflate64
done
