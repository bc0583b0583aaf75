#!/usr/bin/env bash
# Many entries and big trees against the peer tools, time and peak RSS:
#  - list a .tar.zst of a tree of many files, extract it (restoring times
#    and modes), extract the same tree from a .tar.gz;
#  - list a tar and a zip of many small entries.
# Ours runs at one thread and at one per core; the peers as they come
# (GNU tar, bsdtar; unzip and 7-Zip for the zip, 7-Zip at -mmt1 and all).
# ratio = ours / the fastest peer, at one thread and at all; each time is
# the best of $RUNS runs, its peak RSS that of the same run.
# Usage: bench/entries/run.sh [--full]
#   default: a tree of 16 000 files in 400 MiB, 300 000 small entries
#   --full:  a tree of 160 000 files in 6 GiB, 300 000 small entries
# FILES, MIB and SMALL override the sizes.
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/common.sh
if [ "${1:-}" = --full ]; then
    FILES=${FILES:-160000} MIB=${MIB:-6144}
fi
FILES=${FILES:-16000}
MIB=${MIB:-400}
SMALL=${SMALL:-300000}
RUNS=${RUNS:-3}
for tool in tar bsdtar unzip 7zz zstd pigz zip; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
driver_dir=$(bench_driver entries)
ours=$driver_dir/bench_entries
work=$(mktemp -d "${TMPDIR:-/tmp}/lumentries-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A tree of $FILES files of $MIB MiB in all below ./tree, 1000 a folder,
# half random bytes and half text-like, so that the codecs have work.
python3 - "$FILES" "$MIB" <<'PY'
import os, random, base64, sys
files, total = int(sys.argv[1]), int(sys.argv[2]) << 20
random.seed(11)
mean = total // files
for i in range(files):
    d = f"tree/d{i // 1000:04d}"
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    size = random.randint(0, 2 * mean)
    raw = os.urandom(size)
    data = raw if i % 2 else base64.b64encode(raw)[:size]
    with open(f"{d}/f{i:06d}.dat", "wb") as f:
        f.write(data)
PY
tar -cf - tree | zstd -q -T0 -o big.tar.zst
tar -cf - tree | pigz -c > big.tar.gz
rm -rf tree

# Many small entries, written straight into a tar and a zip.
python3 - "$SMALL" <<'PY'
import io, sys, tarfile, zipfile
n = int(sys.argv[1])
with tarfile.open("small.tar", "w", format=tarfile.GNU_FORMAT) as t, \
        zipfile.ZipFile("small.zip", "w") as z:
    for i in range(n):
        name = f"top/d{i // 1000:03d}/f{i:06d}.txt"
        data = b"x" * (i % 50)
        info = tarfile.TarInfo(name)
        info.size, info.mtime, info.mode = len(data), 1700000000 + i, 0o644
        info.uname, info.gname, info.uid, info.gid = "user", "users", 1000, 1000
        t.addfile(info, io.BytesIO(data))
        member = zipfile.ZipInfo(name, (2023, 11, 14, 12, 0, 2 * (i % 30)))
        member.create_system, member.external_attr = 3, 0o100644 << 16
        z.writestr(member, data)
PY
echo "cores: $(nproc); tree: $FILES files, $MIB MiB ($(mib big.tar.zst) MiB as .tar.zst); small: $SMALL entries"

# measure CMD...: "seconds KiB" of the best of $RUNS runs; out/ is emptied
# before each.
measure() {
    local best="" line
    for _ in $(seq "$RUNS"); do
        rm -rf out && mkdir out
        /usr/bin/time -f "%e %M" -o time.txt "$@" > /dev/null 2> /dev/null || { echo "failed: $*" >&2; exit 1; }
        line=$(tail -1 time.txt)
        if [ -z "$best" ] || awk -v a="${line% *}" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then
            best=$line
        fi
    done
    echo "$best"
}

# row TASK "OURS..." PEER-NAME:CMD,ARGS...: one line of the table.
printf '| %-34s | %9s | %9s | %-22s | %9s | %13s | %9s |\n' task "ours -j1" "ours" "fastest peer" "ratio" \
    "our RSS" "peer RSS"
printf '|%s|\n' "------------------------------------|-----------|-----------|------------------------|-----------|---------------|-----------"
row() {
    local task=$1 ours1 oursAll peer cmd best="" bestName="" got
    shift
    local command=$1
    shift
    # shellcheck disable=SC2086
    ours1=$(measure $command 1)
    # shellcheck disable=SC2086
    oursAll=$(measure $command 0)
    for peer in "$@"; do
        cmd=${peer#*:}
        # shellcheck disable=SC2086
        got=$(measure ${cmd//,/ })
        if [ -z "$best" ] || awk -v a="${got% *}" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then
            best=$got
            bestName=${peer%%:*}
        fi
    done
    awk -v t="$task" -v o1="$ours1" -v o="$oursAll" -v p="$best" -v n="$bestName" 'BEGIN {
        split(o1, a, " "); split(o, b, " "); split(p, c, " ")
        printf "| %-34s | %7.2f s | %7.2f s | %-13s %6.2f s | %4.2f/%4.2f | %4.0f/%4.0f MiB | %5.0f MiB |\n",
            t, a[1], b[1], n, c[1], a[1] / c[1], b[1] / c[1], a[2] / 1024, b[2] / 1024, c[2] / 1024 }'
}

row "list the .tar.zst" "$ours list big.tar.zst" \
    "GNU-tar:tar,-tf,big.tar.zst" "bsdtar:bsdtar,-tf,big.tar.zst"
row "extract it (times and modes)" "$ours extract big.tar.zst out" \
    "GNU-tar:tar,-xf,big.tar.zst,-C,out" "bsdtar:bsdtar,-xf,big.tar.zst,-C,out"
row "extract the same tree as .tar.gz" "$ours extract big.tar.gz out" \
    "GNU-tar:tar,-xf,big.tar.gz,-C,out" "bsdtar:bsdtar,-xf,big.tar.gz,-C,out"
row "list a tar of $SMALL small entries" "$ours list small.tar" \
    "GNU-tar:tar,-tf,small.tar" "bsdtar:bsdtar,-tf,small.tar"
row "list a zip of $SMALL entries" "$ours list small.zip" \
    "bsdtar:bsdtar,-tf,small.zip" "unzip:unzip,-Z1,small.zip" "7zz:7zz,l,small.zip" "7zz-mmt1:7zz,l,-mmt1,small.zip"
echo "small.tar: $("$ours" memory small.tar)"
echo "small.zip: $("$ours" memory small.zip)"
