#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite (unit tests and end-to-end tests of the real binary);
# then cross-builds the Windows program and runs the same suite against it under Wine.
# The last line sums up both runs: "N passed, M failed".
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

# ctest's summary line: "100% tests passed, 0 tests failed out of 129".
counts() {
  sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$1" | tail -1
}

linux_log="$root/$build/ctest.log"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600
) 2>&1 | tee "$linux_log" || true

LYRAVALE_LINUX_BIN="$root/$build/pc-library" scripts/windows.sh --tests
win_build="$root/build/windows"
win_log="$win_build/ctest.log"
# Wine turns Windows names into this machine's file names by the locale's encoding;
# under the C locale of a bare CI machine non-ASCII names would not survive.
export WINEDEBUG=-all WINEPREFIX="$win_build/wineprefix" LC_ALL=C.UTF-8
# A prefix of our own, made on first use; then one wineserver for the whole run, so
# every later Wine start is quick.
[[ -d $WINEPREFIX ]] || wineboot --init >/dev/null 2>&1 || true
# Its own messages (a dump of what killed programs left behind, when it ends)
# must not follow the summary.
wineserver -p >/dev/null 2>&1 || true
# The first start in a prefix finishes setting it up; let that happen before the
# suite's many parallel starts.
timeout 300 wine "$win_build/pc-library.exe" -h >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
(cd "$win_build" && ctest --output-on-failure -j "$(nproc)" --timeout 300) 2>&1 | tee "$win_log" || true
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

read -r lf lt <<<"$(counts "$linux_log")"
read -r wf wt <<<"$(counts "$win_log")"
lf=${lf:-1} lt=${lt:-0} wf=${wf:-1} wt=${wt:-0}
echo "Linux build: $((lt - lf)) passed, $lf failed; Windows build under Wine: $((wt - wf)) passed, $wf failed"
echo "$((lt - lf + wt - wf)) passed, $((lf + wf)) failed"
((lf == 0 && wf == 0 && lt > 0 && wt > 0))
