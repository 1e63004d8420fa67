// The size of a track's file, for the "size" of a Subsonic song. The scan never
// opens or examines a file (its cost does not depend on the files), so a size is
// read from the file system's metadata when a reply that shows it is built. One
// source per system: filesize_posix.cc, filesize_windows.cc. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lyravale::subsonic {

// The size in bytes of the file at `path` (UTF-8, the system's form), read
// without opening it; a link counts as the file it names on POSIX systems.
// Returns nullopt when the file is gone, is not a regular file, or its metadata
// cannot be read.
std::optional<int64_t> fileSize(const std::string& path);

}  // namespace lyravale::subsonic
