// The lock that keeps one server per data folder: a file in the folder held
// open and locked for the life of the process. The system releases it when the
// process ends in any way, a kill included, so a stale lock never stays behind.
// One implementation per system (lock_posix.cc, lock_windows.cc).
#pragma once

#include <string>

namespace lyravale::store {

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  ~FolderLock();

  // Takes the lock on the file at `path` (UTF-8), creating it when missing. On
  // failure returns false and sets `busy` when another process holds it, or
  // `error` to the system's text otherwise.
  bool acquire(const std::string& path, bool& busy, std::string& error);
  bool held() const { return handle_ != kNone; }

 private:
  static constexpr long long kNone = -1;
  long long handle_ = kNone;  // a descriptor or a HANDLE
};

}  // namespace lyravale::store
