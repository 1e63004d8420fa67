// Playlist files in the library folder (.m3u and .m3u8), which the compatible
// mode lists as read-only public playlists. They are found by a walk of their own
// (the scan lists audio files only and never opens one), read but never written.
// Their entries may be relative to the file's folder, absolute paths inside the
// library folder, or file:// URLs; a byte-order mark is skipped; .m3u8 is UTF-8,
// .m3u is UTF-8 when it is valid UTF-8 and Windows-1252 otherwise. Entries outside
// the library folder, and other URLs, are skipped. Pure functions but the walk;
// all thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lyravale::subsonic {

// Files larger than this are not read.
inline constexpr std::size_t kMaxPlaylistFileBytes = 4 << 20;

struct PlaylistFile {
  std::string rel;   // the file's path below the library folder, "/"-joined
  std::string name;  // from #PLAYLIST:, else the file's name without its extension
  std::vector<std::string> entries;  // paths below the library folder, "/"-joined, in order
  int64_t modifiedNs = 0;
};

// True for a name ending in .m3u or .m3u8, in any letter case.
bool isPlaylistFileName(std::string_view name);

// Reads the playlist file at `rel` (below the library folder `musicDir`, given in
// the system's normal form with `separator`) from its bytes. Entries are resolved
// as the file's own folder would: ".." may not climb out of the library folder.
PlaylistFile parsePlaylistFile(std::string_view rel, std::string_view bytes, std::string_view musicDir,
                               char separator);

// Text from Windows-1252 to UTF-8.
std::string fromWindows1252(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// Every playlist file below `musicDir`, read, in ascending order of rel; links are
// not followed. A folder that cannot be listed adds nothing. When `stop` is given
// and becomes true, the walk ends early with what it found so far.
std::vector<PlaylistFile> findPlaylistFiles(const std::string& musicDir, char separator,
                                            const std::atomic<bool>* stop = nullptr);

}  // namespace lyravale::subsonic
