#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing: Debian packages
# (the compilers, libraries, clang for the fuzz targets, ffmpeg for audio fixtures,
# Chromium and Node.js for the browser test) and the pinned npm packages of the
# browser test (playwright-core) and the Subsonic client test (subsonic-api).
# Idempotent and non-interactive; runs apt-get only when something is missing.
#   scripts/setup.sh           everything the test suite needs
#   scripts/setup.sh --run     only what building and running the server needs
#   scripts/setup.sh --bench   the test suite's needs plus wrk and nginx-light
#   scripts/setup.sh --windows only what cross-building the Windows program needs
set -euo pipefail

mode=${1:-}
packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev libssl-dev libicu-dev libtag1-dev libstb-dev ffmpeg)
windows=(g++-mingw-w64-x86-64-posix)
if [[ $mode == --windows ]]; then
  packages=(cmake ninja-build libboost1.81-dev "${windows[@]}")
elif [[ $mode != --run ]]; then
  # The Windows program is cross-built, and its tests run under Wine, from GoogleTest's
  # sources; unicode-data holds the files the lower-case tables are made from.
  packages+=(libgtest-dev googletest libbenchmark-dev python3 curl clang-14 libclang-rt-14-dev unicode-data
             "${windows[@]}" wine wine64)
fi
if [[ $mode == --bench ]]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from another packager with npm bundled, so for the browser test
# the commands are looked for rather than the Debian package names.
if [[ $mode != --run && $mode != --windows ]]; then
  command -v chromium >/dev/null 2>&1 || missing+=(chromium)
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

[[ $mode == --run || $mode == --windows ]] && exit 0

# playwright-core drives the Chromium above; it never downloads a browser of its own.
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
wanted=$(sed -n 's/.*"playwright-core": *"\([^"]*\)".*/\1/p' "$browser_dir/package.json")
installed=""
if [[ -f "$browser_dir/node_modules/playwright-core/package.json" ]]; then
  installed=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$browser_dir/node_modules/playwright-core/package.json" | head -1)
fi
if [[ "$installed" != "$wanted" ]]; then
  echo "installing: playwright-core@$wanted" >&2
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
fi

# The npm Subsonic client that tests/test_subsonic_client.py drives, the same way.
client_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/subsonic-client"
wanted=$(sed -n 's/.*"subsonic-api": *"\([^"]*\)".*/\1/p' "$client_dir/package.json")
installed=""
if [[ -f "$client_dir/node_modules/subsonic-api/package.json" ]]; then
  installed=$(sed -n 's/^\s*"version": *"\([^"]*\)".*/\1/p' "$client_dir/node_modules/subsonic-api/package.json" | head -1)
fi
if [[ "$installed" != "$wanted" ]]; then
  echo "installing: subsonic-api@$wanted" >&2
  (cd "$client_dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
fi
