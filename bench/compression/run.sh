#!/usr/bin/env bash
# Compression streams against the peer tools, file to file, in one run:
# LumCompressionDevice at 1, 2, 4 and all threads next to pigz and gzip,
# zstd -T0 and -T1, xz -T0 and -T1, bzip2 (and pbzip2 / lbzip2 when
# installed), compressing and decompressing the same input. Each time is
# the best of $RUNS runs (default 1); "1/st" = ours at one thread / the
# fastest single-threaded peer, "all/mt" = ours at all threads / the fastest
# peer of any kind. Sizes are those of the compressed files.
# Usage: bench/compression/run.sh [INPUT]   (default: the ~200 MiB mixed
#                                            bench tree as one tar)
#        CODECS="gzip zstd" bench/compression/run.sh ...   (only these rows;
#        lz4 has a row of its own, against the lz4 tool, not run by default)
#        bench/compression/run.sh --direct [MiB] [repetitions] [codecs]
#        (the device against the codec libraries called directly)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
RUNS=${RUNS:-1}
. bench/common.sh
driver_dir=$(bench_driver compression)
bench=$driver_dir/bench_compression

input=${1:-}
[ "$input" = --direct ] || [ -z "$input" ] || input=$(realpath "$input")
work=$(mktemp -d "${TMPDIR:-/tmp}/compression-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
if [ "$input" = --direct ]; then
    shift
    "$bench" "$work" "${1:-64}" "${2:-3}" ${3:+"$3"}
    exit
fi
if [ -z "$input" ]; then
    make_mixed_tree
    tar cf tree.tar tree
    rm -rf tree
    input=$work/tree.tar
fi
all=$(nproc)
echo "input: $(basename "$input"), $(( $(stat -c %s "$input") >> 20 )) MiB; $all cores (nproc); best of $RUNS"

has() { command -v "$1" >/dev/null 2>&1; }

# ours DIRECTION CODEC THREADS IN OUT
ours() { "$bench" --stream "$@"; }

printf '\n%-6s %-5s %7s %7s %7s %7s | %-14s %7s %-14s %7s | %5s %6s | %s\n' codec dir ours/1 ours/2 ours/4 ours/all \
    "mt peer" time "st peer" time "1/st" all/mt "MiB: ours, mt, st"

# row CODEC EXT MT_COMPRESS ST_COMPRESS MT_DECOMPRESS ST_DECOMPRESS: the
# peers are shell commands reading $in and writing $out.
row() {
    local codec=$1 ext=$2 mtc=$3 stc=$4 mtd=$5 std=$6
    case " ${CODECS:-gzip zstd xz bzip2} " in *" $codec "*) ;; *) return 0 ;; esac
    local t1 t2 t4 ta tm ts
    # compress
    t1=$(best ours compress "$codec" 1 "$input" "ours.$ext")
    t2=$(best ours compress "$codec" 2 "$input" "ours.$ext")
    t4=$(best ours compress "$codec" 4 "$input" "ours.$ext")
    ta=$(best ours compress "$codec" "$all" "$input" "ours.$ext")
    tm=$(in=$input out=mt.$ext best sh -c "$mtc")
    ts=$(in=$input out=st.$ext best sh -c "$stc")
    printf '%-6s %-5s %7s %7s %7s %7s | %-14s %7s %-14s %7s | %5s %6s | %s %s %s\n' "$codec" pack "$t1" "$t2" "$t4" "$ta" \
        "${mtc%% *}" "$tm" "${stc%% *}" "$ts" "$(ratio "$t1" "$ts")" "$(ratio "$ta" "$(fastest "$tm" "$ts")")" \
        "$(mib "ours.$ext")" "$(mib "mt.$ext")" "$(mib "st.$ext")"
    cmp -s <(sh -c "in=ours.$ext; $std" 2>/dev/null) "$input" || echo "  $codec: the peer does not read our output back!"
    # decompress what we wrote at all threads; to /dev/null, as the peers
    t1=$(best ours decompress "$codec" 1 "ours.$ext" /dev/null)
    t2=$(best ours decompress "$codec" 2 "ours.$ext" /dev/null)
    t4=$(best ours decompress "$codec" 4 "ours.$ext" /dev/null)
    ta=$(best ours decompress "$codec" "$all" "ours.$ext" /dev/null)
    ours decompress "$codec" "$all" "ours.$ext" back
    cmp -s back "$input" || echo "  $codec: our round trip differs!"
    tm=$(in=ours.$ext out=/dev/null best sh -c "$mtd > /dev/null")
    ts=$(in=ours.$ext out=/dev/null best sh -c "$std > /dev/null")
    printf '%-6s %-5s %7s %7s %7s %7s | %-14s %7s %-14s %7s | %5s %6s |\n' "$codec" unpack "$t1" "$t2" "$t4" "$ta" \
        "${mtd%% *}" "$tm" "${std%% *}" "$ts" "$(ratio "$t1" "$ts")" "$(ratio "$ta" "$(fastest "$tm" "$ts")")"
    rm -f "ours.$ext" "mt.$ext" "st.$ext" back
}

export in out
row gzip gz 'pigz -6 -c "$in" > "$out"' 'gzip -6 -c "$in" > "$out"' 'pigz -dc "$in"' 'gzip -dc "$in"'
row zstd zst 'zstd -q -3 -T0 -c "$in" > "$out"' 'zstd -q -3 -T1 -c "$in" > "$out"' \
    'zstd -q -dc "$in"' 'zstd -q -dc "$in"'
row xz xz 'xz -6 -T0 -c "$in" > "$out"' 'xz -6 -T1 -c "$in" > "$out"' 'xz -dc -T0 "$in"' 'xz -dc -T1 "$in"'
bzmt='bzip2 -9 -c "$in" > "$out"'
bzmtd='bzip2 -dc "$in"'
if has lbzip2; then
    bzmt='lbzip2 -9 -c "$in" > "$out"'
    bzmtd='lbzip2 -dc "$in"'
elif has pbzip2; then
    bzmt='pbzip2 -9 -c "$in" > "$out"'
    bzmtd='pbzip2 -dc "$in"'
fi
row bzip2 bz2 "$bzmt" 'bzip2 -9 -c "$in" > "$out"' "$bzmtd" 'bzip2 -dc "$in"'
# lz4 has one thread only (lz4 1.9 has no -T); its "mt peer" is the same tool
row lz4 lz4 'lz4 -q -1 -c "$in" > "$out"' 'lz4 -q -1 -c "$in" > "$out"' 'lz4 -q -dc "$in"' 'lz4 -q -dc "$in"'
