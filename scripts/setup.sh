#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# Idempotent and non-interactive; runs apt-get only when something is missing.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev libssl-dev libicu-dev
          libgtest-dev libbenchmark-dev python3 curl ffmpeg)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The browser test (tests/test_browser.py): Debian's Chromium, Node.js with npm, and the
# pinned playwright-core in tests/browser. Node.js may come from another packager with npm
# bundled, so the commands are looked for rather than the Debian package names.
browser=()
command -v chromium >/dev/null 2>&1 || browser+=(chromium)
command -v node >/dev/null 2>&1 || browser+=(nodejs)
command -v npm >/dev/null 2>&1 || browser+=(npm)
if ((${#browser[@]})); then
  echo "installing: ${browser[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${browser[@]}" </dev/null
fi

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
