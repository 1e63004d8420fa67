// Feeds the picture path and the lyrics parser.
//
// Input: one byte that picks the size to scale to (read as signed, times four,
// so sizes below 1 come up too), then the picture. pictureType, pictureSize and
// decodeCost get the picture; the media helper's entry point (the function that
// answers one request in the helper process) scales it to that size and to 300
// in one decode, and its reply is read back as the server does; parseLyrics gets
// the whole input. Checks that each scaled copy is a JPEG of the fitted size and
// that lyrics are valid lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pc-library/media/helper_protocol.h"
#include "pc-library/media/lyrics.h"
#include "pc-library/media/picture.h"

namespace {

using namespace lyravale::media;
using lyravale::fuzz::check;

// Pictures within the bounds but larger than this are not decoded here: the
// decode is proportional to the claim and would only slow the search down.
constexpr int64_t kMaxFuzzedPixels = 1 << 22;

void fuzzPicture(std::string_view picture, int size) {
  if (const auto type = pictureType(picture)) {
    check(*type == "image/jpeg" || *type == "image/png" || *type == "image/gif" || *type == "image/webp" ||
              *type == "image/bmp",
          "pictureType: unknown type");
  }
  const auto claimed = pictureSize(picture);
  if (claimed) check(claimed->width > 0 && claimed->height > 0, "pictureSize: empty size");
  const bool withinBounds = claimed && claimed->width <= kMaxPictureSide && claimed->height <= kMaxPictureSide &&
                            static_cast<int64_t>(claimed->width) * claimed->height <= kMaxPicturePixels;
  if (withinBounds && static_cast<int64_t>(claimed->width) * claimed->height > kMaxFuzzedPixels) return;

  // Read by our own code from the header alone; it must merely survive any bytes.
  (void)decodeCost(picture);
  const std::vector<int> sizes = {size, 300};
  const auto reply = decodeScaleReply(answerRequest(encodeScale(ScaleRequest{picture, sizes})), sizes.size());
  check(reply.has_value(), "a scale reply the server cannot read");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const ScaledPicture& s = (*reply)[i];
    if (s.error) {
      check(s.jpeg.empty(), "scale: bytes with an error");
      check(*s.error == ScaleError::kCorrupt || *s.error == ScaleError::kTooLarge, "scale: unknown error");
      if (!claimed) check(*s.error == ScaleError::kCorrupt, "scale: too large without a size");
      continue;
    }
    check(claimed.has_value() && withinBounds, "scale: decoded what pictureSize refused");
    const PictureSize want = fitWithin(*claimed, sizes[i]);
    check(s.width == want.width && s.height == want.height, "scale: not the fitted size");
    check(pictureType(s.jpeg) == std::optional<std::string_view>("image/jpeg"), "scale: not a JPEG");
    const auto out = pictureSize(s.jpeg);
    check(out && out->width == s.width && out->height == s.height, "scale: JPEG of another size");
  }
}

void fuzzLyrics(std::string_view text) {
  const Lyrics l = parseLyrics(text);
  check(l.lines.size() <= kMaxLyricsLines, "parseLyrics: too many lines");
  for (const std::string* field : {&l.artist, &l.title, &l.lang}) {
    check(lyravale::fuzz::validUtf8(*field), "parseLyrics: tag not UTF-8", *field);
  }
  int64_t last = 0;
  std::size_t textBytes = 0;
  for (const LyricLine& line : l.lines) {
    textBytes += line.text.size();
    check(lyravale::fuzz::validUtf8(line.text), "parseLyrics: line not UTF-8", line.text);
    check(line.text.find_first_of("\r\n") == std::string::npos, "parseLyrics: line break in a line", line.text);
    check(line.startMs >= 0, "parseLyrics: negative start");
    if (l.synced) {
      check(line.startMs >= last, "parseLyrics: lines out of order");
      last = line.startMs;
    } else {
      check(line.startMs == 0, "parseLyrics: start in plain text");
    }
  }
  check(textBytes <= kMaxLyricsTextBytes, "parseLyrics: too much text");
  if (!l.synced && !l.lines.empty()) {
    check(l.lines.front().text.find_first_not_of(" \t") != std::string::npos, "parseLyrics: leading empty line");
    check(l.lines.back().text.find_first_not_of(" \t") != std::string::npos, "parseLyrics: trailing empty line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty()) fuzzPicture(input.substr(1), static_cast<int8_t>(data[0]) * 4);
  if (input.size() <= kMaxLyricsBytes) fuzzLyrics(input);
  return 0;
}
