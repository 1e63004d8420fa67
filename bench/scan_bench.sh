#!/usr/bin/env bash
# Builds the benchmarks (Release) in build/bench and runs the scan benchmark at
# 10,000 and 100,000 files (and 1,000,000 with --million), printing one table: the
# first scan and a rescan of the unchanged tree beside find, and resident memory per
# track after the first scan and after ten rescans.
# SCAN_BENCH names another binary; LYRAVALE_BENCH_TMP the folder for the trees.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${SCAN_BENCH:-} ]]; then
  bash "$here/../scripts/setup.sh"
  cmake -S "$here/.." -B "$here/../build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_BENCH=ON >/dev/null
  ninja -C "$here/../build/bench" scan_bench subsonic_bench >/dev/null
fi
bin=${SCAN_BENCH:-$here/../build/bench/scan_bench}
sizes=(10000 100000)
runs=5
for arg in "$@"; do
  case $arg in
    --million) sizes+=(1000000) ;;
    *) echo "usage: $0 [--million]" >&2; exit 2 ;;
  esac
done
if [[ ! -x $bin ]]; then
  echo "scan_bench not found at $bin (set SCAN_BENCH or build it)" >&2
  exit 1
fi

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

printf '%-9s %-9s %10s %10s %10s %7s %8s %12s %12s\n' files tracks scan_ms rescan_ms find_ms ratio rescan/ \
  bytes/track after_ten
for n in "${sizes[@]}"; do
  r=$runs
  (( n >= 1000000 )) && r=3
  out=$("$bin" --files "$n" --runs "$r")
  printf '%-9s %-9s %10s %10s %10s %7s %8s %12s %12s\n' "$(field files "$out")" "$(field tracks "$out")" \
    "$(field scan_ms "$out")" "$(field rescan_ms "$out")" "$(field find_ms "$out")" "$(field ratio "$out")" \
    "$(field rescan_ratio "$out")" "$(field bytes_per_track "$out")" "$(field after_ten "$out")"
done
echo "targets: ratio <= 1.0, rescan <= 0.5 x scan, bytes/track <= 200 and at most 1.2x after ten rescans"
echo "(find: best of runs, output to /dev/null; memory: resident, before the first scan subtracted)"
