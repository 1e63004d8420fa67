#include "pc-library/media/picture.h"

namespace lyravale::media {

std::optional<std::string_view> pictureType(std::string_view) { return std::nullopt; }
std::optional<PictureSize> pictureSize(std::string_view) { return std::nullopt; }
Scaled scalePicture(std::string_view, int) { return Scaled{{}, ScaleError::kCorrupt}; }

}  // namespace lyravale::media
