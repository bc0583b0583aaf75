#!/usr/bin/env bash
# 7z speed and memory against single-threaded 7-Zip, in one run:
#  - write a 7z of a ~100 MiB mixed tree with "lumarc create" and with
#    "7zz a -mx6 -mmt1 -m0=LZMA2";
#  - read both archives back in full with "lumarc extract" and "7zz x -mmt1".
# Times and peak memory come from /usr/bin/time -v; ratio = lumarc / 7zz.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_init lum7z

# ~100 MiB in 1200 files over 20 directories: a third random bytes, a third
# base64 text, a third word-like text (so the coder has work of each kind).
python3 - <<'PY'
import os, random, base64
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(5000)]
total = 0
for i in range(1200):
    d = f"tree/dir{i % 20:02d}"
    os.makedirs(d, exist_ok=True)
    size = random.randint(1, 170000)
    kind = i % 3
    if kind == 0:
        data = os.urandom(size)
    elif kind == 1:
        data = base64.b64encode(os.urandom(size))[:size]
    else:
        out = bytearray()
        while len(out) < size:
            out += random.choice(words) + (b"\n" if random.random() < 0.1 else b" ")
        data = bytes(out[:size])
    with open(f"{d}/file{i:04d}.dat", "wb") as f:
        f.write(data)
    total += size
print(f"source: 1200 files, {total / 2**20:.1f} MiB")
PY

# Runs a command under /usr/bin/time -v; prints "seconds peak-KiB".
measure() {
    /usr/bin/time -v -o time.txt "$@" > /dev/null 2>&1
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
                /Maximum resident set size/ { m = $2 }
                END { printf "%.2f %d\n", s, m }' time.txt
}

measure "$lumarc" create ours.7z tree > w1.txt
measure 7zz a -mx6 -mmt1 -m0=LZMA2 theirs.7z tree > w2.txt
read -r w_ours m_w_ours < w1.txt
read -r w_7z m_w_7z < w2.txt
extract() { # archive tool -> "seconds peak-KiB", checking the result
    rm -rf x; mkdir x
    if [ "$2" = lumarc ]; then measure "$lumarc" extract "$1" x; else measure 7zz x -mmt1 -ox "$1"; fi
    diff -r tree x/tree > /dev/null || { echo "extracted tree of $1 by $2 differs" >&2; exit 1; }
    rm -rf x
}
# One after the other: each run checks its tree before the next one starts.
extract theirs.7z lumarc > r1.txt
extract theirs.7z 7zz > r2.txt
extract ours.7z lumarc > r3.txt
extract ours.7z 7zz > r4.txt
read -r r_ours m_r_ours < r1.txt
read -r r_7z m_r_7z < r2.txt
read -r o_ours m_o_ours < r3.txt
read -r o_7z m_o_7z < r4.txt
decoded=$(du -sk --apparent-size tree | cut -f1)

printf '%-26s %10s %10s %7s %12s %12s\n' task "lumarc s" "7zz s" ratio "lumarc MiB" "7zz MiB"
row() {
    awk -v w="$1" -v o="$2" -v t="$3" -v mo="$4" -v mt="$5" 'BEGIN {
        printf "%-26s %10.2f %10.2f %6.2fx %12.1f %12.1f\n", w, o, t, o / t, mo / 1024, mt / 1024 }'
}
row "write (create / a -mx6)" "$w_ours" "$w_7z" "$m_w_ours" "$m_w_7z"
row "read 7zz's archive" "$r_ours" "$r_7z" "$m_r_ours" "$m_r_7z"
row "read lumarc's archive" "$o_ours" "$o_7z" "$m_o_ours" "$m_o_7z"
printf 'archive sizes: lumarc %d KiB, 7zz %d KiB; decoded tree %d KiB\n' \
    "$(( $(stat -c %s ours.7z) / 1024 ))" "$(( $(stat -c %s theirs.7z) / 1024 ))" "$decoded"
