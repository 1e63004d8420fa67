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
// The same without the quotes: what goes between them.
void appendJsonText(std::string& out, std::string_view text);
// True when appendJsonString() writes `text` unchanged between the quotes.
bool jsonUnchanged(std::string_view text);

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
  // Like string(), for a value that needs no escaping (the same rule as for
  // plainKey), copied without being scanned.
  void plainString(std::string_view value);
  void integer(int64_t value);
  void boolean(bool value);
  void null();
  // A value already in JSON form (a number's digits), copied as it is.
  void rawValue(std::string_view json);
  // Reserves room for `bytes` more output, for large replies built in one go.
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // The text itself, for a writer that takes over the bytes of a finished value.
  std::string& raw() { return out_; }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// Writes the writer's text and one line feed to the reply's body in one piece.
void jsonReply(Reply& reply, JsonWriter&& json);

}  // namespace lyravale::web
