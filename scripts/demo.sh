#!/usr/bin/env bash
# The main job: builds everything, then runs the example client on a small
# demo tree: writes an archive in every format the library writes, lists
# and extracts each, and lists and extracts an ar and an rcc file made by
# the real tools.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lum_ensure_packages

# shellcheck disable=SC2046
cmake -S . -B build $(lum_generator build)
cmake --build build -j "$(nproc)"
lumarc=$PWD/build/examples/lumarc/lumarc

out=$PWD/demo-out
# lumarc restores read-only modes (rcc's directories are 0555): make the
# last run's output removable first.
[ -d "$out" ] && chmod -R u+rwx "$out"
rm -rf "$out"; mkdir -p "$out/tree/docs/notes" "$out/objs"
cd "$out"
printf 'hello from LumArchive\n' > tree/hello.txt
printf 'nested file\n' > tree/docs/notes/readme.md
head -c 100000 /dev/urandom > tree/random.bin
ln -s hello.txt tree/link-to-hello

# Archive formats written by the library; each line writes, lists, extracts.
writable=()
writable+=(demo.tar demo.tar.gz demo.tar.bz2 demo.tar.xz demo.tar.zst) # tar
writable+=(demo.zip) # zip
writable+=(demo.7z) # 7z
for archive in "${writable[@]}"; do
    echo "== $archive"
    "$lumarc" create "$archive" tree
    "$lumarc" list "$archive"
    rm -rf "x-$archive"; mkdir "x-$archive"
    "$lumarc" extract "$archive" "x-$archive"
    diff -r tree "x-$archive/tree" && echo "extracted tree matches"
done

echo "== demo.a (made by ar)"
printf 'int one(void) { return 1; }\n' > objs/one.c
printf 'int a_function_with_a_long_file_name(void) { return 2; }\n' > objs/a_long_object_file_name_for_the_table.c
(cd objs && cc -c one.c a_long_object_file_name_for_the_table.c && ar rcs ../demo.a one.o a_long_object_file_name_for_the_table.o)
"$lumarc" list demo.a
rm -rf x-ar; mkdir x-ar
"$lumarc" extract demo.a x-ar
cmp x-ar/one.o objs/one.o && echo "extracted members match"

echo "== demo.rcc (made by rcc)"
cat > tree.qrc <<'QRC'
<RCC><qresource prefix="/">
<file>tree/hello.txt</file>
<file>tree/docs/notes/readme.md</file>
</qresource></RCC>
QRC
/usr/lib/qt6/libexec/rcc -binary tree.qrc -o demo.rcc
"$lumarc" list demo.rcc
rm -rf x-rcc; mkdir x-rcc
"$lumarc" extract demo.rcc x-rcc
cmp x-rcc/tree/hello.txt tree/hello.txt && echo "extracted resources match"
echo "demo finished: output in $out"
