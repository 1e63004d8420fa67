// The messages between the server and its media helper, the process that reads
// tags and decodes pictures (helper.h starts it; helper_serve.cc answers it).
// A message on the pipe is a 4-byte little-endian length and that many bytes;
// inside, numbers are little-endian and texts are a 4-byte length and the bytes.
// The helper answers one request with one reply, in order. Pure functions of
// bytes; thread-safe.
//
// Every decoder here reads what the other side may have written wrongly (a
// helper that broke in the middle of a reply): it never reads beyond the bytes
// it is given and returns nullopt on anything short or malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/media/media.h"
#include "pc-library/media/picture.h"

namespace lyravale::media {

// The longest message either side accepts: a picture of kMaxPictureBytes and room
// for the rest.
inline constexpr std::size_t kMaxHelperMessage = kMaxPictureBytes + (4u << 20);

// Most sizes one scale request may ask for.
inline constexpr std::size_t kMaxScaleSizes = 16;

enum class HelperOp : uint8_t {
  kRead = 1,       // read one audio file by its path
  kReadBytes = 2,  // read audio held in the request (the fuzz targets)
  kScale = 3,      // scale one picture held in the request to some sizes
  kReadMany = 4,   // read several audio files by their paths, one reply each
};

// Most files one kReadMany request may name.
inline constexpr std::size_t kMaxReadMany = 256;

struct ReadRequest {
  std::string path;   // kRead: the file; kReadBytes: the name hint
  std::string bytes;  // kReadBytes only
  ReadOptions options;
};

struct ScaleRequest {
  std::string_view bytes;  // the caller's bytes, or those inside a request
  std::vector<int> sizes;  // each as scalePicture's `size`
};

// One size's result: the JPEG and its dimensions, or the reason it failed.
struct ScaledPicture {
  std::optional<ScaleError> error;
  std::string jpeg;
  int width = 0, height = 0;
};

// Makes a request message (without the length in front).
std::string encodeRead(const ReadRequest& request, bool fromBytes);
std::string encodeScale(const ScaleRequest& request);
// Several files by path with the same options (kReadMany).
std::string encodeReadMany(const std::vector<std::string>& paths, const ReadOptions& options);

// The reply to a read: the file's media, or nullopt when it is not audio. Only
// the first picture carries its data, and only when the request asked for it:
// the one picture the server serves is the only one copied across.
std::string encodeReadReply(const std::optional<MediaInfo>& info);
// nullopt for a malformed reply; otherwise what the helper found (itself
// possibly nullopt: not audio).
std::optional<std::optional<MediaInfo>> decodeReadReply(std::string_view reply);

// The reply to kReadMany: one read reply per file, in order; nullopt when
// malformed or of another count.
std::string encodeReadManyReply(const std::vector<std::string>& replies);
std::optional<std::vector<std::optional<MediaInfo>>> decodeReadManyReply(std::string_view reply, std::size_t count);

// The reply to a scale request: one result per size asked for, in order.
std::string encodeScaleReply(const std::vector<ScaledPicture>& results);
std::optional<std::vector<ScaledPicture>> decodeScaleReply(std::string_view reply, std::size_t sizes);

// The helper's side of one exchange: decodes `request`, does the work and returns
// the reply; a request it cannot decode gets an empty reply. This is the whole of
// what the helper does per message, so a fuzz target that feeds it bytes covers
// what a request can reach. Defined in helper_serve.cc.
std::string answerRequest(std::string_view request);

}  // namespace lyravale::media
