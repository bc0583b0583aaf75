#!/usr/bin/env bash
# Entry tree and extraction speed:
#  - open a tar of 10 000 entries each nested one level deeper than the one
#    before (path lookup must grow linearly with depth: well under a second);
#  - extract a mixed tree of about 200 MiB in 3000 files from a plain tar,
#    a zip and a 7z of it, with and without RestoreTimes|RestorePermissions,
#    at 1, 2, 4 and all threads, next to the peers that extract the format
#    (GNU tar, bsdtar, unzip, 7zz x; they restore times and modes too).
# Each time is the best of $RUNS runs.
# Usage: bench/extract/run.sh [deep entries]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. bench/common.sh
driver_dir=$(bench_driver extract)
bench=$driver_dir/bench_extract
RUNS=${RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/lumextract-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "cores: $(nproc)"
"$bench" deep "${1:-10000}" deep.tar

make_mixed_tree
tar -cf plain.tar tree
command -v zip >/dev/null && zip -qr1 mixed.zip tree
command -v 7zz >/dev/null && 7zz a -bd -mx1 mixed.7z tree >/dev/null

# peer NAME ARCHIVE: the peer's own extraction of the matching format (they
# all restore times and permissions by default).
peer_commands() {
    case "$1" in
    *.tar) echo "GNU-tar:tar,-xf,$1,-C,out bsdtar:bsdtar,-xf,$1,-C,out" ;;
    *.zip) echo "unzip:unzip,-qo,$1,-d,out 7zz:7zz,x,-y,-bd,-oout,$1 7zz-mmt1:7zz,x,-mmt1,-y,-bd,-oout,$1" ;;
    *.7z) echo "7zz:7zz,x,-y,-bd,-oout,$1 7zz-mmt1:7zz,x,-mmt1,-y,-bd,-oout,$1" ;;
    esac
}

# timed CMD...: wall seconds of one run, after emptying out.
timed() {
    rm -rf out && mkdir out
    local start=$EPOCHREALTIME
    "$@" > /dev/null 2>&1
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}

# best_pair ARCHIVE THREADS: the best times without and with the restore
# options, the runs taken in turns so that the load of the machine weighs on
# both alike.
best_pair() {
    local plain="" restore="" t
    for _ in $(seq "$RUNS"); do
        t=$(timed "$bench" extract "$1" out "$2" none)
        plain=$(awk -v t="$t" -v b="$plain" 'BEGIN { print (b == "" || t < b) ? t : b }')
        t=$(timed "$bench" extract "$1" out "$2" restore)
        restore=$(awk -v t="$t" -v b="$restore" 'BEGIN { print (b == "" || t < b) ? t : b }')
    done
    echo "$plain $restore"
}

export PREP="rm -rf out && mkdir out"
printf '%-10s %7s %9s %9s %7s   %s\n' archive threads plain restore cost "restore / peer"
for archive in plain.tar mixed.zip mixed.7z; do
    [ -f "$archive" ] || continue
    peers=""
    for peer in $(peer_commands "$archive"); do
        name=${peer%%:*}
        cmd=${peer#*:}
        # shellcheck disable=SC2086
        peers="$peers $name=$(best ${cmd//,/ })"
    done
    for threads in 1 2 4 0; do
        read -r plain restore < <(best_pair "$archive" "$threads")
        ratios=""
        for p in $peers; do
            ratios="$ratios $(awk -v n="${p%%=*}" -v t="${p#*=}" -v r="$restore" 'BEGIN { printf "%s %.3fs %.2f", n, t, r / t }')"
        done
        awk -v a="$archive" -v t="$threads" -v p="$plain" -v r="$restore" -v x="$ratios" 'BEGIN {
            printf "%-10s %7s %9.3f %9.3f %6.1f%%  %s\n", a, (t == 0 ? "all" : t), p, r, (r / p - 1) * 100, x }'
    done
done
