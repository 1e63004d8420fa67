#!/usr/bin/env bash
# Cross-builds the Windows program, build/windows/pc-library.exe, with MinGW-w64
# (installs the cross compiler when missing). One self-contained .exe: copy it to a
# Windows 10 or 11 machine and run it there.
#   scripts/windows.sh            the program only (Release)
#   scripts/windows.sh --tests    the program and its unit tests (warnings are errors)
#   scripts/windows.sh --package  the program, the archive and the installer to download,
#                                 build/windows/lyravale-library-<version>-windows-x64.zip and
#                                 build/windows/lyravale-library-<version>-windows-x64-setup.exe
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-}
if [[ $mode == --tests ]]; then
  scripts/setup.sh
  tests=ON werror=ON
else
  scripts/setup.sh --windows
  tests=OFF werror=OFF
fi
# A static TagLib from Debian's source package, built once (about a minute on two cores).
scripts/windows_taglib.sh
# SQLite likewise, from its Debian source package (about 20 s).
scripts/windows_sqlite.sh
build=build/windows
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DLYRAVALE_TESTS=$tests -DLYRAVALE_WERROR=$werror ${LYRAVALE_LINUX_BIN:+-DLYRAVALE_LINUX_BIN=$LYRAVALE_LINUX_BIN} >/dev/null
if [[ $tests == ON ]]; then ninja -C "$build"; else ninja -C "$build" pc-library; fi
echo "built $build/pc-library.exe ($(stat -c %s "$build/pc-library.exe") bytes)"
if [[ $mode == --package ]]; then
  python3 scripts/windows_package.py "$build" --installer
fi
