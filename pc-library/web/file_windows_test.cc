#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "pc-library/library/utf16.h"
#include "pc-library/library/winpath.h"
#include "pc-library/web/file.h"
#include "pc-library/web/file_testing.h"

namespace lyravale::web {

namespace testing_files {

bool setModifiedTime(const std::string& path, int64_t seconds, int64_t nanoseconds) {
  const std::u16string wide = library::systemPath(path);
  const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const int64_t ticks = 116444736000000000 + seconds * 10000000 + nanoseconds / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  const bool ok = SetFileTime(h, nullptr, &ft, &ft) != 0;
  CloseHandle(h);
  return ok;
}

bool fileIsOpen(const std::string& path) {
  const std::u16string wide = library::systemPath(path);
  const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}

}  // namespace testing_files

namespace {

using testing_files::TempFolder;
using testing_files::writeFile;

HANDLE openWide(const std::string& path, DWORD access, DWORD share) {
  const std::u16string wide = library::systemPath(path);
  return CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), access, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file that another program holds without sharing it for reading is as
// unreadable as a missing one; once let go it is served.
TEST(OpenForReadingWindowsTest, UnsharedFilesAreRefused) {
  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("held.mp3");
  ASSERT_TRUE(writeFile(path, "0123456789"));
  const HANDLE other = openWide(path, GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(openForReading(path).has_value());
  CloseHandle(other);
  EXPECT_TRUE(openForReading(path).has_value());
}

// The same for a file locked against reading: the open succeeds, every read fails.
TEST(OpenForReadingWindowsTest, LockedFilesAreRefused) {
  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path("locked.mp3");
  ASSERT_TRUE(writeFile(path, "0123456789"));
  const HANDLE holder = openWide(path, GENERIC_READ | GENERIC_WRITE, kShareAll);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  OVERLAPPED whole{};
  ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole));

  // Windows enforces a lock against the process's own other handles; Wine only
  // against other processes, so there the case cannot be set up in one process.
  const HANDLE probe = openWide(path, GENERIC_READ, kShareAll);
  ASSERT_NE(probe, INVALID_HANDLE_VALUE);
  char c = 0;
  DWORD got = 0;
  const bool enforced = !ReadFile(probe, &c, 1, &got, nullptr) && GetLastError() == ERROR_LOCK_VIOLATION;
  CloseHandle(probe);
  if (enforced) {
    EXPECT_FALSE(openForReading(path).has_value());
  }

  ASSERT_TRUE(UnlockFileEx(holder, 0, MAXDWORD, MAXDWORD, &whole));
  EXPECT_TRUE(openForReading(path).has_value());
  CloseHandle(holder);
  if (!enforced) GTEST_SKIP() << "this system does not enforce a lock against the locking process";
}

// Device and pipe names reach no regular file, whatever form they come in.
TEST(OpenForReadingWindowsTest, DevicesAndPipesAreRefused) {
  const std::wstring pipeName = L"\\\\.\\pipe\\lyravale-file-test";
  const HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 4, 4096, 4096, 0,
                                       nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  for (const char* path : {"NUL", "CON", "\\\\.\\NUL", "\\\\.\\CON", "\\\\?\\GLOBALROOT\\Device\\Null",
                           "\\\\.\\pipe\\lyravale-file-test"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(openForReading(path).has_value());
  }
  CloseHandle(pipe);
}

// Names beyond the old 260-character limit open like any other.
TEST(OpenForReadingWindowsTest, LongPathsOpen) {
  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::string rel;
  for (int i = 0; i < 6; ++i) {
    rel += std::string(60, static_cast<char>('a' + i));
    ASSERT_TRUE(CreateDirectoryW(reinterpret_cast<const wchar_t*>(library::systemPath(dir.path(rel)).c_str()),
                                 nullptr));
    rel += "/";
  }
  rel += "song.mp3";
  ASSERT_GT(dir.path(rel).size(), 360u);
  const HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(library::systemPath(dir.path(rel)).c_str()),
                               GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(h, "abc", 3, &wrote, nullptr));
  CloseHandle(h);
  {
    const auto opened = openForReading(dir.path(rel));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->size, 3);
  }
  // Removed here, since the runtime's own removal may stop at the old limit.
  EXPECT_TRUE(DeleteFileW(reinterpret_cast<const wchar_t*>(library::systemPath(dir.path(rel)).c_str())));
  while (rel.find('/') != std::string::npos) {
    rel.erase(rel.rfind('/'));
    EXPECT_TRUE(RemoveDirectoryW(reinterpret_cast<const wchar_t*>(library::systemPath(dir.path(rel)).c_str())));
  }
}

}  // namespace
}  // namespace lyravale::web
