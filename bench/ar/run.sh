#!/usr/bin/env bash
# Opening and listing an ar archive must grow linearly with its member
# count: times "lumarc list" on 10 000 and 100 000 members.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_init lumar

make_ar() {
    python3 - "$1" "$2" <<'PY'
import sys
count, path = int(sys.argv[1]), sys.argv[2]
with open(path, "wb") as out:
    out.write(b"!<arch>\n")
    for i in range(count):
        name = f"m{i}.o/".encode()
        data = b"x" * (i % 7 + 1)
        header = name.ljust(16) + b"0".ljust(12) + b"0".ljust(6) + b"0".ljust(6) \
            + b"100644".ljust(8) + str(len(data)).encode().ljust(10) + b"`\n"
        out.write(header + data + (b"\n" if len(data) % 2 else b""))
PY
}

seconds() {
    local start end
    start=$EPOCHREALTIME
    "$@" > /dev/null 2>&1
    end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

printf '%-10s %10s %14s\n' members seconds "us/member"
for n in 10000 100000; do
    make_ar "$n" "a$n.a"
    t=$(seconds "$lumarc" list "a$n.a")
    printf '%-10s %10.3f %14.2f\n' "$n" "$t" "$(awk -v t="$t" -v n="$n" 'BEGIN { print t * 1000000 / n }')"
done
