#!/usr/bin/env bash
# Checks the tree (scripts/check_tree.sh), then builds and runs the whole
# test suite three times (plain, under ASan and UBSan, under ThreadSanitizer)
# and runs every fuzz target on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lum_ensure_packages

jobs=${LUM_JOBS:-$(nproc)}
export LUM_JOBS=$jobs
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:suppressions=$PWD/tests/asan.supp"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "== tree checks"
bash scripts/check_tree.sh

echo "== plain build and tests"
# shellcheck disable=SC2046
cmake -S . -B build $(lum_generator build) -DLUM_WERROR=ON -DLUM_BUILD_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DLUM_WERROR=ON -DLUM_BUILD_TESTS=ON -DLUM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== thread sanitizer build and tests"
cmake -S . -B build-tsan -G Ninja -DLUM_WERROR=ON -DLUM_BUILD_TESTS=ON -DLUM_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "== fuzz targets"
bash scripts/fuzz.sh 30
