#!/usr/bin/env bash
# Installs what is missing, builds a release binary and serves a demo library of
# generated tones on 127.0.0.1:4535 with the passcode "demo" (or the first argument).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh --run
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLYRAVALE_TESTS=OFF >/dev/null
ninja -C "$build" pc-library
music="$root/demo-music"
if [[ ! -d "$music" ]]; then
  mkdir -p "$music/Demo Artist/First Album" "$music/Demo Artist/Second Album"
  i=0
  for f in "Demo Artist/First Album/01 - Low Tone.mp3" "Demo Artist/First Album/02 - Middle Tone.mp3" \
           "Demo Artist/Second Album/01 - High Tone.flac" "Another Artist - Single.wav"; do
    i=$((i + 1))
    ffmpeg -loglevel error -f lavfi -i "sine=frequency=$((220 * i)):duration=8" "$music/$f" </dev/null
  done
fi
exec "$build/pc-library" -music "$music" -token "${1:-demo}"
