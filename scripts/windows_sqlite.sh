#!/usr/bin/env bash
# Cross-builds a static SQLite for the Windows program from Debian's own source
# package (the same version as the Linux build's libsqlite3-dev, with Debian's
# patches) and installs it into build/windows-sqlite (include/sqlite3.h,
# lib/libsqlite3.a), where CMakeLists.txt expects it. The source tree is turned
# into the one-file amalgamation (sqlite3.c) by its own configure and make, which
# need tclsh; the amalgamation is then compiled with the cross compiler. Does
# nothing when that install was made from the same source version with the same
# options and compiler (its stamp file says so). Needs a deb-src entry, dpkg-dev
# and tcl, which scripts/setup.sh --windows provides. Prints one line when it
# builds; on failure, the end of the build log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$root/build/windows-deps
prefix=$root/build/windows-sqlite
stampfile=$prefix/lyravale-sqlite.stamp
mkdir -p "$deps"
log=$deps/sqlite.log
: >"$log"

run() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "windows_sqlite: failed: $*" >&2
    echo "windows_sqlite: the whole log is $log" >&2
    exit 1
  fi
}

if ! uris=$(apt-get source --download-only --print-uris -qq sqlite3 2>>"$log") || [[ -z $uris ]]; then
  cat "$log" >&2
  echo "windows_sqlite: apt knows no sqlite3 source package; run scripts/setup.sh --windows" >&2
  exit 1
fi
dsc=$(awk '$2 ~ /\.dsc$/ { print $2 }' <<<"$uris")
# Threads may share the library (each connection is used by one thread at a time);
# the program loads no extensions.
defines=(-DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_FOREIGN_KEYS=0)
compiler=$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix 2>/dev/null ||
           x86_64-w64-mingw32-gcc-posix --version | head -1)
stamp="$dsc ${defines[*]} mingw-gcc $compiler"
if [[ -f $prefix/lib/libsqlite3.a && -f $stampfile && $(<"$stampfile") == "$stamp" ]]; then
  exit 0
fi
command -v tclsh >/dev/null || { echo "windows_sqlite: tclsh is missing; run scripts/setup.sh --windows" >&2; exit 1; }

start=$SECONDS
cd "$deps"
run apt-get source --download-only -qq sqlite3
src=$deps/sqlite3-source
rm -rf "$src" "$deps/sqlite3-build" "$prefix"
run dpkg-source -x "$dsc" "$src"
mkdir -p "$deps/sqlite3-build"
cd "$deps/sqlite3-build"
# Configured for this machine only to make the amalgamation; nothing of that build
# goes into the program.
run "$src/configure" --disable-tcl
run make sqlite3.c
mkdir -p "$prefix/include" "$prefix/lib"
run x86_64-w64-mingw32-gcc-posix -O2 "${defines[@]}" -c sqlite3.c -o sqlite3.o
run x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
cp sqlite3.h "$prefix/include/"
printf '%s\n' "$stamp" >"$stampfile"
echo "built SQLite ${dsc%.dsc} for Windows in $((SECONDS - start)) s: $prefix/lib/libsqlite3.a"
