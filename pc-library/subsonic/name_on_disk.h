// How a file of the library is spelled on disk. Windows compares file names
// without regard to letter case, so a playlist entry written by hand may name a
// file in other letters than the index keeps; the entry still means that file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lyravale::subsonic {

// The path below the folder `musicDir` (this system's normal form) of the file
// that `rel` ("/"-separated, below it) names, each name spelled as on disk, when
// that differs from `rel`; nullopt when it does not, when there is no such file,
// and always on systems whose names keep their letter case.
std::optional<std::string> nameOnDisk(const std::string& musicDir, std::string_view rel);

}  // namespace lyravale::subsonic
