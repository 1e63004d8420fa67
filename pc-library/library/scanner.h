// The scanner's building blocks: the normal form of the library folder and the
// walk that turns the audio files below it into tracks. buildSnapshot() (index.h)
// combines them. Pure functions of the file system; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/track.h"

namespace lyravale::library {

// The lexical normal form of a path: no "." components, ".." removed together
// with the component before it (kept at the start of a relative path, dropped
// after the root), no doubled or trailing "/". The empty path becomes ".".
std::string normalizePath(std::string_view path);

// Appends to `out`, in walk order, a track for every file below the folder
// `normalDir` (already normalised) whose extension is audio. The walk is depth
// first, takes each folder's entries in ascending byte order of their names and
// never follows a link, the folder itself included. Failures are skipped: a folder
// that cannot be listed contributes what was read before the failure.
void walkLibrary(const std::string& normalDir, std::vector<Track>& out);

}  // namespace lyravale::library
