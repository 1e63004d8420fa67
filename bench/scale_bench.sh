#!/usr/bin/env bash
# The scale benchmark: builds a Release binary and the scan benchmark in
# build/bench, then runs bench/scale_bench.py over 10,000 and 100,000 files (add
# --million for 1,000,000; it takes minutes). Extra arguments go to the Python
# script (for example --keep to keep the trees, --rescans 3 for a shorter run).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_TESTS=OFF \
  -DLYRAVALE_BENCH=ON >/dev/null
ninja -C "$root/build/bench" pc-library scan_bench >/dev/null
exec python3 "$root/bench/scale_bench.py" --bin "$root/build/bench/pc-library" \
  --scan-bench "$root/build/bench/scan_bench" "$@"
