#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing: Debian packages
# (the compilers, libraries, clang for the fuzz targets, ffmpeg for audio fixtures,
# Chromium and Node.js for the browser test) and the pinned npm packages of the
# browser test (playwright-core) and the Subsonic client test (subsonic-api).
# Idempotent and non-interactive; runs apt-get only when something is missing.
#   scripts/setup.sh           everything the test suite needs
#   scripts/setup.sh --run     only what building and running the server and its demo need
#   scripts/setup.sh --bench   the test suite's needs plus wrk and nginx-light
#   scripts/setup.sh --windows only what cross-building the Windows program needs
#   scripts/setup.sh --screenshots  only Wine, a virtual screen (Xvfb) and the tools
#                                   that picture the installer's pages on it
#                                   (scripts/installer_screenshots.sh)
# Every mode but --run and --screenshots also makes sure apt knows Debian's source
# packages, since the Windows build compiles TagLib from Debian's own source package.
set -euo pipefail

mode=${1:-}
# Python makes the demo library (scripts/make_demo_library.py).
packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev libssl-dev libicu-dev libtag1-dev libstb-dev libsqlite3-dev
          ffmpeg python3)
# The cross compiler, Windows zlib for TagLib's compressed ID3 frames, dpkg-dev for
# unpacking TagLib's and SQLite's Debian source packages (scripts/windows_taglib.sh,
# scripts/windows_sqlite.sh), tcl for making SQLite's one-file source, Python for
# drawing the icon and packing the archive, and NSIS for the installer.
windows=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev xz-utils tcl python3 nsis)
if [[ $mode == --windows ]]; then
  packages=(cmake ninja-build libboost1.81-dev "${windows[@]}")
elif [[ $mode != --run ]]; then
  # The Windows program is cross-built, and its tests run under Wine, from GoogleTest's
  # sources; unicode-data holds the files the lower-case tables are made from.
  # ImageMagick makes the large progressive JPEG of the cover-memory test.
  packages+=(libgtest-dev googletest libbenchmark-dev python3 curl clang-14 libclang-rt-14-dev unicode-data
             imagemagick "${windows[@]}" wine wine64)
fi
if [[ $mode == --bench ]]; then
  packages+=(wrk nginx-light)
fi
if [[ $mode == --screenshots ]]; then
  packages=(wine wine64 xvfb xauth imagemagick xdotool)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from another packager with npm bundled, so for the browser test
# the commands are looked for rather than the Debian package names.
if [[ $mode != --run && $mode != --windows && $mode != --screenshots ]]; then
  command -v chromium >/dev/null 2>&1 || missing+=(chromium)
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi

# Prints deb822 "deb-src" stanzas for the Debian archives among the apt source files
# given, in either form: one-line entries ("deb [signed-by=KEY] URI SUITE COMP...")
# in *.list files and sources.list, and deb822 stanzas in *.sources files. Each keeps
# the URIs, suites and Signed-By of its entry, with the component "main".
deb_src_entries() {
  local f
  for f in "$@"; do
    [[ -r $f ]] || continue
    if [[ $f == *.sources ]]; then
      awk '
        function flush() {
          if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(uris) ~ /debian/ && tolower(enabled) !~ /^no/) {
            print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites; print "Components: main"
            if (signed != "") print "Signed-By: " signed
            print ""
          }
          types = uris = suites = signed = enabled = ""; field = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (field == "signed-by") signed = signed "\n" $0; next }
        {
          field = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
          sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
          if (field == "types") types = value; else if (field == "uris") uris = value
          else if (field == "suites") suites = value; else if (field == "signed-by") signed = value
          else if (field == "enabled") enabled = value
        }
        END { flush() }' "$f"
    else
      awk '
        $1 == "deb" {
          line = $0; sub(/^[ \t]*deb[ \t]+/, "", line); signed = ""
          if (substr(line, 1, 1) == "[") {
            options = substr(line, 2, index(line, "]") - 2); line = substr(line, index(line, "]") + 1)
            n = split(options, words, /[ \t]+/)
            for (i = 1; i <= n; i++) if (tolower(words[i]) ~ /^signed-by=/) signed = substr(words[i], 11)
          }
          n = split(line, words, /[ \t]+/); k = 0
          for (i = 1; i <= n; i++) if (words[i] != "") parts[++k] = words[i]
          if (k < 2 || tolower(parts[1]) !~ /debian/ || parts[1] ~ /^cdrom:/) next
          print "Types: deb-src"; print "URIs: " parts[1]; print "Suites: " parts[2]; print "Components: main"
          if (signed != "") print "Signed-By: " signed
          print ""
        }' "$f"
    fi
  done
}

# `apt-get source` needs a deb-src entry. When the machine has none, one is added
# beside its own Debian list, from the same archives, suites and keys, for "main".
update=0
if [[ $mode != --run && $mode != --screenshots ]]; then
  lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  stanzas=(/etc/apt/sources.list.d/*.sources)
  if ! grep -qsE '^[[:space:]]*deb-src[[:space:]]' "${lists[@]}" &&
     ! grep -qsiE '^Types:.*\<deb-src\>' "${stanzas[@]}"; then
    src_list=$(deb_src_entries "${lists[@]}" "${stanzas[@]}")
    if [[ -z $src_list ]]; then
      echo "setup: no Debian archive in the apt sources to take source packages from" >&2
      exit 1
    fi
    echo "adding deb-src entries: /etc/apt/sources.list.d/lyravale-deb-src.sources" >&2
    printf '%s\n' "$src_list" | $sudo tee /etc/apt/sources.list.d/lyravale-deb-src.sources >/dev/null
    update=1
  fi
  # Source indexes not fetched yet (a new entry, or apt-get update never run since).
  compgen -G '/var/lib/apt/lists/*_source_Sources*' >/dev/null || update=1
fi

if ((${#missing[@]} || update)); then
  $sudo apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

[[ $mode == --run || $mode == --windows || $mode == --screenshots ]] && exit 0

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
