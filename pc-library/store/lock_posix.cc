#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc-library/store/lock.h"

namespace lyravale::store {

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (held()) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (held()) ::close(static_cast<int>(handle_));
}

bool FolderLock::acquire(const std::string& path, bool& busy, std::string& error) {
  busy = false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // An open file description lock: held by this descriptor, not by the process,
  // so that SQLite's own POSIX locks on other files never disturb it.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int e = errno;
    ::close(fd);
    busy = e == EAGAIN || e == EACCES;
    error = std::strerror(e);
    return false;
  }
  if (held()) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return true;
}

}  // namespace lyravale::store
