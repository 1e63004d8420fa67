#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

std::vector<FolderFile> listFiles(const std::string& path, bool (*want)(std::string_view name)) {
  std::vector<FolderFile> out;
  DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
  if (dir == nullptr) return out;
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (!want(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(FolderFile{std::string(name), statOf(st)});
  }
  ::closedir(dir);
  return out;
}

}  // namespace lyravale::media
