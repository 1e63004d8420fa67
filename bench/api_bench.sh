#!/usr/bin/env bash
# Native API benchmarks: installs wrk and nginx-light when missing, builds a Release
# binary in build/bench and runs bench/api_bench.py against it. Extra arguments go
# to the Python script (for example --rounds 3 or --skip-search).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_TESTS=OFF >/dev/null
ninja -C "$root/build/bench" pc-library
exec python3 "$root/bench/api_bench.py" --bin "$root/build/bench/pc-library" "$@"
