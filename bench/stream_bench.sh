#!/usr/bin/env bash
# Builds a Release pc-library in build/bench, installs wrk and nginx-light when
# missing, and runs the streaming benchmark against both servers.
# Arguments are passed on to bench/stream_bench.py (see its --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh --bench
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_TESTS=OFF >/dev/null
ninja -C "$build" pc-library
exec python3 bench/stream_bench.py --bin "$build/pc-library" "$@"
