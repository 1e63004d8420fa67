#include <windows.h>

#include <algorithm>
#include <string>

#include "pc-library/library/winpath.h"
#include "pc-library/web/file.h"

namespace lyravale::web {
namespace {

// The most one ReadFile call is asked for; a DWORD counts the bytes.
constexpr std::size_t kMaxRead = 1u << 30;

uint64_t ticksOf(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

OpenFile::~OpenFile() {
  if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
}

std::optional<std::size_t> OpenFile::readAt(int64_t offset, char* buffer, std::size_t n) const {
  std::size_t done = 0;
  while (done < n) {
    // The offset goes with each call, so reads on the same handle from several
    // threads never depend on a shared file position.
    const auto at = static_cast<uint64_t>(offset) + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(n - done, kMaxRead));
    if (!ReadFile(handle_, buffer + done, want, &got, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::optional<OpenedFile> openForReading(const std::string& path) {
  const std::u16string wide = library::systemPath(path);
  // Every sharing mode is granted, so a track being played never stops the user
  // from renaming, moving or deleting it. The handle is synchronous: positional
  // reads name their offset, and TransmitFile takes its offset from the socket's
  // OVERLAPPED, which works the same with a handle opened without
  // FILE_FLAG_OVERLAPPED. A folder fails here already (opening one needs
  // FILE_FLAG_BACKUP_SEMANTICS).
  const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  OpenedFile out;
  out.file = std::make_shared<OpenFile>(h);

  // Only files on a disk: not a console, a pipe or another device.
  if (GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info)) {
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    out.modified = fileTimeFromWindowsTicks(ticksOf(info.ftLastWriteTime));
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size)) out.size = static_cast<int64_t>(size.QuadPart);

  // A program that holds a lock over the start of the file (LockFileEx) lets the
  // open succeed but fails every read; that file is as unreadable as a missing one.
  if (out.size && *out.size > 0) {
    char first = 0;
    if (!out.file->readAt(0, &first, 1)) return std::nullopt;
  }
  return out;
}

}  // namespace lyravale::web
