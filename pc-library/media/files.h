// The media pass's contact with the file system beside the reads of media.cc: a
// file's size and modification time without opening it, the picture files of one
// folder, and small whole files (pictures, lyrics). One source per system for the
// metadata (files_posix.cc, files_windows.cc); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/web/file.h"

namespace lyravale::media {

struct FileStat {
  int64_t size = 0;
  int64_t modifiedNs = 0;  // modification time, nanoseconds since the Unix epoch

  bool operator==(const FileStat&) const = default;
};

// The size and modification time of the regular file at `path` (UTF-8, the
// system's form), read without opening it; a link counts as the file it names on
// POSIX systems. nullopt when it is missing, not a regular file, or unreadable.
std::optional<FileStat> statFile(const std::string& path);

struct FolderFile {
  std::string name;
  FileStat stat;
};

// The regular files directly in the folder `path` whose names `want` accepts, in
// no particular order; empty when the folder cannot be listed. A link (a symbolic
// link, or on Windows any reparse point) is skipped on every system, whatever it
// names: a picture beside the music is a file of the album folder, never a way
// to somewhere else.
std::vector<FolderFile> listFiles(const std::string& path, bool (*want)(std::string_view name));

// Opens the regular file at `path` for reading, as web::openForReading() does
// (full sharing on Windows), except that a link as its last name is refused, not
// followed, on every system. nullopt when it is missing, a link, not a regular
// file, or cannot be opened. The modification time is not read.
std::optional<web::OpenedFile> openUnlinked(const std::string& path);

// The whole file at `path` when it is at most `maxBytes` long, opened by
// openUnlinked(); nullopt when it is missing, a link, unreadable or longer.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace lyravale::media
