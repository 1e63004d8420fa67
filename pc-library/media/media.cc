#include "pc-library/media/media.h"

namespace lyravale::media {

std::optional<MediaInfo> readMedia(const std::string&, const ReadOptions&) { return std::nullopt; }

std::optional<MediaInfo> readMediaBytes(std::string_view, std::string_view, const ReadOptions&) {
  return std::nullopt;
}

}  // namespace lyravale::media
