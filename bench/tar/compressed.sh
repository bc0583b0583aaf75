#!/usr/bin/env bash
# Compressed tar speed against the peer tools, in one run:
#  - create .tar.gz, .tar.zst and .tar.xz (and .tar.bz2 when asked for) with
#    LumTar at 1, 2, 4 and all threads, next to "tar -I pigz",
#    "tar -I 'zstd -T0'", "tar -I 'xz -T0'" (lbzip2 or pbzip2 when
#    installed), and GNU tar and bsdtar with their single-threaded codecs;
#  - extract a plain .tar, a .tar.gz and a .tar.zst written by GNU tar, and
#    a .tar.gz (and .tar.bz2) written by us, with LumTar at 1 and all
#    threads, GNU tar and bsdtar.
# Each time is the best of $RUNS runs; ratio = ours / the fastest peer of
# the row's kind (multi-threaded peers for the "all threads" column); "+sync"
# is the multi-threaded peer followed by a sync of the archive it wrote,
# which is what our close() does before it replaces the target.
# Usage: bench/tar/compressed.sh [MiB of source, default 64]
#        CODECS="gz zst" bench/tar/compressed.sh ...   (only these codecs;
#        the default is "gz zst xz", bz2 is the fourth)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
RUNS=${RUNS:-2}
. bench/common.sh
driver_dir=$(bench_driver tar)
ours=$driver_dir/bench_tar
work=$(mktemp -d "${TMPDIR:-/tmp}/tar-compressed-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

make_mixed_tree "${1:-64}"

printf '\n%-8s %7s %7s %7s %7s | %-14s %7s %7s %7s | %6s %6s | %6s %6s\n' create ours/1 ours/2 ours/4 ours/all \
    "mt peer" time "GNU tar" bsdtar "1/st" "all/mt" "+sync" "ratio"
export PREP="rm -f new.*"
for codec in ${CODECS:-gz zst xz}; do
    case $codec in
    gz) mt="pigz"; st_gnu="-z"; st_bsd="-z" ;;
    zst) mt="zstd -T0"; st_gnu="--zstd"; st_bsd="--zstd" ;;
    xz) mt="xz -T0"; st_gnu="-J"; st_bsd="-J" ;;
    bz2)
        mt=bzip2
        for tool in pbzip2 lbzip2; do command -v $tool >/dev/null && mt=$tool; done
        st_gnu="-j"; st_bsd="-j" ;;
    esac
    t1=$(best "$ours" create new.tar.$codec tree 1)
    t2=$(best "$ours" create new.tar.$codec tree 2)
    t4=$(best "$ours" create new.tar.$codec tree 4)
    tall=$(best "$ours" create new.tar.$codec tree 0)
    tmt=$(best tar -I "$mt" -cf new.tar.$codec tree)
    tgnu=$(best tar $st_gnu -cf new.tar.$codec tree)
    tbsd=$(best bsdtar $st_bsd -cf new.tar.$codec tree)
    # Ours syncs the archive to disk before it replaces the target; the
    # peers do not. The same peer with the sync added, for a like-for-like
    # figure:
    tsync=$(best sh -c "tar -I '$mt' -cf new.tar.$codec tree && sync new.tar.$codec")
    st=$(fastest "$tgnu" "$tbsd")
    printf '%-8s %7.2f %7.2f %7.2f %7.2f | %-14s %7.2f %7.2f %7.2f | %6s %6s | %6.2f %6s\n' "tar.$codec" \
        "$t1" "$t2" "$t4" "$tall" "$mt" "$tmt" "$tgnu" "$tbsd" "$(ratio "$t1" "$st")" \
        "$(ratio "$tall" "$(fastest "$tmt" "$st")")" "$tsync" "$(ratio "$tall" "$tsync")"
    "$ours" create sizes.tar.$codec tree 0
    tar -I "$mt" -cf peer.tar.$codec tree
    echo "         size: ours $(stat -c %s sizes.tar.$codec), $mt $(stat -c %s peer.tar.$codec)"
    rm -f sizes.tar.$codec peer.tar.$codec
done

tar -cf packed.tar tree
tar -czf packed.tar.gz tree
tar --zstd -cf packed.tar.zst tree
# Ours write gzip and bzip2 in independent members and streams, which
# decode in parallel; the tools' single ones do not.
"$ours" create ours.tar.gz tree 0
archives="packed.tar packed.tar.gz packed.tar.zst ours.tar.gz"
case " ${CODECS:-} " in *" bz2 "*) "$ours" create ours.tar.bz2 tree 0; archives="$archives ours.tar.bz2" ;; esac
export PREP="rm -rf out; mkdir out"
printf '\n%-16s %7s %7s %7s %7s %6s\n' extract ours/1 ours/all "GNU tar" bsdtar ratio
for archive in $archives; do
    t1=$(best "$ours" extract $archive out 1)
    tall=$(best "$ours" extract $archive out 0)
    tgnu=$(best tar -xf $archive -C out)
    tbsd=$(best bsdtar -xf $archive -C out)
    printf '%-16s %7.2f %7.2f %7.2f %7.2f %6s\n' "${archive#packed.}" "$t1" "$tall" "$tgnu" "$tbsd" \
        "$(ratio "$(fastest "$t1" "$tall")" "$(fastest "$tgnu" "$tbsd")")"
done
