#!/usr/bin/env bash
# 7z speed against 7-Zip, in one run, on two trees: ~100 MiB of mixed files
# (random, base64, word-like text) and a copy of /usr/include/x86_64-linux-gnu (~17 MiB of C and C++ headers).
#  - write a 7z with ours at 1, 2, 4 and all threads (write7z, a small
#    driver built here against the library), with "7zz a -mx6" (its own
#    thread choice) and with "7zz a -mx6 -mmt1";
#  - read ours and 7-Zip's archive back in full with "lumarc extract",
#    "7zz x -mmt1" and "7zz x" (its own thread choice).
# Times are the best of $RUNS runs (default 1), peak memory from
# /usr/bin/time -v; ratio = ours / the 7-Zip row named.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
here=$(cd "$(dirname "$0")" && pwd)
RUNS=${RUNS:-1}
bench_init lum7z
lib=$(dirname "$lumarc")/../../src
# shellcheck disable=SC2046
g++ -O2 -std=c++17 -fPIC -I"$here/../../src/core" -I"$here/../../src/7z" $(pkg-config --cflags Qt6Core) \
    "$here/write7z.cpp" -o write7z -L"$lib" -lLumArchive6 $(pkg-config --libs Qt6Core) -Wl,-rpath,"$lib"

python3 - <<'PY'
import os, random, base64
random.seed(7)
words = [bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(random.randint(2, 9))) for _ in range(5000)]
total = 0
for i in range(1200):
    d = f"mixed/dir{i % 20:02d}"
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
print(f"mixed: 1200 files, {total / 2**20:.1f} MiB")
PY
mkdir headers
cp -r --no-preserve=all /usr/include/x86_64-linux-gnu/. headers/ 2>/dev/null || true
find headers -type l -delete
echo "headers: $(find headers -type f | wc -l) files, $(du -sm --apparent-size headers | cut -f1) MiB"
echo "nproc: $(nproc)"

# measure CMD...: best "seconds peak-KiB" of $RUNS runs; $PREP runs before each.
measure() {
    local best="" line
    for _ in $(seq "$RUNS"); do
        [ -n "${PREP:-}" ] && eval "$PREP"
        /usr/bin/time -v -o time.txt "$@" > /dev/null 2>&1
        line=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
                           /Maximum resident set size/ { m = $2 }
                           END { printf "%.2f %d\n", s, m }' time.txt)
        if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then best=$line; fi
    done
    echo "$best"
}
kib() { echo $(( $(stat -c %s "$1") / 1024 )); }

for tree in mixed headers; do
    echo
    echo "== $tree"
    printf '%-24s %8s %9s %10s %8s %8s\n' writer seconds "peak MiB" "size KiB" "/-mmt1" "/7zz mt"
    export PREP="rm -f out.7z"
    measure 7zz a -mx6 -mmt1 out.7z "$tree" > m.txt; s_st=$(kib out.7z)
    read -r t_st m_st < m.txt
    measure 7zz a -mx6 out.7z "$tree" > m.txt; s_mt=$(kib out.7z)
    read -r t_mt m_mt < m.txt
    method=$(7zz l -slt out.7z | awk -F' = ' '/^Method/ && !m { m = $2 } END { print m }')
    mv out.7z theirs.7z
    echo "7-Zip's method: $method"
    row() {
        awk -v w="$1" -v t="$2" -v m="$3" -v s="$4" -v a="$t_st" -v b="$t_mt" 'BEGIN {
            printf "%-24s %8.2f %9.1f %10d %7.2fx %7.2fx\n", w, t, m / 1024, s, t / a, t / b }'
    }
    row "7zz a -mx6 -mmt1" "$t_st" "$m_st" "$s_st"
    row "7zz a -mx6" "$t_mt" "$m_mt" "$s_mt"
    for threads in 1 2 4 0; do
        measure ./write7z out.7z "$tree" "$threads" > m.txt
        read -r t m < m.txt
        7zz t out.7z > /dev/null || { echo "7zz t rejects ours at $threads threads" >&2; exit 1; }
        row "ours, $([ "$threads" = 0 ] && echo all || echo "$threads") thread(s)" "$t" "$m" "$(kib out.7z)"
    done
    mv out.7z ours.7z
    unset PREP

    printf '%-24s %8s %9s %8s\n' reader seconds "peak MiB" "/best 7zz"
    extract() { # archive tool
        local PREP="rm -rf x; mkdir x"
        case $2 in
        lumarc) measure "$lumarc" extract "$1" x ;;
        7zz-mmt1) measure 7zz x -mmt1 -ox "$1" ;;
        7zz) measure 7zz x -ox "$1" ;;
        esac
        diff -r "$tree" "x/$tree" > /dev/null || { echo "extracted tree of $1 by $2 differs" >&2; exit 1; }
        rm -rf x
    }
    for a in theirs.7z ours.7z; do
        times=()
        for tool in 7zz-mmt1 7zz lumarc; do
            # Not in a pipe or substitution: a differing tree must end the run.
            extract "$a" "$tool" > m.txt
            read -r t m < m.txt
            times+=("$t")
            peer=$(printf '%s\n' "${times[0]}" "${times[1]:-${times[0]}}" | sort -g | head -1)
            awk -v w="$tool x $a" -v t="$t" -v m="$m" -v p="$peer" \
                'BEGIN { printf "%-24s %8.2f %9.1f %7.2fx\n", w, t, m / 1024, t / p }'
        done
    done
    rm -f theirs.7z ours.7z
done
