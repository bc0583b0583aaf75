#!/usr/bin/env bash
# Zip speed against the peer tools, all in one run:
#  - create a deflated zip of about 200 MiB in a few thousand files with
#    "lumarc create", Info-ZIP "zip -r -q" and "bsdtar --format zip -cf";
#  - extract it with "lumarc extract" and "unzip -q";
#  - write and list zips of 10 000 and 100 000 small files (must grow linearly).
# Each time is the best of $RUNS runs in seconds; ratios are lumarc / tool.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
RUNS=${RUNS:-3}
bench_init lumzip

make_mixed_tree

row() {
    local what=$1 ours=$2 info=$3 bsd=$4
    awk -v w="$what" -v o="$ours" -v i="$info" -v b="$bsd" 'BEGIN {
        rb = b == "-" ? "-" : sprintf("%.2fx", o / b)
        printf "%-24s %9.3f %9.3f %9s %12.2fx %11s\n", w, o, i, b, o / i, rb }'
}

printf '%-24s %9s %9s %9s %13s %11s\n' task lumarc Info-ZIP bsdtar "vs Info-ZIP" "vs bsdtar"
export PREP="rm -f new.zip"
ours=$(best "$lumarc" create new.zip tree)
info=$(best zip -r -q new.zip tree)
bsd=$(best bsdtar --format zip -cf new.zip tree)
row "create deflated zip" "$ours" "$info" "$bsd"
unset PREP
zip -r -q packed.zip tree
ls -l packed.zip | awk '{ printf "(zip -r archive: %.0f MiB)\n", $5 / 2^20 }'
export PREP="rm -rf out; mkdir out"
ours=$(best "$lumarc" extract packed.zip out)
info=$(best unzip -q -o packed.zip -d out)
row "extract zip -r archive" "$ours" "$info" "-"
unset PREP
rm -rf tree out new.zip packed.zip

echo
printf '%-10s %12s %14s %12s %14s %12s %12s\n' entries "write s" "write us/ent" "list s" "list us/ent" \
    "zip -r s" "unzip -l s"
for n in 10000 100000; do
    rm -rf many; python3 - "$n" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = f"many/d{i % 100:02d}/sub{i % 7}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/entry{i:06d}.txt", "wb") as f:
        f.write(b"x" * (i % 5))
PY
    export PREP="rm -f many.zip"
    w=$(best "$lumarc" create many.zip many)
    z=$(best zip -r -q many.zip many)
    unset PREP
    rm -f many.zip; "$lumarc" create many.zip many
    l=$(best "$lumarc" list many.zip)
    u=$(best unzip -l many.zip)
    awk -v n="$n" -v w="$w" -v l="$l" -v z="$z" -v u="$u" 'BEGIN {
        printf "%-10s %12.3f %14.2f %12.3f %14.2f %12.3f %12.3f\n", n, w, w * 1e6 / n, l, l * 1e6 / n, z, u }'
done
