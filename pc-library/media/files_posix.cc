#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "pc-library/media/files.h"

namespace lyravale::media {
namespace {

FileStat statOf(const struct stat& st) {
  return FileStat{static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<FileStat> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return statOf(st);
}

std::optional<web::OpenedFile> openUnlinked(const std::string& path) {
  // O_NOFOLLOW fails the open of a symbolic link; O_NONBLOCK keeps a FIFO from
  // blocking it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  web::OpenedFile out;
  out.file = std::make_shared<web::OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  out.size = static_cast<int64_t>(st.st_size);
  return out;
}

std::vector<FolderFile> listFiles(const std::string& path, bool (*want)(std::string_view name)) {
  std::vector<FolderFile> out;
  DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
  if (dir == nullptr) return out;
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (!want(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(FolderFile{std::string(name), statOf(st)});
  }
  ::closedir(dir);
  return out;
}

}  // namespace lyravale::media
