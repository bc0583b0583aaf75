#!/usr/bin/env bash
# Checks of the tree itself, run by test.sh before the suite:
#  - nothing in src/core includes a format's header (the core sits below
#    the formats);
#  - the README's apt-get line installs what deps.sh says the library needs;
#  - the dialect: clang-format with the repo's .clang-format, and clang-tidy's
#    readability-braces-around-statements on src, tests, examples, bench
#    and fuzz (the plain build's compile database, configured here);
#  - the library as a user builds and installs it (the README's commands,
#    CMake's default generator, a fresh build folder) exports only the
#    installed classes: no d-pointer internals, no codec or stream helpers.
# Every check runs; the last line says which failed.
#
# Usage: scripts/check_tree.sh [--quick]   (--quick: all but the user build)
# LUM_JOBS sets the parallel jobs (default: one per core).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${LUM_JOBS:-$(nproc)}
quick=0
[ "${1:-}" = "--quick" ] && quick=1

failed=()
fail() {
    failed+=("$1")
    echo "FAILED: $1"
}

echo "-- core includes no format header"
# Every header of a format folder, and the forwarding headers naming them.
format_headers=$(find src/tar src/zip src/7z src/ar src/rcc src/formats -maxdepth 1 -type f \
    \( -name '*.h' -o -name 'Lum*' \) -printf '%f\n' 2>/dev/null | sort -u | sed 's/\./\\./g' | paste -sd '|')
if hits=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($format_headers)[>\"]" -r src/core); then
    echo "$hits"
    fail "src/core includes a format header (move the code above the formats, e.g. to src/formats)"
fi

echo "-- README installs the build's packages"
. scripts/deps.sh
readme_line=$(grep -m1 -E '^    .*apt-get install -y ' README.md || true)
missing=()
for pkg in $LUM_BUILD_PACKAGES; do
    if [[ " $readme_line " != *" $pkg "* ]]; then
        missing+=("$pkg")
    fi
done
if [ ${#missing[@]} -ne 0 ]; then
    echo "README's apt-get line: ${readme_line:-(none)}"
    echo "lacks: ${missing[*]}"
    fail "README's apt-get line lacks packages of LUM_BUILD_PACKAGES (scripts/deps.sh)"
fi

# The C++ sources of the tree; fuzz/corpus holds inputs only.
mapfile -t sources < <(find src tests examples bench fuzz -path fuzz/corpus -prune -o -type f \
    \( -name '*.cpp' -o -name '*.h' \) -print | sort)

echo "-- clang-format (${#sources[@]} files)"
if ! out=$(clang-format --dry-run -Werror "${sources[@]}" 2>&1); then
    echo "$out" | head -n 60
    echo "(clang-format -i FILE puts a file right)"
    fail "clang-format"
fi

echo "-- clang-tidy readability-braces-around-statements"
tidy_dir=$root/build/check-tidy
mkdir -p "$tidy_dir"
# shellcheck disable=SC2046
if ! cmake -S . -B build $(lum_generator build) -DLUM_WERROR=ON -DLUM_BUILD_TESTS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$tidy_dir/configure.log" 2>&1; then
    tail -n 30 "$tidy_dir/configure.log"
    fail "configuring build/ for clang-tidy"
else
    # The tests include the moc output of their own file.
    mapfile -t autogen < <(cmake --build build --target help | grep -oE '[A-Za-z0-9_]+_autogen\b' | sort -u)
    if ! cmake --build build -j "$jobs" --target "${autogen[@]}" >"$tidy_dir/autogen.log" 2>&1; then
        tail -n 30 "$tidy_dir/autogen.log"
        fail "running moc for clang-tidy"
    fi
    # bench/ (stand-alone projects) and fuzz/ (a clang-only build) are not in
    # build/: they get the flags of a test, which sees every header.
    python3 - "$root" "${sources[@]}" >"$tidy_dir/compile_commands.json" <<'PY'
import json, os, shlex, sys
root, files = sys.argv[1], sys.argv[2:]
inside = tuple(os.path.join(root, d) + "/" for d in ("src", "tests", "examples"))
entries = [e for e in json.load(open(os.path.join(root, "build", "compile_commands.json")))
           if e["file"].startswith(inside)]
model = next(e for e in entries if "/tests/tst_" in e["file"])
args = shlex.split(model["command"])
flags = []
for i, a in enumerate(args[1:], 1):
    if a.startswith(("-D", "-I", "-isystem", "-std", "-f")) or args[i - 1] == "-isystem":
        flags.append(a)
for f in files:
    if f.startswith(("bench/", "fuzz/")) and f.endswith(".cpp"):
        path = os.path.join(root, f)
        entries.append({"directory": model["directory"], "file": path,
                        "command": shlex.join([args[0], *flags, "-c", path])})
json.dump(entries, sys.stdout, indent=1)
PY
    if ! run-clang-tidy -quiet -j "$jobs" -p "$tidy_dir" -extra-arg=-w \
        -config="{Checks: '-*,readability-braces-around-statements', WarningsAsErrors: '*'}" \
        -header-filter="^$root/(src|tests|examples|bench|fuzz)/" >"$tidy_dir/tidy.log" 2>&1; then
        # Each finding once, with its source line and caret.
        sed 's/\x1b\[[0-9;]*m//g' "$tidy_dir/tidy.log" \
            | awk '/^\/.*: (warning|error): /{keep = !seen[$0]++} /^clang-tidy|warnings? generated|^Suppressed|^Use -header-filter/{keep = 0} keep' \
            | head -n 90
        fail "clang-tidy (full log: $tidy_dir/tidy.log)"
    fi
fi

if [ $quick -eq 0 ]; then
    echo "-- the library as a user installs it exports only the installed classes"
    user=$root/build-user
    # A fresh folder, as a first checkout has it; the README's three commands.
    rm -rf "$user"
    mkdir -p "$user"
    if ! (export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
          cmake -S . -B "$user" && cmake --build "$user" && cmake --install "$user" --prefix "$user/prefix") \
        >"$user/steps.log" 2>&1; then
        tail -n 40 "$user/steps.log"
        fail "building and installing as a user (log: $user/steps.log)"
    else
        library=$(find "$user/prefix" -name 'libLumArchive6.so.*.*' -type f | head -n 1)
        # Symbols of the installed classes and functions only; libstdc++ keeps
        # its template instances visible, those are not ours.
        if ! python3 - "$library" "$user/prefix/include/LumArchive6" <<'PY'; then
import glob, re, subprocess, sys
library, include = sys.argv[1], sys.argv[2]
names = set()
for header in glob.glob(include + "/*.h"):
    text = open(header).read()
    names.update(re.findall(r"^\s*(?:class|struct)\s+LUMARCHIVE_EXPORT\s+(\w+)", text, re.M))
    names.update(re.findall(r"^\s*LUMARCHIVE_EXPORT\s[^;{]*?\b(\w+)\s*\(", text, re.M))
prefixes = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ", "construction vtable for ",
            "guard variable for ", "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")

def top_level(text, stop):
    # Splits at the characters in stop outside <...> and (...).
    depth, parts, start = 0, [], 0
    for i, c in enumerate(text):
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        elif depth == 0 and c in stop:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts

out = subprocess.run(["nm", "-D", "--defined-only", "--demangle", library],
                     capture_output=True, text=True, check=True).stdout
bad = []
for line in out.splitlines():
    symbol = line.split(" ", 2)[2]
    name = symbol
    while name.startswith(prefixes):
        name = next(name[len(p):] for p in prefixes if name.startswith(p))
    name = name.split("(", 1)[0] if not name.startswith("operator") else name
    name = top_level(name, " ")[-1]  # a template's return type goes
    scopes = [re.sub(r"<.*", "", s) for s in top_level(name, ":") if s]
    owner = scopes[0] if scopes else ""
    if owner in ("std", "__gnu_cxx"):
        continue
    if owner in names and not any(s.endswith("Private") for s in scopes):
        continue
    bad.append(symbol)
print(f"{len(out.splitlines())} exported symbols, {len(bad)} not of the installed classes")
if bad:
    owners = {}
    for symbol in bad:
        key = re.split(r"[:(<]", top_level(symbol.split("(", 1)[0], " ")[-1])[0]
        owners[key] = owners.get(key, 0) + 1
    print("  " + ", ".join(f"{k} ({v})" for k, v in sorted(owners.items())))
    for symbol in bad[:40]:
        print("  " + symbol)
    sys.exit(1)
PY
            fail "exports beyond the installed classes (mark internals LUM_AUTOTEST_EXPORT, never LUMARCHIVE_EXPORT)"
        fi
    fi
fi

if [ ${#failed[@]} -ne 0 ]; then
    echo "== check_tree: ${#failed[@]} check(s) FAILED:"
    printf '   %s\n' "${failed[@]}"
    exit 1
fi
echo "== check_tree: all checks passed"
