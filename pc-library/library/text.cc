#include "pc-library/library/text.h"

#include <cstdint>
#include <cstring>

#include "pc-library/library/unicode_tables.h"

namespace lyravale::library {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void appendUtf8(std::string& out, char32_t cp) {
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

std::size_t decodeUtf8(std::string_view text, char32_t& cp) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendLowerText(std::string& out, std::string_view text) {
  // ASCII maps to itself except A-Z and stays one byte, so a run of it is written
  // in place; the tables are consulted only from the first other byte on.
  const size_t base = out.size();
  out.resize(base + text.size());
  char* dst = out.data() + base;
  size_t i = 0;
  // Eight bytes at a time while they are all ASCII: bit 7 of a byte of `upper` is
  // set exactly for 'A'..'Z' (no sum carries into the next byte below 0x80).
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (w & kHigh) break;
    const uint64_t upper = ((w + (0x80 - 'A') * kOnes) ^ (w + (0x7F - 'Z') * kOnes)) & kHigh;
    w |= upper >> 2;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) break;
    dst[i] = static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + ('a' - 'A') : b);
  }
  if (i == text.size()) return;
  out.resize(base + i);
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = decodeUtf8(text.substr(i), cp);
    if (len == 0) {
      appendUtf8(out, kReplacement);
      ++i;
      continue;
    }
    appendUtf8(out, lowerCodePoint(cp));
    i += len;
  }
}

std::string lowerText(std::string_view text) {
  std::string out;
  appendLowerText(out, text);
  return out;
}

std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const size_t len = decodeUtf8(text.substr(begin), cp);
    if (len == 0 || !isWhiteSpace(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point (at most 3 continuation
    // bytes), then check that it decodes to exactly the remaining bytes.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp;
    const size_t len = decodeUtf8(text.substr(start, end - start), cp);
    if (len != end - start || !isWhiteSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace lyravale::library
