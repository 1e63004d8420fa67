#include "pc-library/web/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "pc-library/web/bytes.h"

namespace lyravale::web {
namespace {

// Bytes copied as they are: printable ASCII other than the escaped characters.
constexpr std::array<bool, 256> makePlain() {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  plain['"'] = plain['\\'] = plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}
constexpr std::array<bool, 256> kPlain = makePlain();

// The escape of every ASCII byte that is not plain.
constexpr std::string_view escapeOf(unsigned char c) {
  constexpr std::string_view kControls[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: return kControls[c];
  }
}

// True when none of the 8 bytes is a control byte, a byte >= 0x80 or escaped.
constexpr bool plain8(uint64_t w) {
  const uint64_t hits = controlOrHigh(w) | hasByte(w, '"') | hasByte(w, '\\') |
                        hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&');
  return (hits & kHighs) == 0;
}

}  // namespace

bool jsonUnchanged(std::string_view text) {
  return unchangedText<'"', '\\', '<', '>', '&'>(text, [](const unsigned char* p, std::size_t len) {
    // U+2028 and U+2029 are escaped.
    return !(len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9));
  });
}

void appendJsonText(std::string& out, std::string_view text) {
  // Most texts need nothing: one check, then one copy.
  if (jsonUnchanged(text)) {
    out.append(text);
    return;
  }
  appendEscaped(out, text, kPlain, plain8, [](const unsigned char* p, std::size_t left, std::size_t& used)
                                              -> std::optional<std::string_view> {
    if (p[0] < 0x80) return escapeOf(p[0]);
    const std::size_t len = utf8SequenceLength(p, left);
    if (len == 0) return kReplacement;
    used = len;
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      return p[2] == 0xA8 ? "\\u2028" : "\\u2029";
    }
    return std::nullopt;  // a valid character stays part of the run
  });
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendJsonText(out, text);
  out.push_back('"');
}

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

void JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::plainKey(std::string_view name) {
  separate();
  out_.push_back('"');
  out_.append(name);
  out_.append("\":", 2);
  needComma_ = false;
}

void JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
  needComma_ = true;
}

void JsonWriter::plainString(std::string_view value) {
  separate();
  out_.push_back('"');
  out_.append(value);
  out_.push_back('"');
  needComma_ = true;
}

void JsonWriter::rawValue(std::string_view json) {
  separate();
  out_.append(json);
  needComma_ = true;
}

void JsonWriter::integer(int64_t value) {
  separate();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  needComma_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  needComma_ = true;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  needComma_ = true;
}

void jsonReply(Reply& reply, JsonWriter&& json) {
  std::string text = json.take();
  text.push_back('\n');
  if (reply.body.empty()) {
    // The same single write, without copying a body that may be many megabytes.
    reply.body = std::move(text);
  } else {
    reply.write(text);
  }
}

}  // namespace lyravale::web
