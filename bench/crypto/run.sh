#!/usr/bin/env bash
# Encrypted zip speed against 7-Zip: the mixed tree (~200 MiB in 3000 files)
# zipped by "7zz a -tzip -mem=AES256" (deflated, then WinZip AES-256), then
# decrypted and extracted with lumarc at all threads and with "7zz x" (its
# own threads). Each time is the best of $RUNS runs in seconds; the goal is
# a ratio ours / 7-Zip of at most 0.95.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${RUNS:-3}
. bench/common.sh
bench_init lumcrypto
echo "cores: $(nproc)"

make_mixed_tree
password='bench pass'
7zz a -tzip -mem=AES256 "-p$password" aes.zip tree > /dev/null
echo "archive: $(stat -c %s aes.zip | awk '{ printf "%.1f MiB", $1 / 2^20 }'), AES-256 over deflate"

export PREP="rm -rf out; mkdir out"
peer=$(best 7zz x -y "-p$password" -oout aes.zip)
ours=$(best "$lumarc" --password "$password" extract aes.zip out)
unset PREP
diff -r tree out/tree > /dev/null || { echo "extracted bytes differ" >&2; exit 1; }

echo
echo "== decrypt and extract (seconds)"
printf '%-26s %8s\n' "7zz x" "$peer" "lumarc extract" "$ours"
echo
awk -v a="$ours" -v b="$peer" 'BEGIN { r = a / b; printf "ratio ours / 7zz: %.2f (goal <= 0.95) %s\n", r, r <= 0.95 ? "met" : "NOT met" }'
