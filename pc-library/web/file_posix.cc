#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pc-library/web/file.h"

namespace lyravale::web {

OpenFile::~OpenFile() {
  if (handle_ >= 0) ::close(handle_);
}

std::optional<std::size_t> OpenFile::readAt(int64_t offset, char* buffer, std::size_t n) const {
  std::size_t done = 0;
  while (done < n) {
    const off_t at = static_cast<off_t>(offset) + static_cast<off_t>(done);
    const ssize_t got = ::pread(handle_, buffer + done, n - done, at);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::optional<OpenedFile> openForReading(const std::string& path) {
  // O_NONBLOCK keeps a FIFO that carries an audio name from blocking the open;
  // it has no effect on reading regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  OpenedFile out;
  out.file = std::make_shared<OpenFile>(fd);

  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    out.modified = fileTimeFromUnix(static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec));
  }
  // The size is found by seeking to the end and back. When that fails the file
  // is still open: conditional requests are answered first, and only a reply
  // that needs the size fails.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) out.size = static_cast<int64_t>(end);
  return out;
}

}  // namespace lyravale::web
