// The JSON writer behind every JSON body: compact, with the server's fixed escape
// table (invalid UTF-8 repaired to U+FFFD). Members are written in the order the
// caller gives them; callers that write maps give the names in byte order.
// A JsonWriter is used for one reply only and is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pc-library/web/http.h"

namespace lyravale::web {

// Appends `text` to `out` as a JSON string (quotes included).
void appendJsonString(std::string& out, std::string_view text);

// The length (2 to 4) of the valid multi-byte UTF-8 sequence at the start of `p`
// (`n` bytes available), or 0 when the byte at `p` does not begin one. Overlong
// forms, encoded surrogates (U+D800 to U+DFFF) and values above U+10FFFF are
// invalid. ASCII bytes are not handled here: callers deal with them first.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t n) {
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(p[2])) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would pass U+10FFFF
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Writes a member name inside an object; the value follows with the next call.
  void key(std::string_view name);
  // Like key(), for a name that needs no escaping (plain ASCII other than the
  // quotation mark, backslash, "<", ">" and "&"), copied without being scanned.
  // For the fixed member names of large replies.
  void plainKey(std::string_view name);
  void string(std::string_view value);
  void integer(int64_t value);
  void boolean(bool value);
  void null();
  // Reserves room for `bytes` more output, for large replies built in one go.
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// Writes the writer's text and one line feed to the reply's body in one piece.
void jsonReply(Reply& reply, JsonWriter&& json);

}  // namespace lyravale::web
