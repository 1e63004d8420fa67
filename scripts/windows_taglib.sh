#!/usr/bin/env bash
# Cross-builds a static TagLib for the Windows program from Debian's own source
# package (with Debian's patches, and zlib for compressed ID3v2 frames) and installs
# it into build/windows-taglib (include/taglib, lib/libtag.a), where CMakeLists.txt
# expects it. Does nothing when that install was made from the same source version
# with the same options and compiler (its stamp file says so). Needs a deb-src entry
# and libz-mingw-w64-dev, which scripts/setup.sh --windows provides. Prints one
# line when it builds; on failure, the end of the build log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$root/build/windows-deps
prefix=$root/build/windows-taglib
stampfile=$prefix/lyravale-taglib.stamp
mkdir -p "$deps"
log=$deps/taglib.log
: >"$log"

run() {
  if ! "$@" >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "windows_taglib: failed: $*" >&2
    echo "windows_taglib: the whole log is $log" >&2
    exit 1
  fi
}

# What apt-get source would fetch: the .dsc names the Debian version.
if ! uris=$(apt-get source --download-only --print-uris -qq taglib 2>>"$log") || [[ -z $uris ]]; then
  cat "$log" >&2
  echo "windows_taglib: apt knows no taglib source package; run scripts/setup.sh --windows" >&2
  exit 1
fi
dsc=$(awk '$2 ~ /\.dsc$/ { print $2 }' <<<"$uris")
options=(-DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DBUILD_BINDINGS=OFF -DBUILD_EXAMPLES=OFF
         -DCMAKE_BUILD_TYPE=Release -DWITH_ZLIB=ON)
compiler=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null ||
           x86_64-w64-mingw32-g++-posix --version | head -1)
stamp="$dsc ${options[*]} mingw-g++ $compiler"
if [[ -f $prefix/lib/libtag.a && -f $stampfile && $(<"$stampfile") == "$stamp" ]]; then
  exit 0
fi

start=$SECONDS
cd "$deps"
run apt-get source --download-only -qq taglib
src=$deps/taglib-source
rm -rf "$src" "$deps/taglib-build" "$prefix"
if command -v dpkg-source >/dev/null 2>&1; then
  run dpkg-source -x "$dsc" "$src"
else
  # The 3.0 (quilt) format by hand: the upstream tarball, the debian/ folder over
  # it, then the patches in the order of debian/patches/series.
  mkdir "$src"
  version=${dsc#taglib_} && version=${version%.dsc}
  run tar -xzf "taglib_${version%-*}.orig.tar.gz" -C "$src" --strip-components=1
  run tar -xJf "$(ls "${dsc%.dsc}".debian.tar.*)" -C "$src"
  if [[ -f $src/debian/patches/series ]]; then
    while read -r patch _; do
      [[ -z $patch || $patch == \#* ]] && continue
      run patch -d "$src" -p1 --quiet --forward -i "debian/patches/$patch"
    done <"$src/debian/patches/series"
  fi
fi
# Debian's first patch includes <utf8/checked.h> from its libutfcpp-dev package; the
# cross build takes the same headers from the copy in the source tree instead (the
# system's include folder must stay out of the cross compiler's view).
mkdir -p "$deps/utf8-include"
ln -sfn "$src/3rdparty/utf8-cpp" "$deps/utf8-include/utf8"
run cmake -S "$src" -B "$deps/taglib-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  "${options[@]}" -DCMAKE_CXX_FLAGS="-isystem $deps/utf8-include" -DCMAKE_INSTALL_PREFIX="$prefix"
run ninja -C "$deps/taglib-build" install
# The build must have found the Windows zlib, or compressed frames would be skipped.
if ! grep -Eq '^#define[[:space:]]+HAVE_ZLIB[[:space:]]+1' "$deps/taglib-build/config.h"; then
  echo "windows_taglib: TagLib was configured without zlib (is libz-mingw-w64-dev installed?)" >&2
  exit 1
fi
printf '%s\n' "$stamp" >"$stampfile"
echo "built TagLib ${dsc%.dsc} for Windows in $((SECONDS - start)) s: $prefix/lib/libtag.a"
