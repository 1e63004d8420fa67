// Pictures for cover art: the type of a picture's bytes, and a scaled copy as
// JPEG. stb (stb_image, stb_image_resize, stb_image_write) does the work behind
// this header (picture.cc alone includes it). Pure functions of bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// the bytes are not a picture stb can read. A JPEG, PNG, GIF or BMP header that
// claims more than the bounds allow gives its claim, whether or not stb could
// read the rest (stb is built to refuse sides beyond kMaxPictureSide).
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
// never enlarged (a smaller picture keeps its dimensions), encoded as a 3-channel
// JPEG of quality 85: grey becomes RGB, alpha is laid over white. `size` below 1
// is read as 1. Checks the bounds on the header before decoding. A WebP (which
// stb cannot decode) gives kCorrupt.
Scaled scalePicture(std::string_view bytes, int size);

// The picture decoded once and scaled to each of `sizes` (as scalePicture's
// `size`), one result per size in order; every result carries the same error
// when the picture cannot be decoded. Large JPEGs are decoded row by row into
// the reductions, without a full-size copy of their pixels.
std::vector<Scaled> scalePictureTo(std::string_view bytes, const std::vector<int>& sizes);

// The memory, in bytes, that decoding a picture with these bytes may take at its
// peak, from its header alone (read by our own code, not by stb): what the
// server budgets before it asks for a decode. nullopt when the bytes are not a
// picture of a type that is decoded or claim more than the bounds allow.
std::optional<std::size_t> decodeCost(std::string_view bytes);

// The size scalePicture gives a `source` picture for `size`: within size × size,
// the aspect kept (rounded to the nearest pixel, at least 1), never larger than
// `source`. `size` below 1 is read as 1.
PictureSize fitWithin(PictureSize source, int size);

// The steps of scalePicture, apart so that each can be measured and checked.
// scalePicture itself reduces straight from the decoder's pixels, so it does not
// pay for decodePicture's full-size RGB copy.

// 8-bit RGB pixels, rows top to bottom, 3 bytes per pixel.
struct Pixels {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

struct Decoded {
  Pixels pixels;  // empty on error
  std::optional<ScaleError> error;
};

// Decodes a JPEG, PNG, GIF or BMP picture to RGB after checking the bounds on its
// header. Grey becomes RGB; a picture with alpha is laid over white; a 16-bit PNG
// is read as 8-bit. The memory used while decoding is bounded by the header's
// dimensions, so corrupt data that claims to expand further fails as kCorrupt.
Decoded decodePicture(std::string_view bytes);

// `pixels` reduced to `target`, which must be no larger than `pixels` on either
// side: a box average by the whole factor, then a filtered resize for what
// remains. Returns empty pixels when `target` is larger, when `pixels` holds
// fewer or more bytes than its size says, or when memory runs out.
Pixels reducePixels(const Pixels& pixels, PictureSize target);

// `pixels` encoded as a baseline 3-channel JPEG; empty on failure.
std::string encodeJpeg(const Pixels& pixels, int quality = 85);

}  // namespace lyravale::media
