#!/usr/bin/env bash
# Zip speed against the peer tools, all in one run:
#  - create a deflated zip of the mixed tree (~200 MiB in 3000 files) with
#    LumZip at 1, 2, 4 and all threads, next to "7zz a -tzip -mx5" (its own
#    threads), Info-ZIP "zip -r -q" and "bsdtar --format zip";
#  - extract Info-ZIP's zip of it with LumZip at the same thread counts,
#    "unzip -q" and "7zz x"; and, arriving through a pipe ("cat zip |"),
#    Info-ZIP's zip written to a pipe (sizes in descriptors) with
#    LumArchiveReader and "bsdtar -xf -";
#  - append a small file to Info-ZIP's zip of it with LumZip and "zip -q"
#    (both write a new file and rename it), and the bytes LumZip wrote for
#    it: the kept members are copied by the kernel, and on a file system
#    with reflinks (XFS, Btrfs) they take no new blocks on the disk;
#  - write and list zips of 10 000 and 100 000 small files with lumarc
#    (must grow linearly).
# Each time is the best of $RUNS runs in seconds. Ratio = ours / the fastest
# peer: the single-threaded peers for the 1-thread column, all peers
# (multi-threaded 7-Zip included) for the others. Sizes are printed too.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
RUNS=${RUNS:-3}
. bench/common.sh
driver_dir=$(bench_driver zip)
ours=$driver_dir/bench_zip
bench_init lumzip
all=$(nproc)
echo "cores: $all"

make_mixed_tree

min() { printf '%s\n' "$@" | sort -g | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
size_of() { stat -c %s "$1" | awk '{ printf "%.1f MiB", $1 / 2^20 }'; }

echo
echo "== create (seconds, size)"
export PREP="rm -f new.zip"
info=$(best zip -r -q new.zip tree); info_size=$(size_of new.zip)
bsd=$(best bsdtar --format zip -cf new.zip tree); bsd_size=$(size_of new.zip)
sz=$(best 7zz a -tzip -mx5 new.zip tree); sz_size=$(size_of new.zip)
printf '%-26s %8s  %s\n' "zip -r" "$info" "$info_size" "bsdtar --format zip" "$bsd" "$bsd_size" \
    "7zz a -tzip -mx5" "$sz" "$sz_size"
single=$(min "$info" "$bsd")
fastest=$(min "$info" "$bsd" "$sz")
declare -A created
for t in 1 2 4 "$all"; do
    created[$t]=$(best "$ours" create new.zip tree "$t")
    printf '%-26s %8s  %s\n' "LumZip, $t threads" "${created[$t]}" "$(size_of new.zip)"
done
unset PREP

zip -r -q packed.zip tree
echo
echo "== extract Info-ZIP's zip ($(size_of packed.zip)) (seconds)"
export PREP="rm -rf out; mkdir out"
unz=$(best unzip -q -o packed.zip -d out)
szx=$(best 7zz x -y -oout packed.zip)
printf '%-26s %8s\n' "unzip" "$unz" "7zz x" "$szx"
xsingle=$(min "$unz" "$szx")
declare -A extracted
for t in 1 2 4 "$all"; do
    extracted[$t]=$(best "$ours" extract packed.zip out "$t")
    printf '%-26s %8s\n' "LumZip, $t threads" "${extracted[$t]}"
done
echo "-- through a pipe, Info-ZIP's zip written to a pipe"
(cd tree/.. && zip -r -q - tree | cat >piped.zip)
bsdp=$(best sh -c "cat piped.zip | bsdtar -xf - -C out")
oursp=$(best sh -c "cat piped.zip | '$ours' stream - out 1")
printf '%-26s %8s\n' "bsdtar -xf -" "$bsdp" "LumArchiveReader" "$oursp" "ratio" "$(ratio "$oursp" "$bsdp")"
rm -f piped.zip
unset PREP

echo
echo "== ratio ours / fastest peer (1 thread: single-threaded peers; others: all peers)"
printf '%-10s %8s %8s %8s %8s\n' task 1 2 4 "$all"
printf '%-10s %8s %8s %8s %8s\n' create "$(ratio "${created[1]}" "$single")" "$(ratio "${created[2]}" "$fastest")" \
    "$(ratio "${created[4]}" "$fastest")" "$(ratio "${created[$all]}" "$fastest")"
printf '%-10s %8s %8s %8s %8s\n' extract "$(ratio "${extracted[1]}" "$xsingle")" \
    "$(ratio "${extracted[2]}" "$xsingle")" "$(ratio "${extracted[4]}" "$xsingle")" \
    "$(ratio "${extracted[$all]}" "$xsingle")"
echo
echo "== append a small file to Info-ZIP's zip ($(size_of packed.zip)) (seconds)"
echo "appended" >small.txt
export PREP="cp packed.zip appended.zip"
zipa=$(best zip -q appended.zip small.txt)
oursa=$(best "$ours" append appended.zip small.txt 1)
unset PREP
printf '%-26s %8s\n' "zip -q" "$zipa" "LumZip" "$oursa"
cp packed.zip appended.zip
"$ours" append appended.zip small.txt 1 | awk '
    $1 == "wchar:" { printf "%-26s %.1f MiB\n", "LumZip wrote", $2 / 2^20 }
    $1 == "write_bytes:" { printf "%-26s %.1f MiB\n", "LumZip sent to the disk", $2 / 2^20 }'
rm -f appended.zip small.txt

rm -rf tree out new.zip packed.zip

[ "${SMALL_FILES:-1}" = 1 ] || exit 0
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
