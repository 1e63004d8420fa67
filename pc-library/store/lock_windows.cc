#include <windows.h>

#include "pc-library/library/utf16.h"
#include "pc-library/store/lock.h"

namespace lyravale::store {

namespace {

HANDLE handleOf(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string wide(reinterpret_cast<const char16_t*>(text), n);
  LocalFree(text);
  while (!wide.empty() && (wide.back() == u'\r' || wide.back() == u'\n' || wide.back() == u' ')) wide.pop_back();
  if (wide.empty()) return "error " + std::to_string(code);
  return library::narrow(wide);
}

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (held()) CloseHandle(handleOf(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (held()) CloseHandle(handleOf(handle_));
}

bool FolderLock::acquire(const std::string& path, bool& busy, std::string& error) {
  busy = false;
  const std::u16string wide = library::widen(path);
  // Opened without sharing: a second open, by any process, fails while this
  // handle lives.
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    busy = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    error = errorText(code);
    return false;
  }
  if (held()) CloseHandle(handleOf(handle_));
  handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
  return true;
}

}  // namespace lyravale::store
