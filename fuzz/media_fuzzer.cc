// Feeds the media reader (TagLib behind our streams, the ADTS walk, our ID3v2 and
// Vorbis comment decoding) through the media helper's entry point, the function
// that answers one request in the helper process, and reads its reply back as
// the server does.
//
// Input: one byte that picks the name hint (its low three bits) and the options
// (pictures with their data, with a small limit, lyrics), then the file. Checks
// that a result has audio, a known format, texts of valid UTF-8 without NULs
// trimmed at both ends, genres neither empty nor repeated, the front cover first,
// and picture data and lyrics within their bounds, only the first picture's data
// carried across.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pc-library/media/helper_protocol.h"
#include "pc-library/media/lyrics.h"
#include "pc-library/media/media.h"

namespace {

using namespace lyravale::media;
using lyravale::fuzz::check;

constexpr const char* kNames[8] = {"a.mp3", "a.m4a", "a.aac", "a.flac", "a.ogg", "a.opus", "a.wav", "a"};
constexpr std::string_view kFormats[] = {"mp3",      "m4a",      "aac",       "flac", "ogg-vorbis",
                                         "ogg-opus", "ogg-flac", "ogg-speex", "wav"};

void checkText(std::string_view s, const char* what) {
  check(lyravale::fuzz::validUtf8(s), what, s);
  check(s.find('\0') == std::string_view::npos, what, s);
  auto edge = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  check(s.empty() || (!edge(s.front()) && !edge(s.back())), what, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReadOptions options;
  options.pictureData = (mode & 0x10) != 0;
  options.lyrics = (mode & 0x20) != 0;
  if (mode & 0x40) options.maxPictureBytes = 64;

  ReadRequest request;
  request.path = kNames[mode & 7];
  request.bytes = std::string(bytes);
  request.options = options;
  const std::optional<std::optional<MediaInfo>> reply = decodeReadReply(answerRequest(encodeRead(request, true)));
  check(reply.has_value(), "a reply the server cannot read");
  const std::optional<MediaInfo>& m = *reply;
  if (!m) return 0;
  check(std::find(std::begin(kFormats), std::end(kFormats), m->format) != std::end(kFormats), "unknown format",
        m->format);
  check(m->durationMs > 0 && m->sampleRate > 0, "a result without audio");
  check(m->bitRate >= 0 && m->channels >= 0 && m->bitDepth >= 0, "a negative audio property");
  check(m->track >= 0 && m->trackTotal >= 0 && m->disc >= 0 && m->discTotal >= 0 && m->year >= 0,
        "a negative number");
  checkText(m->title, "title");
  checkText(m->artist, "artist");
  checkText(m->album, "album");
  checkText(m->albumArtist, "album artist");
  checkText(m->lyrics, "lyrics");
  check(m->lyrics.size() <= kMaxLyricsBytes, "lyrics beyond the limit");
  check(options.lyrics || m->lyrics.empty(), "lyrics not asked for");
  for (std::size_t i = 0; i < m->genres.size(); ++i) {
    checkText(m->genres[i], "genre");
    check(!m->genres[i].empty(), "an empty genre");
    check(std::find(m->genres.begin(), m->genres.begin() + static_cast<std::ptrdiff_t>(i), m->genres[i]) ==
              m->genres.begin() + static_cast<std::ptrdiff_t>(i),
          "a repeated genre", m->genres[i]);
  }
  bool other = false;
  for (const Picture& p : m->pictures) {
    check(p.data.empty() || &p == &m->pictures.front(), "data of a picture that is not served");
    check(p.data.empty() || p.data.size() == p.size, "picture data and size differ");
    check(p.data.size() <= options.maxPictureBytes, "picture data beyond the limit");
    check(options.pictureData || p.data.empty(), "picture data not asked for");
    check(lyravale::fuzz::validUtf8(p.mime), "picture type", p.mime);
    check(!(p.type == 3 && other), "the front cover after another picture");
    other = other || p.type != 3;
  }
  return 0;
}
