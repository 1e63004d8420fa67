#include <windows.h>

#include <memory>

#include "pc-library/library/utf16.h"
#include "pc-library/library/winpath.h"
#include "pc-library/media/files.h"

namespace lyravale::media {
namespace {

// 100-nanosecond ticks from 1601-01-01 to the Unix epoch.
constexpr int64_t kEpochTicks = 116444736000000000LL;

FileStat statOf(DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  return FileStat{static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow), (ticks - kEpochTicks) * 100};
}

}  // namespace

std::optional<FileStat> statFile(const std::string& path) {
  const std::u16string wide = library::systemPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(reinterpret_cast<const wchar_t*>(wide.c_str()), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
  return statOf(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

std::optional<web::OpenedFile> openUnlinked(const std::string& path) {
  const std::u16string wide = library::systemPath(path);
  // Opened as the reparse point itself when it is one (a symbolic link, a
  // junction), so that its attributes say so and it is refused, not followed.
  const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  web::OpenedFile out;
  out.file = std::make_shared<web::OpenFile>(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info)) return std::nullopt;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return std::nullopt;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return out;
}

std::vector<FolderFile> listFiles(const std::string& path, bool (*want)(std::string_view name)) {
  std::vector<FolderFile> out;
  std::string pattern = path.empty() ? std::string(".") : path;
  if (pattern.back() != '\\' && pattern.back() != '/') pattern.push_back('\\');
  pattern.push_back('*');
  const std::u16string wide = library::systemPath(pattern);
  WIN32_FIND_DATAW data{};
  const HANDLE h = FindFirstFileExW(reinterpret_cast<const wchar_t*>(wide.c_str()), FindExInfoBasic, &data,
                                    FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    const std::string name = library::narrow(reinterpret_cast<const char16_t*>(data.cFileName));
    if (!want(name)) continue;
    out.push_back(FolderFile{name, statOf(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime)});
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return out;
}

}  // namespace lyravale::media
