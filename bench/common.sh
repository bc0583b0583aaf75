# Sourced by the benchmark scripts: builds lumarc for speed, makes a scratch
# folder, and times commands.

# bench_init NAME: build, then work in a fresh scratch folder removed on exit.
bench_init() {
    local top
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    cmake -S "$top" -B "$top/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$top/build-bench" -j 8 --target lumarc >/dev/null
    lumarc=$top/build-bench/examples/lumarc/lumarc
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1-bench-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    cd "$work"
}

# bench_driver DIR: installs a release build of the library below
# build-bench/prefix and builds the benchmark driver in bench/DIR against
# it; prints the driver's build folder.
bench_driver() {
    local top build
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    build=$top/build-bench
    cmake -S "$top" -B "$build/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUM_BUILD_TESTS=OFF \
        -DLUM_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$build/prefix" >/dev/null
    cmake --build "$build/lib" -j 8 >/dev/null
    cmake --install "$build/lib" >/dev/null
    cmake -S "$top/bench/$1" -B "$build/$1" -G Ninja -DCMAKE_PREFIX_PATH="$build/prefix" >/dev/null
    cmake --build "$build/$1" >/dev/null
    echo "$build/$1"
}

# make_mixed_tree [MiB]: ~200 MiB in 3000 files over 30 directories below
# ./tree, or files until there are MiB of them, half random bytes, half
# text-like (so that the codec has work to do), sizes spread from a few
# bytes to ~140 KiB.
make_mixed_tree() {
    python3 - "${1:-0}" <<'PY'
import os, random, base64, sys
random.seed(7)
total, i, limit = 0, 0, int(sys.argv[1]) << 20
while (total < limit) if limit else (i < 3000):
    d = f"tree/dir{i % 30:02d}"
    os.makedirs(d, exist_ok=True)
    size = random.randint(1, 140000)
    raw = os.urandom(size)
    data = raw if i % 2 else base64.b64encode(raw)[:size]
    with open(f"{d}/file{i:04d}.dat", "wb") as f:
        f.write(data)
    total += size
    i += 1
print(f"source: {i} files, {total / 2**20:.0f} MiB; {os.cpu_count()} cores")
PY
}

# best CMD...: the best wall time of $RUNS runs in seconds; $PREP, when set,
# is evaluated before each run.
best() {
    local best_time="" t start end
    for _ in $(seq "${RUNS:-3}"); do
        [ -n "${PREP:-}" ] && eval "$PREP"
        start=$EPOCHREALTIME
        "$@" > /dev/null 2>&1
        end=$EPOCHREALTIME
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
        if [ -z "$best_time" ] || awk -v t="$t" -v b="$best_time" 'BEGIN { exit !(t < b) }'; then
            best_time=$t
        fi
    done
    echo "$best_time"
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# fastest T...: the smallest of the times given.
fastest() { printf '%s\n' "$@" | sort -g | head -1; }
# mib FILE: the file's size in MiB with one decimal.
mib() { awk -v s="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", s / 1048576 }'; }
