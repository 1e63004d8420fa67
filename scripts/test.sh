#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite (unit tests and end-to-end tests of the real binary).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLYRAVALE_SANITIZE=ON -DLYRAVALE_WERROR=ON >/dev/null
ninja -C "$build"
# The concurrency suite under ThreadSanitizer and a short run of every fuzz target,
# each in its own build; either failing stops the run before the main suite.
scripts/tsan.sh
scripts/fuzz.sh 15
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
