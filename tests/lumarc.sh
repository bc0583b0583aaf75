#!/usr/bin/env bash
# Runs the lumarc client on a small tree: what it creates extracts to the
# same bytes, modes and modification times; it lists in archive order;
# archives of the peer tools open whatever their name; no progress output
# off a terminal; wrong usage gives status 2.
#   lumarc.sh path/to/lumarc
set -euo pipefail
lumarc=$(realpath "$1")
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
umask 022
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# name, mode and modification time of every entry below $1, by lstat
meta() { (cd "$1" 2> /dev/null && find . -mindepth 1 -printf '%p %M %TY-%Tm-%Td %TT\n' | LC_ALL=C sort); }

mkdir -p tree/private tree/docs
printf 'hello\n' > tree/hello.txt
printf 'secret\n' > tree/private/key
printf 'read only\n' > tree/docs/ro.txt
printf '#!/bin/sh\n' > tree/docs/run.sh
head -c 300000 /dev/urandom > tree/random.bin
ln -s hello.txt tree/link
chmod 0600 tree/private/key
chmod 0400 tree/docs/ro.txt
chmod 0770 tree/docs/run.sh
chmod 0700 tree/private
touch -d '2001-02-03 04:05:07' tree/hello.txt tree/private/key tree/docs/ro.txt tree/docs/run.sh tree/random.bin
touch -h -d '2002-03-04 05:06:07' tree/link
touch -d '2003-04-05 06:07:09' tree/private tree/docs tree
meta tree > want.meta

for archive in t.tar t.tar.gz t.tar.bz2 t.tar.xz t.tar.zst t.zip t.7z; do
    "$lumarc" create "$archive" tree 2> create.err || fail "$archive: create: $(cat create.err)"
    [ -s create.err ] && fail "$archive: create wrote to stderr off a terminal: $(cat create.err)"
    mkdir "x-$archive"
    "$lumarc" -j 2 extract "$archive" "x-$archive" 2> extract.err || fail "$archive: extract: $(cat extract.err)"
    [ -s extract.err ] && fail "$archive: extract wrote to stderr off a terminal: $(cat extract.err)"
    diff -r tree "x-$archive/tree" > /dev/null || fail "$archive: extracted bytes differ"
    meta "x-$archive/tree" > got.meta
    diff want.meta got.meta > /dev/null || fail "$archive: modes or times differ: $(diff want.meta got.meta)"
done

# Archive order: as the peers list the same files.
ln tree/hello.txt tree/docs/hard
tar cf order.tar -C tree hello.txt random.bin docs link private
rm tree/docs/hard
tar tf order.tar > want.order
# lumarc shows the links' targets after "->": take the name before them.
"$lumarc" list order.tar | sed -e 's/ -> .*//' -e 's/ link to .*//' | awk '{ print $NF }' > got.order
"$lumarc" list order.tar | grep -q '^h.* docs/hard link to hello.txt$' || fail "a hard link is not listed as one"
"$lumarc" list order.tar | grep -q '^l.* link -> hello.txt$' || fail "a symbolic link is not listed as one"
diff want.order got.order > /dev/null || fail "list order differs from tar -t: $(diff want.order got.order)"
(cd tree && zip -qr ../order.zip random.bin hello.txt docs private)
unzip -Z1 order.zip > want.order
"$lumarc" list order.zip | awk '{ print $NF }' > got.order
diff want.order got.order > /dev/null || fail "list order differs from unzip -Z1: $(diff want.order got.order)"

# The content decides, not a misleading name.
tar czf peer.tar.gz -C tree hello.txt
mv peer.tar.gz peer.zip
[ "$("$lumarc" cat peer.zip hello.txt)" = hello ] || fail "a tar.gz named .zip does not open"
7zz a -bd -bso0 peer.7z ./tree/hello.txt > /dev/null 2>&1 && mv peer.7z peer.data \
    && { [ "$("$lumarc" cat peer.data hello.txt)" = hello ] || fail "a 7z named .data does not open"; }

# Owners by name, as root only.
if [ "$(id -u)" = 0 ] && getent passwd nobody > /dev/null; then
    tar cf owned.tar --owner=nobody --group="$(id -gn nobody)" -C tree hello.txt
    mkdir x-owned
    "$lumarc" extract owned.tar x-owned
    [ "$(stat -c %U x-owned/hello.txt)" = nobody ] || fail "owner not restored as root"
fi

# A backup of a tree with a second name, a FIFO and a cache to leave out.
mkdir -p backup/cache backup/sub
printf 'data\n' > backup/file
ln backup/file backup/sub/second
mkfifo backup/fifo
printf 'junk\n' > backup/cache/junk
printf 'object\n' > backup/sub/x.o
"$lumarc" create --exclude cache --exclude '*.o' --one-file-system backup.tar backup \
    || fail "create with --exclude and --one-file-system fails"
tar tf backup.tar | LC_ALL=C sort > got.names
printf '%s\n' backup/ backup/fifo backup/file backup/sub/ backup/sub/second > want.names
diff want.names got.names > /dev/null || fail "--exclude leaves out other files: $(diff want.names got.names)"
"$lumarc" list backup.tar | grep -q '^h.* backup/sub/second link to backup/file$' || fail "a second name is not a link"
"$lumarc" list backup.tar | grep -q '^prw.* backup/fifo$' || fail "a FIFO is not listed with p"
mkdir x-plain x-special
"$lumarc" extract backup.tar x-plain 2> /dev/null || fail "extract of a FIFO without --special-files fails"
[ -e x-plain/backup/fifo ] && fail "a FIFO was extracted without --special-files"
[ "$(stat -c %i x-plain/backup/file)" = "$(stat -c %i x-plain/backup/sub/second)" ] || fail "the link is a copy"
"$lumarc" extract --special-files backup.tar x-special || fail "extract --special-files fails"
[ -p x-special/backup/fifo ] || fail "--special-files does not make a FIFO"

# Extended attributes: stored always, restored with --xattrs, where the
# file system keeps them.
if python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.comment", b"kept")' tree/hello.txt 2> /dev/null; then
    "$lumarc" create xattrs.tar tree 2> /dev/null || fail "create with attributes"
    mkdir x-xattrs x-noxattrs
    "$lumarc" extract --xattrs xattrs.tar x-xattrs || fail "extract --xattrs"
    "$lumarc" extract xattrs.tar x-noxattrs || fail "extract without --xattrs"
    getattr() { python3 -c 'import os, sys; print(os.getxattr(sys.argv[1], "user.comment").decode())' "$1" 2> /dev/null; }
    [ "$(getattr x-xattrs/tree/hello.txt)" = kept ] || fail "--xattrs does not restore an attribute"
    [ -z "$(getattr x-noxattrs/tree/hello.txt)" ] || fail "an attribute is restored without --xattrs"
fi

# Encrypted archives: created with --password, they pass 7-Zip's test and
# extract with the password; without it, off a terminal, they do not.
for archive in secret.zip secret.7z; do
    "$lumarc" --password 'pass word' create "$archive" tree 2> create.err || fail "$archive: encrypted create: $(cat create.err)"
    if command -v 7zz > /dev/null; then
        7zz t '-ppass word' "$archive" > /dev/null || fail "$archive: 7zz t fails with the password"
        if 7zz t -pwrong "$archive" > /dev/null 2>&1; then fail "$archive: 7zz t passes a wrong password"; fi
    fi
    "$lumarc" -p 'pass word' extract "$archive" "x-$archive" 2> extract.err \
        || fail "$archive: extract with the password: $(cat extract.err)"
    diff -r tree "x-$archive/tree" > /dev/null || fail "$archive: extracted encrypted bytes differ"
    status=0
    "$lumarc" cat "$archive" tree/hello.txt < /dev/null > out.txt 2> cat.err || status=$?
    [ "$status" = 1 ] || fail "$archive: reading without the password gives $status, not 1"
    grep -q 'password' cat.err || fail "$archive: no word of the password: $(cat cat.err)"
    grep -q 'pass word' cat.err && fail "$archive: the password shows in a message"
done

# Failures and usage.
if "$lumarc" list missing.tar 2> /dev/null; then fail "a missing archive lists"; fi
printf 'not an archive\n' > notes
status=0; "$lumarc" list notes 2> notes.err || status=$?
[ "$status" = 1 ] || fail "an unknown format gives $status, not 1"
grep -q 'not an archive of a known format' notes.err || fail "no reason for an unknown format: $(cat notes.err)"
status=0; "$lumarc" frobnicate t.tar 2> /dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown command gives $status, not 2"
status=0; "$lumarc" -j many list t.tar 2> /dev/null || status=$?
[ "$status" = 2 ] || fail "a bad thread count gives $status, not 2"
help=$("$lumarc" --help)
for word in list extract cat create --threads --exclude --one-file-system --special-files --xattrs Ctrl-C canceled \
    130 terminal permission "archive order"; do
    grep -q -e "$word" <<< "$help" || fail "--help does not mention $word"
done

# Creating over an existing file that fails leaves the file as it was.
printf 'keep me\n' > kept.zip
if "$lumarc" create kept.zip tree does-not-exist 2> /dev/null; then fail "create with a missing input succeeds"; fi
[ "$(cat kept.zip)" = 'keep me' ] || fail "a failed create replaced the file"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "lumarc: all checks passed"
