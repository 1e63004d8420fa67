#!/usr/bin/env bash
# Builds the main folder's test binary with ThreadSanitizer in build/tsan and runs
# the concurrency suite (readers, rescans and file changes on one library at once).
# Any data race reported fails the run. The last line says TSAN OK or TSAN FAILED.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$SECONDS

scripts/setup.sh
build=build/tsan
# g++ warns (and -Werror fails) where Asio's headers use atomic_thread_fence, which
# ThreadSanitizer does not model; nothing in the concurrency suite goes through Asio.
# -O1 is what ThreadSanitizer recommends and keeps the build short on two cores.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLYRAVALE_TSAN=ON -DLYRAVALE_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-Wno-tsan -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
# Only the one test binary (and the libraries it links) is needed.
ninja -C "$build" -j "$(nproc)" main_test
built=$SECONDS

mkdir -p "$build/test-tmp"
export LYRAVALE_TEST_TMP="$root/$build/test-tmp"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66"
status=0
"$build/main_test" --gtest_filter='Concurrency*' || status=$?
if ((status != 0)); then
  echo "TSAN FAILED: main_test --gtest_filter='Concurrency*' exited with $status (build $((built - start))s, total $((SECONDS - start))s)"
  exit 1
fi
echo "TSAN OK: concurrency suite passed without data races (build $((built - start))s, total $((SECONDS - start))s)"
