// Windows paths for system calls. Every path the server keeps (the library folder,
// a track's Path) is UTF-8 text in the normal form of normalizeWindowsPath()
// (scanner.h); a file API call wants it wide, absolute and in the "\\?\" long form,
// which lifts the 260-character limit and passes names such as "CON.mp3" or
// "name." to the file system unchanged. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lyravale::library {

// The "\\?\" form of an absolute path in normal form: "C:\x" becomes "\\?\C:\x",
// "\\server\share\x" becomes "\\?\UNC\server\share\x". A path that already has the
// prefix, or that is not absolute (relative, "C:x", "\x"), comes back unchanged.
// Portable; tested on every system.
std::string longPathForm(std::string_view normalPath);

// The wide path that a Windows file API call takes for `utf8Path`: normalised,
// made absolute against the current folder (of its drive, for "C:x"), and in the
// long form. Only the part before the path's own components goes through
// GetFullPathNameW, so trailing dots and blanks and reserved device names in the
// components stay as they are. Defined only in Windows builds.
std::u16string systemPath(std::string_view utf8Path);

}  // namespace lyravale::library
