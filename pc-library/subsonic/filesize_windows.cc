/*
 * Takes the size from the attribute data Windows returns for a path, turning down folders.
 */
#include <windows.h>

#include "pc-library/library/winpath.h"
#include "pc-library/subsonic/filesize.h"

namespace lyravale::subsonic {

std::optional<int64_t> fileSize(const std::string& path) {
  const std::u16string wide = library::systemPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(reinterpret_cast<const wchar_t*>(wide.c_str()), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  // Widened before the shift, as a 32-bit value can't be shifted by 32; high 1 and low 5 give
  // 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

}  // namespace lyravale::subsonic
