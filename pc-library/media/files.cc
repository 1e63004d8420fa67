#include "pc-library/media/files.h"

#include "pc-library/web/file.h"

namespace lyravale::media {

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
  std::optional<web::OpenedFile> opened = openUnlinked(path);
  if (!opened || !opened->size || *opened->size < 0 || static_cast<uint64_t>(*opened->size) > maxBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(*opened->size), '\0');
  // One byte more than the size said, to see a file that grew meanwhile.
  bytes.resize(bytes.size() + 1);
  const std::optional<std::size_t> got = opened->file->readAt(0, bytes.data(), bytes.size());
  if (!got || *got > maxBytes) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

}  // namespace lyravale::media
