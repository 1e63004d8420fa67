/*
 * Answers from a single stat call, which follows links, and turns down everything but regular
 * files.
 */
#include <sys/stat.h>

#include "pc-library/subsonic/filesize.h"

namespace lyravale::subsonic {

std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace lyravale::subsonic
