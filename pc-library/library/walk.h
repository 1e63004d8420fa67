// The walk of the library folder, the scanner's one contact with the file system:
// one implementation per system (walk_posix.cc, walk_windows.cc). Everything else
// the scanner does (naming, hashing, sorting) is shared code in scanner.cc.
// Functions of the file system only; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lyravale::library {

// The audio files a walk found, in walk order: their paths below the library
// folder (names as UTF-8, joined by "/") back to back in one buffer, with their
// media types.
struct Found {
  std::string rels;
  std::vector<size_t> ends;  // end of each path in `rels`
  std::vector<std::string_view> mimes;

  size_t size() const { return ends.size(); }
  std::string_view rel(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(rels).substr(begin, ends[i] - begin);
  }
  // Records the file `name` in the folder `folderRel` (empty, or "/"-terminated)
  // when its extension is audio; ignores it otherwise.
  void add(std::string_view folderRel, std::string_view name);
};

// How a walk ended. Failures to read a folder are part of an ordinary walk (the
// folder contributes what was read); running out of descriptors or handles is not,
// since the tracks it hides would vanish from the index only for a while.
enum class WalkStatus {
  kDone,
  kOutOfHandles,  // a folder could not be opened or listed for lack of descriptors,
                  // handles or memory: the walk is incomplete
};

// The separator of this system's paths: "/" on POSIX systems, "\\" on Windows.
char pathSeparator();

// The normal form of a library folder path on this system: normalizePath() on
// POSIX systems, normalizeWindowsPath() on Windows (scanner.h).
std::string normalLibraryPath(std::string_view path);

// Walks the folder `normalDir` (in normal form) depth first, adding to `found`
// every file whose extension is audio. Each folder's entries are taken in
// ascending byte order of their UTF-8 names; links (on Windows every reparse
// point: symbolic links, junctions, mount points) are entries that are not
// folders, never entered, the library folder itself included: a library folder
// that is a link adds nothing. A folder that cannot be listed adds what was read
// before the failure.
[[nodiscard]] WalkStatus walkFolder(const std::string& normalDir, Found& found);

}  // namespace lyravale::library
