#include "pc-library/web/json.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "pc-library/web/bytes.h"

namespace lyravale::web {
namespace {

// What a byte needs when it starts a character: kPlain bytes are copied as part of
// a run, kEscape bytes have an entry in kEscapes, kMulti bytes start (or fail to
// start) a multi-byte sequence.
enum : unsigned char { kPlain = 0, kEscape = 1, kMulti = 2 };

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = kEscape;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = kEscape;
  for (int b = 0x80; b < 0x100; ++b) c[b] = kMulti;
  return c;
}
constexpr std::array<unsigned char, 256> kClasses = makeClasses();

// The escape of every kEscape byte.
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

void appendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    // Skip plain text eight bytes at a time, then byte by byte up to the byte that
    // needs attention (or the end).
    for (uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (!plain8(w)) break;
    }
    while (i < n && kClasses[p[i]] == kPlain) ++i;
    if (i == n) break;
    const unsigned char cls = kClasses[p[i]];
    std::string_view replacement;
    std::size_t used = 1;
    if (cls == kEscape) {
      replacement = escapeOf(p[i]);
    } else {
      const std::size_t len = utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        replacement = kReplacement;
      } else if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript source.
        replacement = p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        used = 3;
      } else {
        i += len;  // a valid character stays part of the run
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    out.append(replacement);
    i += used;
    run = i;
  }
  out.append(text.data() + run, n - run);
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
