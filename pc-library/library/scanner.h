// The scanner's building blocks: the normal form of the library folder and the
// walk that turns the audio files below it into tracks. buildSnapshot() (index.h)
// combines them with reuse of the previous index. Pure functions of the file
// system; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/arena.h"
#include "pc-library/library/track.h"
#include "pc-library/library/walk.h"

namespace lyravale::library {

// The lexical normal form of a path: no "." components, ".." removed together
// with the component before it (kept at the start of a relative path, dropped
// after the root), no doubled or trailing "/". The empty path becomes ".".
std::string normalizePath(std::string_view path);

// The normal form of a Windows path: "/" is read as "\" and every separator is
// written as "\"; no "." components; ".." removed together with the component
// before it (kept at the start of a relative or drive-relative path, dropped at a
// root); no doubled or trailing separator. The roots are kept as written: "C:\"
// and "\" (the root of the current drive) end with a separator, since "C:" alone
// is drive-relative (the drive's current folder); a share "\\server\share" does
// not: its two names form the root, and paths below it add "\" as below any
// folder. A "\\?\" or "\\.\" prefix is removed ("\\?\UNC\s\h" is "\\s\h").
// Names are kept as they are, trailing dots and blanks included. The empty path
// becomes ".".
std::string normalizeWindowsPath(std::string_view path);

// Appends to `out`, in walk order, a track for every file below the folder
// `normalDir` (in this system's normal form) whose extension is audio; each
// track's Path joins the folder and the names with this system's separator. The
// walk is that of walkFolder() (walk.h). Failures are skipped: a folder that
// cannot be listed contributes what was read before the failure. Returns
// kOutOfHandles when the walk lacked descriptors or handles and so is incomplete.
[[nodiscard]] WalkStatus walkLibrary(const std::string& normalDir, std::vector<Track>& out);

// Sorts `v` ascending by (key, walk), on up to `threads` threads; fast for keys
// that look random.
struct KeyEntry {
  uint64_t key;
  uint32_t walk;      // position in walk order
  uint32_t position;  // position in the sorted list
};
void sortKeys(PageVector<KeyEntry>& v, unsigned threads);

}  // namespace lyravale::library
