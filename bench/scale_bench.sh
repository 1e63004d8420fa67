#!/usr/bin/env bash
# The scale benchmark: builds a Release binary and the scan benchmark in
# build/bench, then runs bench/scale_bench.py over 10,000 and 100,000 files (add
# --million for 1,000,000; it takes minutes). Extra arguments go to the Python
# script (for example --keep to keep the trees, --rescans 3 for a shorter run).
#
# With --prev REV first, it also builds the server of git revision REV (a
# worktree in build/bench-prev) and runs the search table of both side by side:
#   bench/scale_bench.sh --prev HEAD~1 --sizes 100000 --million
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prev=""
if [[ "${1:-}" == "--prev" ]]; then
  prev="$2"
  shift 2
fi
bash "$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_TESTS=OFF \
  -DLYRAVALE_BENCH=ON >/dev/null
ninja -C "$root/build/bench" pc-library scan_bench >/dev/null
if [[ -n "$prev" ]]; then
  src="$root/build/bench-prev/src"
  if [[ -d "$src" ]]; then
    git -C "$src" checkout -q --detach "$prev"
  else
    git -C "$root" worktree add -q --detach "$src" "$prev"
  fi
  cmake -S "$src" -B "$root/build/bench-prev/out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_TESTS=OFF \
    >/dev/null
  ninja -C "$root/build/bench-prev/out" pc-library >/dev/null
  exec python3 "$root/bench/scale_bench.py" --search-table --bin "$root/build/bench/pc-library" \
    --prev-bin "$root/build/bench-prev/out/pc-library" "$@"
fi
exec python3 "$root/bench/scale_bench.py" --bin "$root/build/bench/pc-library" \
  --scan-bench "$root/build/bench/scan_bench" "$@"
