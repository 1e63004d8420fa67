// The walk of the library folder, the scanner's one contact with the file system:
// one implementation per system (walk_posix.cc, walk_windows.cc). Everything else
// the scanner does (naming, hashing, sorting) is shared code in scanner.cc.
// Functions of the file system only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/library/arena.h"

namespace lyravale::library {

// The audio files a walk found, in walk order. They lie in pieces: runs of files
// whose entries are back to back in one block of `arena`, each entry the length
// of the path (7 bits per byte, low bits first), the mediaTypeIndex() of its
// extension, then the path below the library folder (names as UTF-8, joined by
// "/"). A walk that lists folders on several threads at once makes a piece per
// folder or so; `pieces` is in walk order either way.
struct Found {
  struct Piece {
    const char* data = nullptr;
    uint32_t bytes = 0;
    uint32_t count = 0;
  };

  std::vector<Piece> pieces;
  Arena arena;
  bool outOfMemory = false;  // an entry could not be stored, so the walk is incomplete

  // Records the file `name` in the folder `folderRel` (empty, or "/"-terminated)
  // after all others when its extension is audio; ignores it otherwise.
  void add(std::string_view folderRel, std::string_view name);
  std::size_t size() const;

  // Calls f(path, mime) for every entry of `piece`, in order.
  template <typename F>
  static void forEachIn(const Piece& piece, F&& f) {
    const char* p = piece.data;
    for (uint32_t i = 0; i < piece.count; ++i) {
      std::size_t len = 0;
      for (unsigned shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(*p++);
        len |= static_cast<std::size_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
      }
      const auto mime = static_cast<uint8_t>(*p++);
      f(std::string_view(p, len), mime);
      p += len;
    }
  }
};

// Appends the file `name` in `folderRel` to `piece`, in `arena`, when its
// extension is audio; ignores it otherwise. `piece` must be empty or end where
// `arena` is filled to. When the entry does not fit behind it, `closed` receives
// the piece so far and `piece` starts afresh in a new block; otherwise `closed`
// is left alone. Returns false when no memory can be had.
bool appendFile(Arena& arena, Found::Piece& piece, Found::Piece& closed, std::string_view folderRel,
                std::string_view name);

// How a walk ended. Failures to read a folder are part of an ordinary walk (the
// folder contributes what was read); running out of descriptors or handles is not,
// since the tracks it hides would vanish from the index only for a while.
enum class WalkStatus {
  kDone,
  kOutOfHandles,  // a folder could not be opened or listed, or a file not recorded,
                  // for lack of descriptors, handles or memory: the walk is incomplete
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
// before the failure. With `threads` above 1, folders may be listed on that many
// threads at once (where the system's walk can); the result is the same.
[[nodiscard]] WalkStatus walkFolder(const std::string& normalDir, Found& found, unsigned threads = 1);

}  // namespace lyravale::library
