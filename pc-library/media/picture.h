// Pictures for cover art: the type of a picture's bytes, and a scaled copy as
// JPEG. stb (stb_image, stb_image_resize, stb_image_write) does the work behind
// this header (picture.cc alone includes it). Pure functions of bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lyravale::media {

// Bounds beyond which a picture is refused and never decoded.
inline constexpr std::size_t kMaxPictureBytes = 16u << 20;    // 16 MiB of encoded bytes
inline constexpr int64_t kMaxPicturePixels = 8192LL * 8192;  // width × height
inline constexpr int kMaxPictureSide = 16384;                // either side

// The media type of a picture from its first bytes: "image/jpeg", "image/png",
// "image/gif", "image/webp" or "image/bmp"; nullopt for anything else.
std::optional<std::string_view> pictureType(std::string_view bytes);

struct PictureSize {
  int width = 0, height = 0;
};
// The dimensions a picture's header claims, without decoding it; nullopt when
// the bytes are not a picture stb can read.
std::optional<PictureSize> pictureSize(std::string_view bytes);

enum class ScaleError {
  kTooLarge,  // more bytes, pixels or a longer side than the bounds above
  kCorrupt,   // not a picture, or it failed to decode
};

struct Scaled {
  std::string jpeg;  // the encoded JPEG, empty on error
  std::optional<ScaleError> error;
  int width = 0, height = 0;  // of the result
};

// The picture scaled to fit within `size` × `size` pixels, its aspect kept and
// never enlarged (a smaller picture keeps its dimensions), encoded as JPEG.
// `size` below 1 is read as 1. Checks the bounds on the header before decoding.
Scaled scalePicture(std::string_view bytes, int size);

}  // namespace lyravale::media
