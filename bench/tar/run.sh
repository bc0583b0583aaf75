#!/usr/bin/env bash
# Tar speed against the peer tools, all in one run:
#  - extract a plain tar and a tar.gz of about 200 MiB in a few thousand
#    files with "lumarc extract", GNU "tar -xf" and "bsdtar -xf";
#  - create the same tar.gz with "lumarc create", "tar -czf", "bsdtar -czf";
#  - list plain tars of 10 000 and 100 000 entries, and create them from a
#    tree (both must grow linearly).
# Each time is the best of $RUNS runs; ratio = lumarc / the faster tool.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
RUNS=${RUNS:-3}
bench_init lumtar

make_mixed_tree
tar -cf plain.tar tree
tar -czf packed.tar.gz tree

row() {
    local what=$1 ours=$2 gnu=$3 bsd=$4
    awk -v w="$what" -v o="$ours" -v g="$gnu" -v b="$bsd" 'BEGIN {
        f = g < b ? g : b
        printf "%-22s %9.3f %9.3f %9.3f %7.2fx\n", w, o, g, b, o / f }'
}

printf '%-22s %9s %9s %9s %8s\n' task lumarc "GNU tar" bsdtar ratio
for archive in plain.tar packed.tar.gz; do
    export PREP="rm -rf out; mkdir out"
    ours=$(best "$lumarc" extract "$archive" out)
    gnu=$(best tar -xf "$archive" -C out)
    bsd=$(best bsdtar -xf "$archive" -C out)
    row "extract $archive" "$ours" "$gnu" "$bsd"
done
export PREP="rm -f new.tar.gz"
ours=$(best "$lumarc" create new.tar.gz tree)
gnu=$(best tar -czf new.tar.gz tree)
bsd=$(best bsdtar -czf new.tar.gz tree)
row "create tar.gz" "$ours" "$gnu" "$bsd"
unset PREP

rm -rf tree out
echo
printf '%-16s %10s %14s\n' entries seconds "us/entry"
for n in 10000 100000; do
    python3 - "$n" <<'PY'
import io, sys, tarfile
n = int(sys.argv[1])
with tarfile.open(f"many{n}.tar", "w", format=tarfile.GNU_FORMAT) as t:
    for i in range(n):
        info = tarfile.TarInfo(f"d{i % 100:02d}/sub{i % 7}/entry{i:06d}.txt")
        data = b"x" * (i % 5)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
PY
    t=$(best "$lumarc" list "many$n.tar")
    printf '%-16s %10.3f %14.2f\n' "list $n" "$t" "$(awk -v t="$t" -v n="$n" 'BEGIN { print t * 1000000 / n }')"
done
# writing: one directory header per directory however many files it holds
for n in 10000 100000; do
    rm -rf many; python3 - "$n" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = f"many/d{i % 100:02d}"
    if i < 100:
        os.makedirs(d)
    open(f"{d}/e{i:06d}", "wb").close()
PY
    export PREP="rm -f many.tar"
    t=$(best "$lumarc" create many.tar many)
    unset PREP
    printf '%-16s %10.3f %14.2f\n' "create $n" "$t" "$(awk -v t="$t" -v n="$n" 'BEGIN { print t * 1000000 / n }')"
done

# Reading plain tars: listing (open) and extracting many small members, our
# one pass with read-ahead against GNU tar and bsdtar.
plain_read_section() {
    echo
    printf '%-22s %9s %9s %9s %8s\n' "plain tar read" lumarc "GNU tar" bsdtar ratio
    local n=100000
    [ -f "many$n.tar" ] || return 0
    ours=$(best "$lumarc" list "many$n.tar")
    gnu=$(best tar -tf "many$n.tar")
    bsd=$(best bsdtar -tf "many$n.tar")
    row "list $n" "$ours" "$gnu" "$bsd"
    export PREP="rm -rf out; mkdir out"
    ours=$(best "$lumarc" extract "many$n.tar" out)
    gnu=$(best tar -xf "many$n.tar" -C out)
    bsd=$(best bsdtar -xf "many$n.tar" -C out)
    unset PREP
    row "extract $n" "$ours" "$gnu" "$bsd"
    rm -rf out
}
plain_read_section
