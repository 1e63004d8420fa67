#!/usr/bin/env bash
# The media pass benchmark: installs what is missing (ffmpeg, wrk, nginx-light),
# builds a Release binary in build/bench and runs bench/media_bench.py over a tree
# of 100,000 real, tagged audio files kept in build/bench/media-tree-100000 (made on
# the first run). Run it as root for the cold-cache figure. Extra arguments go to
# the Python script (for example --files 20000 or --no-cold).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_TESTS=OFF \
  -DLYRAVALE_BENCH=ON >/dev/null
ninja -C "$root/build/bench" pc-library >/dev/null
exec python3 "$root/bench/media_bench.py" --bin "$root/build/bench/pc-library" --dir "$root/build/bench" "$@"
