#include "pc-library/library/utf16.h"

#include <cstdint>

#include "pc-library/library/text.h"

namespace lyravale::library {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::u16string widen(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in (the
    // narrower ranges exclude overlong forms and values above U+10FFFF). E0..EF
    // take 80..BF throughout: ED A0..BF is the generalised form of a surrogate.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEF) {
      len = 3;
    } else if (c == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;
    }
    if (len == 0) {  // a stray continuation byte, C0, C1 or F5..FF
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Take bytes while they fit; a sequence cut short is one replacement for the
    // bytes taken, and the byte that did not fit starts afresh.
    uint32_t cp = c & (0xFF >> (len + 1));
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char b = s[i + k];
      if (k == 1 ? (b < lo || b > hi) : !isContinuation(b)) break;
      cp = (cp << 6) | (b & 0x3F);
    }
    i += k;
    if (k < len) {
      out.push_back(kReplacement);
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
  }
  return out;
}

std::string narrow(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() + utf16.size() / 2);
  const size_t n = utf16.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUtf8(out, u);  // an unpaired surrogate takes the generalised 3-byte form
    }
  }
  return out;
}

}  // namespace lyravale::library
