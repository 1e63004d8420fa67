// Checkers shared by the fuzz targets: a UTF-8 reader written apart from the
// server's own, a strict JSON reader and a reader for the XML subset our replies
// use. Each reader accepts exactly the forms our writers are allowed to produce
// and decodes what it read, so a target can compare values with its input.
//
// A failed check prints what failed and aborts, which libFuzzer reports as a crash
// and saves the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lyravale::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  near: ");
    for (unsigned char c : detail.substr(0, 300)) {
      if (c >= 0x20 && c < 0x7f) {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Reads one UTF-8 character at `s[i]`. Returns its length and sets `cp`, or 0 when
// the bytes there are not a well-formed sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
inline std::size_t readUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = readUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline bool xmlChar(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The text a writer must reproduce for `s`: every byte that does not begin a valid
// UTF-8 sequence becomes U+FFFD, and with `xml` so does every character outside
// the XML character range.
inline std::string repaired(std::string_view s, bool xml) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = readUtf8(s, i, cp);
    if (n == 0 || (xml && !xmlChar(cp))) {
      out += "\xEF\xBF\xBD";
      i += n == 0 ? 1 : n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- JSON -------------------------------------------------------------------

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  std::string text;  // String: the decoded text; Number and Bool: the literal
  std::vector<JsonValue> items;   // Array: the elements; Object: the member values
  std::vector<std::string> names;  // Object: the member names, in document order

  const JsonValue* member(std::string_view name) const {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return &items[k];
    }
    return nullptr;
  }
};

// A strict reader of compact JSON as our writer produces it: no white space
// outside strings, strings of valid UTF-8 without raw control characters, and the
// characters that our escape table sends as escapes ("<", ">", "&", U+2028,
// U+2029) never raw. Fails (aborts) on anything else.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // Reads one value that must fill the whole text.
  JsonValue document() {
    JsonValue v = value(0);
    check(i_ == s_.size(), "json: trailing text", rest());
    return v;
  }

 private:
  std::string_view rest() const { return s_.substr(std::min(i_, s_.size())); }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void expect(char c) {
    check(at(c), "json: unexpected character", rest());
    ++i_;
  }

  JsonValue value(int depth) {
    check(depth < 64, "json: nested too deeply");
    check(i_ < s_.size(), "json: value missing");
    JsonValue v;
    switch (s_[i_]) {
      case '{': {
        v.kind = JsonValue::Kind::Object;
        ++i_;
        if (at('}')) {
          ++i_;
          return v;
        }
        for (;;) {
          check(at('"'), "json: member name expected", rest());
          v.names.push_back(string());
          expect(':');
          v.items.push_back(value(depth + 1));
          if (at(',')) {
            ++i_;
            continue;
          }
          expect('}');
          return v;
        }
      }
      case '[': {
        v.kind = JsonValue::Kind::Array;
        ++i_;
        if (at(']')) {
          ++i_;
          return v;
        }
        for (;;) {
          v.items.push_back(value(depth + 1));
          if (at(',')) {
            ++i_;
            continue;
          }
          expect(']');
          return v;
        }
      }
      case '"':
        v.kind = JsonValue::Kind::String;
        v.text = string();
        return v;
      case 't':
        return literal("true", JsonValue::Kind::Bool);
      case 'f':
        return literal("false", JsonValue::Kind::Bool);
      case 'n':
        return literal("null", JsonValue::Kind::Null);
      default:
        return number();
    }
  }

  JsonValue literal(std::string_view word, JsonValue::Kind kind) {
    check(s_.substr(i_).starts_with(word), "json: bad literal", rest());
    i_ += word.size();
    JsonValue v;
    v.kind = kind;
    v.text = word;
    return v;
  }

  // -?(0|[1-9][0-9]*) — our writer produces integers only.
  JsonValue number() {
    const std::size_t start = i_;
    if (at('-')) ++i_;
    check(i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9', "json: bad number", rest());
    if (at('0')) {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    v.text = s_.substr(start, i_ - start);
    return v;
  }

  unsigned hex4() {
    check(i_ + 4 <= s_.size(), "json: short \\u escape", rest());
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("json: bad hex digit", rest());
      }
    }
    return v;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      check(i_ < s_.size(), "json: unterminated string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      check(c >= 0x20, "json: raw control character in string", rest());
      check(c != '<' && c != '>' && c != '&', "json: raw <, > or & in string", rest());
      if (c == '\\') {
        ++i_;
        check(i_ < s_.size(), "json: unterminated escape");
        const char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            char32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              check(s_.substr(i_).starts_with("\\u"), "json: lone high surrogate", rest());
              i_ += 2;
              const unsigned lo = hex4();
              check(lo >= 0xDC00 && lo <= 0xDFFF, "json: bad low surrogate", rest());
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              check(cp < 0xDC00 || cp > 0xDFFF, "json: lone low surrogate", rest());
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            fail("json: unknown escape", rest());
        }
        continue;
      }
      char32_t cp;
      const std::size_t n = readUtf8(s_, i_, cp);
      check(n > 0, "json: invalid UTF-8 in string", rest());
      check(cp != 0x2028 && cp != 0x2029, "json: raw U+2028 or U+2029", rest());
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- XML --------------------------------------------------------------------

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // decoded, in order
  std::vector<XmlElement> children;

  const std::string* attribute(std::string_view n) const {
    for (const auto& [k, v] : attributes) {
      if (k == n) return &v;
    }
    return nullptr;
  }
};

// A reader for the XML our replies use: one root element, elements with quoted
// attributes and element children only (no text, comments, declarations or
// self-closing tags), nothing after the root. Attribute values must be valid UTF-8
// of XML characters in which quotation marks, apostrophes, "<", ">", tab, line feed
// and carriage return appear only as the references our escape table writes, and
// "&" only to begin one of those references.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : s_(text) {}

  XmlElement document() {
    XmlElement root = element(0);
    check(i_ == s_.size(), "xml: text after the root element", rest());
    return root;
  }

 private:
  std::string_view rest() const { return s_.substr(std::min(i_, s_.size())); }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void expect(char c) {
    check(at(c), "xml: unexpected character", rest());
    ++i_;
  }

  static bool nameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  }

  std::string name() {
    const std::size_t start = i_;
    check(i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z') || s_[i_] == '_'),
          "xml: bad name start", rest());
    while (i_ < s_.size() && nameByte(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  XmlElement element(int depth) {
    check(depth < 64, "xml: nested too deeply");
    XmlElement e;
    expect('<');
    e.name = name();
    while (at(' ')) {
      ++i_;
      std::string attr = name();
      check(e.attribute(attr) == nullptr, "xml: attribute given twice", attr);
      expect('=');
      expect('"');
      e.attributes.emplace_back(std::move(attr), attributeValue());
      expect('"');
    }
    expect('>');
    while (s_.substr(i_).starts_with("<") && !s_.substr(i_).starts_with("</")) e.children.push_back(element(depth + 1));
    check(s_.substr(i_).starts_with("</"), "xml: end tag expected", rest());
    i_ += 2;
    check(name() == e.name, "xml: end tag does not match", rest());
    expect('>');
    return e;
  }

  std::string attributeValue() {
    static const std::map<std::string_view, std::string_view> kReferences = {
        {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},    {"&#34;", "\""},
        {"&#39;", "'"},  {"&#x9;", "\t"}, {"&#xA;", "\n"}, {"&#xD;", "\r"},
    };
    std::string out;
    for (;;) {
      check(i_ < s_.size(), "xml: unterminated attribute value");
      const char c = s_[i_];
      if (c == '"') return out;
      check(c != '<' && c != '>' && c != '\'', "xml: raw <, > or ' in attribute value", rest());
      check(c != '\t' && c != '\n' && c != '\r', "xml: raw white space control in attribute value", rest());
      if (c == '&') {
        const std::size_t semi = s_.find(';', i_);
        check(semi != std::string_view::npos, "xml: unterminated reference", rest());
        const auto it = kReferences.find(s_.substr(i_, semi - i_ + 1));
        check(it != kReferences.end(), "xml: reference outside the allowed set", rest());
        out.append(it->second);
        i_ = semi + 1;
        continue;
      }
      char32_t cp;
      const std::size_t n = readUtf8(s_, i_, cp);
      check(n > 0, "xml: invalid UTF-8", rest());
      check(xmlChar(cp), "xml: character outside the XML range", rest());
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Splits `data` at every NUL byte (a trailing NUL gives a last empty part).
// True for the characters of an HTTP token (a header field name).
inline bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A short run of decimal digits (a status, a length, an error code) as a number;
// fails on anything else.
inline int64_t shortDecimal(std::string_view v, const char* what) {
  check(!v.empty() && v.size() < 19, what, v);
  int64_t n = 0;
  for (char c : v) {
    check(c >= '0' && c <= '9', what, v);
    n = n * 10 + (c - '0');
  }
  return n;
}

inline std::vector<std::string> splitAtNul(const uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  return parts;
}

}  // namespace lyravale::fuzz
