#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a plain
# build, once under AddressSanitizer and UndefinedBehaviorSanitizer; then
# each fuzz target for 10 s from its seeds (scripts/fuzz.sh).
# Needs no display and no session bus: tests start their own (private bus,
# Xvfb, stand-ins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/deps.sh

unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY || true

echo "== build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
ctest --test-dir build --output-on-failure -j 2

echo "== build (sanitizers)"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCH=OFF
echo "== tests (sanitizers)"
# The leak check runs with the fast unwinder; the tests add full unwinding
# for the programs they start on a real display (tests/support/LeakStacks.h),
# whose leaks come through libraries without frame pointers. The
# suppressions name only what system libraries keep (tests/lsan.supp).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j 2

echo "== fuzz targets"
scripts/fuzz.sh 10
