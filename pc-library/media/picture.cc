#include "pc-library/media/picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace lyravale::media {
namespace {

// Every allocation stb_image makes goes through these, so that one decode can be
// held to a budget: a PNG whose zlib stream expands far beyond what its
// dimensions need, or a JPEG that claims absurd tables, fails as out of memory
// instead of taking gigabytes. Each block carries its size in front of it.
thread_local std::size_t tStbLive = 0;  // bytes stb_image holds on this thread
thread_local std::size_t tStbLimit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

bool stbFits(std::size_t more) { return tStbLive <= tStbLimit && more <= tStbLimit - tStbLive; }

void* stbMalloc(std::size_t n) {
  if (!stbFits(n) || n > std::numeric_limits<std::size_t>::max() - kBlockHeader) return nullptr;
  void* block = std::malloc(n + kBlockHeader);
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  tStbLive += n;
  return static_cast<char*>(block) + kBlockHeader;
}

void stbFree(void* p) {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kBlockHeader;
  std::size_t n;
  std::memcpy(&n, block, sizeof n);
  tStbLive -= n;
  std::free(block);
}

void* stbRealloc(void* p, std::size_t n) {
  if (p == nullptr) return stbMalloc(n);
  char* block = static_cast<char*>(p) - kBlockHeader;
  std::size_t old;
  std::memcpy(&old, block, sizeof old);
  if (n > old && !stbFits(n - old)) return nullptr;
  if (n > std::numeric_limits<std::size_t>::max() - kBlockHeader) return nullptr;
  void* grown = std::realloc(block, n + kBlockHeader);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &n, sizeof n);
  tStbLive = tStbLive - old + n;
  return static_cast<char*>(grown) + kBlockHeader;
}

// Holds stb_image on this thread to `allowance` more bytes than it holds now.
class StbBudget {
 public:
  explicit StbBudget(std::size_t allowance) : saved_(tStbLimit) {
    tStbLimit = allowance > std::numeric_limits<std::size_t>::max() - tStbLive ? std::numeric_limits<std::size_t>::max()
                                                                               : tStbLive + allowance;
  }
  ~StbBudget() { tStbLimit = saved_; }
  StbBudget(const StbBudget&) = delete;
  StbBudget& operator=(const StbBudget&) = delete;

 private:
  std::size_t saved_;
};

}  // namespace
}  // namespace lyravale::media

// stb is compiled here alone, static, with only the decoders cover art needs and
// no file access. Its code is not held to our warning flags.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"  // static, and we call a few
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
// stb 2.27 computes JPEG coefficients from untrusted values in int arithmetic
// that can overflow, and shifts negative ones (values that end up as pixels,
// never as sizes or indexes). The sanitizers that watch memory and bounds still
// watch stb; only these two arithmetic checks are off inside its functions.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("signed-integer-overflow", "shift"))), apply_to = function)
#endif

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_MAX_DIMENSIONS 16384
#define STBI_MALLOC(n) ::lyravale::media::stbMalloc(n)
#define STBI_REALLOC(p, n) ::lyravale::media::stbRealloc(p, n)
#define STBI_FREE(p) ::lyravale::media::stbFree(p)
#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#if defined(__clang__)
#pragma clang attribute pop
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace lyravale::media {

static_assert(STBI_MAX_DIMENSIONS == kMaxPictureSide);

namespace {

uint32_t be16(std::string_view b, std::size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[i]) << 8 | static_cast<unsigned char>(b[i + 1]));
}
uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
uint32_t le16(std::string_view b, std::size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[i + 1]) << 8 | static_cast<unsigned char>(b[i]));
}
uint32_t le32(std::string_view b, std::size_t i) { return le16(b, i + 2) << 16 | le16(b, i); }

enum class Kind { kJpeg, kPng, kGif, kWebp, kBmp };

std::optional<Kind> sniff(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return Kind::kJpeg;
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return Kind::kPng;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Kind::kGif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Kind::kWebp;
  // "BM" alone starts plenty of texts; the size of the header that follows the
  // 14-byte file header must also be one of the known ones.
  if (b.size() >= 18 && b.starts_with("BM")) {
    switch (le32(b, 14)) {
      case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124:
        return Kind::kBmp;
      default:
        break;
    }
  }
  return std::nullopt;
}

// What the start-of-frame segment of a JPEG says: its dimensions, whether it is
// progressive, and each component's sampling factors.
struct JpegFrame {
  uint32_t width = 0, height = 0;
  bool progressive = false;
  int components = 0;
  int h[4] = {}, v[4] = {};
};

// The markers after SOI until the first start of frame (SOF0..SOF15 but DHT, JPG
// and DAC, which share the range), read without stb.
std::optional<JpegFrame> jpegFrame(std::string_view b) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const auto m = static_cast<unsigned char>(b[i + 1]);
    if (m == 0xFF) {
      ++i;  // fill byte
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;
      continue;
    }
    const std::size_t len = be16(b, i + 2);
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (i + 9 > b.size()) return std::nullopt;
      JpegFrame f;
      f.height = be16(b, i + 5);
      f.width = be16(b, i + 7);
      f.progressive = m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE;
      if (i + 10 <= b.size()) {
        const int n = static_cast<unsigned char>(b[i + 9]);
        for (int c = 0; c < std::min(n, 4) && i + 12 + 3 * c <= b.size(); ++c) {
          const auto hv = static_cast<unsigned char>(b[i + 11 + 3 * c]);
          f.h[c] = std::clamp(hv >> 4, 1, 4);
          f.v[c] = std::clamp(hv & 15, 1, 4);
          f.components = c + 1;
        }
      }
      return f;
    }
    if (len < 2) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

// The dimensions the header of a JPEG, PNG, GIF or BMP claims, read without stb,
// so that a claim beyond stb's own limit is known as too large and not corrupt.
std::optional<PictureSize> claimedSize(Kind kind, std::string_view b) {
  const auto size = [](uint64_t w, uint64_t h) -> std::optional<PictureSize> {
    if (w == 0 || h == 0) return std::nullopt;
    const auto clamp = [](uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, std::numeric_limits<int>::max())); };
    return PictureSize{clamp(w), clamp(h)};
  };
  switch (kind) {
    case Kind::kPng:
      if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
      return size(be32(b, 16), be32(b, 20));
    case Kind::kGif:
      if (b.size() < 10) return std::nullopt;
      return size(le16(b, 6), le16(b, 8));
    case Kind::kBmp: {
      if (le32(b, 14) == 12) {
        if (b.size() < 22) return std::nullopt;
        return size(le16(b, 18), le16(b, 20));
      }
      if (b.size() < 26) return std::nullopt;
      const int64_t w = static_cast<int32_t>(le32(b, 18));
      const int64_t h = static_cast<int32_t>(le32(b, 22));  // negative for rows top to bottom
      if (w < 0) return std::nullopt;
      return size(static_cast<uint64_t>(w), static_cast<uint64_t>(h < 0 ? -h : h));
    }
    case Kind::kJpeg: {
      const std::optional<JpegFrame> frame = jpegFrame(b);
      if (!frame) return std::nullopt;
      return size(frame->width, frame->height);
    }
    case Kind::kWebp:
      return std::nullopt;
  }
  return std::nullopt;
}

// stb_image 2.27 does not check that the 16 code counts of a JPEG Huffman table
// add up to at most 256, and writes past the table when they do. Every table
// stb reads follows an FF C4 pair (a DHT marker, maybe after fill bytes), so
// each such pair is read the way stb would read a DHT segment there, and a
// table with too many codes makes the picture corrupt. Pairs inside other data
// can only make a damaged picture look worse; the reads are capped so that
// crafted bytes cannot make this slow.
bool huffmanTablesFit(std::string_view b) {
  const auto at = [&](std::size_t i) -> uint32_t {  // stb reads zeros past the end
    return i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
  };
  std::size_t budget = 64 * b.size() + (1u << 20);
  for (std::size_t p = b.find("\xFF\xC4"); p != std::string_view::npos; p = b.find("\xFF\xC4", p + 1)) {
    std::size_t i = p + 2;
    int64_t left = static_cast<int64_t>(at(i) << 8 | at(i + 1)) - 2;
    i += 2;
    while (left > 0 && i < b.size()) {
      const uint32_t q = at(i++);
      if ((q >> 4) > 1 || (q & 15) > 3) break;  // stb stops here too
      uint32_t codes = 0;
      for (int k = 0; k < 16; ++k) codes += at(i++);
      if (codes > 256) return false;
      i += codes;
      left -= 17 + static_cast<int64_t>(codes);
      if (budget < 17 + codes) return false;
      budget -= 17 + codes;
    }
  }
  return true;
}

// stb_image 2.27 decodes a scan with whatever memory a Huffman table that no
// DHT defined holds, and reads past the table's symbols with it. The copy that
// stb decodes therefore starts with a DHT that defines all eight tables with one
// code each; the picture's own tables come later and replace them, and a scan
// that names a table the picture never defined decodes as garbage, safely.
std::string withDefaultHuffmanTables(std::string_view jpeg) {
  std::string out;
  out.reserve(jpeg.size() + 150);
  out.append(jpeg.substr(0, 2));  // SOI
  out += "\xFF\xC4";
  out += {'\x00', static_cast<char>(2 + 8 * 18)};
  for (int table = 0; table < 8; ++table) {
    out.push_back(static_cast<char>((table / 4) << 4 | (table % 4)));  // DC 0..3, then AC 0..3
    out.push_back('\x01');                                            // one code of 1 bit,
    out.append(15, '\0');
    out.push_back('\0');  // for the symbol 0
  }
  out.append(jpeg.substr(2));
  return out;
}

// stb_image 2.27 copies an empty first IDAT chunk of a PNG to a null pointer
// (memcpy with a null destination, undefined even for no bytes, and the
// compiler may then drop its later checks for a missing IDAT). Such a PNG is
// refused; its chunks are walked the way stb walks them.
bool firstIdatHasData(std::string_view b) {
  for (std::size_t i = 8; i + 8 <= b.size();) {
    const uint32_t length = be32(b, i);
    if (b.substr(i + 4, 4) == "IDAT") return length > 0;
    if (b.substr(i + 4, 4) == "IEND") return true;
    if (length > b.size()) return true;  // stb stops at the truncation
    i += 12 + static_cast<std::size_t>(length);
  }
  return true;
}

bool beyondBounds(PictureSize s) {
  return s.width > kMaxPictureSide || s.height > kMaxPictureSide ||
         static_cast<int64_t>(s.width) * s.height > kMaxPicturePixels;
}

struct StbInfo {
  PictureSize size;
  int channels = 0;
};

std::optional<StbInfo> stbInfo(Kind kind, std::string_view b) {
  if (kind == Kind::kJpeg && !huffmanTablesFit(b)) return std::nullopt;
  // Reading a header needs a decoder's state and nothing in proportion to the
  // picture.
  StbBudget budget(1u << 20);
  StbInfo info;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(b.data()), static_cast<int>(b.size()),
                             &info.size.width, &info.size.height, &info.channels)) {
    return std::nullopt;
  }
  // stb gives a BMP whose rows run top to bottom its negative height here, and
  // the positive one when it decodes it.
  if (info.size.height < 0 && info.size.height != std::numeric_limits<int>::min()) info.size.height = -info.size.height;
  if (info.size.width < 1 || info.size.height < 1) return std::nullopt;
  return info;
}

struct StbImageFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

// A picture as stb decoded it: 3 bytes per pixel (RGB), or 4 (RGB and alpha, or
// RGB and a filler byte when `alpha` is false).
struct StbPixels {
  std::unique_ptr<stbi_uc, StbImageFree> data;
  int width = 0, height = 0, channels = 0;
  bool alpha = false;
};

// Decodes `bytes` after every check on them; returns the error or nullopt.
// The checks made on a picture before stb decodes it; the error, or its kind and
// what stb's header reading gave.
std::optional<ScaleError> checkPicture(std::string_view bytes, Kind& kind, StbInfo& info) {
  if (bytes.size() > kMaxPictureBytes) return ScaleError::kTooLarge;
  const auto sniffed = sniff(bytes);
  if (!sniffed || *sniffed == Kind::kWebp) return ScaleError::kCorrupt;
  kind = *sniffed;
  if (const auto claim = claimedSize(kind, bytes); claim && beyondBounds(*claim)) return ScaleError::kTooLarge;
  const auto read = stbInfo(kind, bytes);
  if (!read) return ScaleError::kCorrupt;
  info = *read;
  if (beyondBounds(info.size)) return ScaleError::kTooLarge;
  if (kind == Kind::kPng && !firstIdatHasData(bytes)) return ScaleError::kCorrupt;
  return std::nullopt;
}

std::optional<ScaleError> decodeStb(std::string_view bytes, StbPixels& out) {
  Kind checkedKind;
  StbInfo checked;
  if (const auto error = checkPicture(bytes, checkedKind, checked)) return error;
  const std::optional<Kind> kind = checkedKind;
  const std::optional<StbInfo> info = checked;

  const int w = info->size.width, h = info->size.height;
  const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  out.alpha = info->channels == 2 || info->channels == 4;
  // stb converts a JPEG's colours with SIMD only for four channels out.
  out.channels = out.alpha || *kind == Kind::kJpeg ? 4 : 3;
  std::string primed;
  std::string_view input = bytes;
  if (*kind == Kind::kJpeg) {
    primed = withDefaultHuffmanTables(bytes);
    input = primed;
  }
  int dw = 0, dh = 0, channels = 0;
  {
    // Enough for the largest decoder state of these formats (a progressive JPEG
    // keeps coefficients and planes for four components; a 16-bit RGBA PNG holds
    // its inflated rows, its pixels and their 8-bit copy at once) plus the
    // encoded bytes copied in pieces.
    StbBudget budget(32 * pixels + 2 * bytes.size() + (4u << 20));
    out.data.reset(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(input.data()),
                                         static_cast<int>(input.size()), &dw, &dh, &channels, out.channels));
  }
  if (!out.data || dw != w || dh != h) {
    out.data.reset();
    return ScaleError::kCorrupt;
  }
  out.width = w;
  out.height = h;
  return std::nullopt;
}

// Over white: c·a + 255·(1 − a), rounded.
uint8_t overWhite(uint32_t c, uint32_t a) { return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255); }

Pixels toRgb(const StbPixels& in) {
  Pixels out;
  out.width = in.width;
  out.height = in.height;
  const std::size_t pixels = static_cast<std::size_t>(in.width) * static_cast<std::size_t>(in.height);
  const stbi_uc* p = in.data.get();
  if (in.channels == 3) {
    out.rgb.assign(p, p + pixels * 3);
    return out;
  }
  out.rgb.resize(pixels * 3);
  uint8_t* q = out.rgb.data();
  if (in.alpha) {
    for (std::size_t i = 0; i < pixels; ++i, p += 4, q += 3) {
      q[0] = overWhite(p[0], p[3]);
      q[1] = overWhite(p[1], p[3]);
      q[2] = overWhite(p[2], p[3]);
    }
    return out;
  }
  for (std::size_t i = 0; i < pixels; ++i, p += 4, q += 3) {
    q[0] = p[0];
    q[1] = p[1];
    q[2] = p[2];
  }
  return out;
}

// Averages `f` × `f` blocks of `C`-byte pixels into RGB; a last partial column
// or row of blocks is dropped, which is less than one pixel of the result. Each
// band of `f` rows is first summed down the columns (a loop the compiler
// vectorises), then across. With alpha the average is of the pixels laid over
// white: the sums of c·a and of a give it exactly, with one division per result.
template <int C, bool kAlpha>
Pixels boxReduce(const uint8_t* data, int width, int height, int f) {
  static_assert(C == 3 || C == 4);
  static_assert(!kAlpha || C == 4);
  Pixels out;
  out.width = width / f;
  out.height = height / f;
  const std::size_t ow = static_cast<std::size_t>(out.width);
  const std::size_t usedPixels = ow * static_cast<std::size_t>(f);  // of a row, that blocks cover
  const std::size_t used = usedPixels * C;
  const std::size_t inStride = static_cast<std::size_t>(width) * C;
  const uint64_t area = static_cast<uint64_t>(f) * static_cast<uint64_t>(f);
  out.rgb.resize(ow * static_cast<std::size_t>(out.height) * 3);
  std::vector<uint32_t> column(used);  // at most 255 × 255 × 16384, under 2^32
  for (int oy = 0; oy < out.height; ++oy) {
    std::fill(column.begin(), column.end(), 0u);
    for (int r = 0; r < f; ++r) {
      const uint8_t* row = data + static_cast<std::size_t>(oy * f + r) * inStride;
      uint32_t* c = column.data();
      if constexpr (kAlpha) {
        for (std::size_t x = 0; x < used; x += 4) {
          const uint32_t a = row[x + 3];
          c[x] += row[x] * a;
          c[x + 1] += row[x + 1] * a;
          c[x + 2] += row[x + 2] * a;
          c[x + 3] += a;
        }
      } else {
        for (std::size_t x = 0; x < used; ++x) c[x] += row[x];
      }
    }
    uint8_t* dst = out.rgb.data() + static_cast<std::size_t>(oy) * ow * 3;
    const uint32_t* c = column.data();
    for (std::size_t ox = 0; ox < ow; ++ox, dst += 3) {
      uint64_t s0 = 0, s1 = 0, s2 = 0, sa = 0;
      for (int k = 0; k < f; ++k, c += C) {
        s0 += c[0];
        s1 += c[1];
        s2 += c[2];
        if constexpr (kAlpha) sa += c[3];
      }
      if constexpr (kAlpha) {
        const uint64_t white = 255 * (area * 255 - sa), d = 255 * area;
        dst[0] = static_cast<uint8_t>((s0 + white + d / 2) / d);
        dst[1] = static_cast<uint8_t>((s1 + white + d / 2) / d);
        dst[2] = static_cast<uint8_t>((s2 + white + d / 2) / d);
      } else {
        dst[0] = static_cast<uint8_t>((s0 + area / 2) / area);
        dst[1] = static_cast<uint8_t>((s1 + area / 2) / area);
        dst[2] = static_cast<uint8_t>((s2 + area / 2) / area);
      }
    }
  }
  return out;
}

// The filter for what remains after the box: `from` to `target`, no larger.
Pixels filterResize(const Pixels& from, PictureSize target) {
  Pixels out;
  out.width = target.width;
  out.height = target.height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  if (!stbir_resize_uint8(from.rgb.data(), from.width, from.height, 0, out.rgb.data(), out.width, out.height, 0, 3)) {
    return {};
  }
  return out;
}

int wholeFactor(int width, int height, PictureSize target) {
  return std::min(width / target.width, height / target.height);
}

void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string_view> pictureType(std::string_view bytes) {
  const auto kind = sniff(bytes);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::kJpeg: return "image/jpeg";
    case Kind::kPng: return "image/png";
    case Kind::kGif: return "image/gif";
    case Kind::kWebp: return "image/webp";
    case Kind::kBmp: return "image/bmp";
  }
  return std::nullopt;
}

std::optional<PictureSize> pictureSize(std::string_view bytes) {
  const auto kind = sniff(bytes);
  if (!kind || *kind == Kind::kWebp) return std::nullopt;
  if (const auto claim = claimedSize(*kind, bytes); claim && beyondBounds(*claim)) return claim;
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const auto info = stbInfo(*kind, bytes);
  if (!info) return std::nullopt;
  return info->size;
}

PictureSize fitWithin(PictureSize source, int size) {
  size = std::max(size, 1);
  const int64_t w = std::max(source.width, 1), h = std::max(source.height, 1);
  if (w <= size && h <= size) return {static_cast<int>(w), static_cast<int>(h)};
  if (w >= h) return {size, static_cast<int>(std::max<int64_t>(1, (h * size + w / 2) / w))};
  return {static_cast<int>(std::max<int64_t>(1, (w * size + h / 2) / h)), size};
}

Decoded decodePicture(std::string_view bytes) {
  Decoded d;
  StbPixels raw;
  d.error = decodeStb(bytes, raw);
  if (!d.error) d.pixels = toRgb(raw);
  return d;
}

Pixels reducePixels(const Pixels& pixels, PictureSize target) {
  if (target.width < 1 || target.height < 1 || target.width > pixels.width || target.height > pixels.height ||
      pixels.rgb.size() != static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) * 3) {
    return {};
  }
  if (target.width == pixels.width && target.height == pixels.height) return pixels;
  const int f = wholeFactor(pixels.width, pixels.height, target);
  if (f < 2) return filterResize(pixels, target);
  Pixels boxed = boxReduce<3, false>(pixels.rgb.data(), pixels.width, pixels.height, f);
  if (boxed.width == target.width && boxed.height == target.height) return boxed;
  return filterResize(boxed, target);
}

std::string encodeJpeg(const Pixels& pixels, int quality) {
  std::string jpeg;
  if (pixels.width < 1 || pixels.height < 1 ||
      pixels.rgb.size() != static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) * 3) {
    return jpeg;
  }
  if (!stbi_write_jpg_to_func(appendBytes, &jpeg, pixels.width, pixels.height, 3, pixels.rgb.data(),
                              std::clamp(quality, 1, 100))) {
    jpeg.clear();
  }
  return jpeg;
}

namespace {

// stb's pixels reduced by the whole factor `f` (none below 2), as RGB. The box
// reduction reads the pixels as they are, so a picture reduced by a whole factor
// is never copied to RGB at full size.
Pixels reduceWhole(const StbPixels& raw, int f) {
  if (f < 2) return toRgb(raw);
  if (raw.channels == 3) return boxReduce<3, false>(raw.data.get(), raw.width, raw.height, f);
  if (raw.alpha) return boxReduce<4, true>(raw.data.get(), raw.width, raw.height, f);
  return boxReduce<4, false>(raw.data.get(), raw.width, raw.height, f);
}

}  // namespace

Scaled scalePicture(std::string_view bytes, int size) {
  Scaled result;
  StbPixels raw;
  result.error = decodeStb(bytes, raw);
  if (result.error) return result;
  const PictureSize target = fitWithin({raw.width, raw.height}, size);
  const int f = wholeFactor(raw.width, raw.height, target);
  Pixels scaled = reduceWhole(raw, f);
  raw.data.reset();
  if (scaled.width != target.width || scaled.height != target.height) scaled = filterResize(scaled, target);
  std::string jpeg = encodeJpeg(scaled);
  if (jpeg.empty()) {
    result.error = ScaleError::kCorrupt;
    return result;
  }
  result.jpeg = std::move(jpeg);
  result.width = scaled.width;
  result.height = scaled.height;
  return result;
}


namespace {

// stb's JPEG decoder as stbi_load runs it, with two changes that keep a large
// picture's memory down: a progressive picture's coefficients of each component
// are freed as soon as that component is turned into pixels, and the pixels go
// to `row` one row at a time (4 bytes a pixel: RGB and a filler) instead of into
// a full-size copy. The components' planes are the only full-size memory left.
template <typename Row>
bool streamJpeg(std::string_view input, Row&& row) {
  stbi__context s;
  stbi__start_mem(&s, reinterpret_cast<const stbi_uc*>(input.data()), static_cast<int>(input.size()));
  auto* z = static_cast<stbi__jpeg*>(stbi__malloc(sizeof(stbi__jpeg)));
  if (z == nullptr) return false;
  z->s = &s;
  stbi__setup_jpeg(z);
  s.img_n = 0;  // so that the clean-up before the header is safe
  bool ok = false;
  for (int m = 0; m < 4; ++m) {
    z->img_comp[m].raw_data = nullptr;
    z->img_comp[m].raw_coeff = nullptr;
    z->img_comp[m].linebuf = nullptr;
  }
  z->restart_interval = 0;
  // stbi__decode_jpeg_image, but for its last step.
  auto decode = [&]() -> bool {
    if (!stbi__decode_jpeg_header(z, STBI__SCAN_load)) return false;
    int m = stbi__get_marker(z);
    while (!stbi__EOI(m)) {
      if (stbi__SOS(m)) {
        if (!stbi__process_scan_header(z)) return false;
        if (!stbi__parse_entropy_coded_data(z)) return false;
        if (z->marker == STBI__MARKER_none) {
          while (!stbi__at_eof(z->s)) {
            const int x = stbi__get8(z->s);
            if (x == 255) {
              z->marker = stbi__get8(z->s);
              break;
            }
          }
        }
      } else if (stbi__DNL(m)) {
        const int ld = stbi__get16be(z->s);
        const stbi__uint32 nl = stbi__get16be(z->s);
        if (ld != 4 || nl != z->s->img_y) return false;
      } else if (!stbi__process_marker(z, m)) {
        return false;
      }
      m = stbi__get_marker(z);
    }
    if (z->progressive) {
      // stbi__jpeg_finish, one component at a time.
      for (int n = 0; n < z->s->img_n; ++n) {
        auto& c = z->img_comp[n];
        const int w = (c.x + 7) >> 3, h = (c.y + 7) >> 3;
        for (int j = 0; j < h; ++j) {
          for (int i = 0; i < w; ++i) {
            short* data = c.coeff + 64 * (i + j * c.coeff_w);
            stbi__jpeg_dequantize(data, z->dequant[c.tq]);
            z->idct_block_kernel(c.data + c.w2 * j * 8 + i * 8, c.w2, data);
          }
        }
        STBI_FREE(c.raw_coeff);
        c.raw_coeff = nullptr;
        c.coeff = nullptr;
      }
    }
    return true;
  };
  auto emit = [&]() -> bool {
    // load_jpeg_image with four channels out, a row at a time.
    const int imgN = z->s->img_n;
    if (imgN <= 0) return false;
    const bool isRgb = imgN == 3 && (z->rgb == 3 || (z->app14_color_transform == 0 && !z->jfif));
    stbi__resample res[4];
    for (int k = 0; k < imgN; ++k) {
      stbi__resample* r = &res[k];
      z->img_comp[k].linebuf = static_cast<stbi_uc*>(stbi__malloc(z->s->img_x + 3));
      if (z->img_comp[k].linebuf == nullptr) return false;
      r->hs = z->img_h_max / z->img_comp[k].h;
      r->vs = z->img_v_max / z->img_comp[k].v;
      r->ystep = r->vs >> 1;
      r->w_lores = (z->s->img_x + r->hs - 1) / r->hs;
      r->ypos = 0;
      r->line0 = r->line1 = z->img_comp[k].data;
      if (r->hs == 1 && r->vs == 1) r->resample = resample_row_1;
      else if (r->hs == 1 && r->vs == 2) r->resample = stbi__resample_row_v_2;
      else if (r->hs == 2 && r->vs == 1) r->resample = stbi__resample_row_h_2;
      else if (r->hs == 2 && r->vs == 2) r->resample = z->resample_row_hv_2_kernel;
      else r->resample = stbi__resample_row_generic;
    }
    const unsigned width = z->s->img_x;
    std::vector<stbi_uc> line(static_cast<std::size_t>(width) * 4);
    stbi_uc* coutput[4] = {nullptr, nullptr, nullptr, nullptr};
    for (unsigned j = 0; j < z->s->img_y; ++j) {
      for (int k = 0; k < imgN; ++k) {
        stbi__resample* r = &res[k];
        const bool yBot = r->ystep >= (r->vs >> 1);
        coutput[k] = r->resample(z->img_comp[k].linebuf, yBot ? r->line1 : r->line0, yBot ? r->line0 : r->line1,
                                 r->w_lores, r->hs);
        if (++r->ystep >= r->vs) {
          r->ystep = 0;
          r->line0 = r->line1;
          if (++r->ypos < z->img_comp[k].y) r->line1 += z->img_comp[k].w2;
        }
      }
      stbi_uc* out = line.data();
      const stbi_uc* y = coutput[0];
      if (imgN == 3) {
        if (isRgb) {
          for (unsigned i = 0; i < width; ++i, out += 4) {
            out[0] = y[i];
            out[1] = coutput[1][i];
            out[2] = coutput[2][i];
            out[3] = 255;
          }
        } else {
          z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], static_cast<int>(width), 4);
        }
      } else if (imgN == 4) {
        if (z->app14_color_transform == 0) {  // CMYK
          for (unsigned i = 0; i < width; ++i, out += 4) {
            const stbi_uc m = coutput[3][i];
            out[0] = stbi__blinn_8x8(coutput[0][i], m);
            out[1] = stbi__blinn_8x8(coutput[1][i], m);
            out[2] = stbi__blinn_8x8(coutput[2][i], m);
            out[3] = 255;
          }
        } else if (z->app14_color_transform == 2) {  // YCCK
          z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], static_cast<int>(width), 4);
          for (unsigned i = 0; i < width; ++i, out += 4) {
            const stbi_uc m = coutput[3][i];
            out[0] = stbi__blinn_8x8(255 - out[0], m);
            out[1] = stbi__blinn_8x8(255 - out[1], m);
            out[2] = stbi__blinn_8x8(255 - out[2], m);
          }
        } else {
          z->YCbCr_to_RGB_kernel(out, y, coutput[1], coutput[2], static_cast<int>(width), 4);
        }
      } else {
        for (unsigned i = 0; i < width; ++i, out += 4) {
          out[0] = out[1] = out[2] = y[i];
          out[3] = 255;
        }
      }
      row(line.data());
    }
    return true;
  };
  ok = decode() && emit();
  stbi__cleanup_jpeg(z);
  STBI_FREE(z);
  return ok;
}

// One result of scalePictureTo being made from rows as they come: the box average
// by the whole factor when there is one (as boxReduce<4, false>), else the rows
// kept as RGB; the filter does the rest at the end.
class RowTarget {
 public:
  RowTarget(PictureSize source, PictureSize target) : target_(target) {
    f_ = std::max(1, wholeFactor(source.width, source.height, target));
    out_.width = source.width / f_;
    out_.height = source.height / f_;
    used_ = static_cast<std::size_t>(out_.width) * static_cast<std::size_t>(f_) * 4;
    out_.rgb.resize(static_cast<std::size_t>(out_.width) * static_cast<std::size_t>(out_.height) * 3);
    if (f_ > 1) column_.assign(used_, 0);
  }

  void add(const uint8_t* row) {
    const int oy = y_ / f_;
    ++y_;
    if (oy >= out_.height) return;
    uint8_t* dst = out_.rgb.data() + static_cast<std::size_t>(oy) * static_cast<std::size_t>(out_.width) * 3;
    if (f_ == 1) {
      for (int x = 0; x < out_.width; ++x) {
        dst[3 * x] = row[4 * x];
        dst[3 * x + 1] = row[4 * x + 1];
        dst[3 * x + 2] = row[4 * x + 2];
      }
      return;
    }
    uint32_t* c = column_.data();
    for (std::size_t x = 0; x < used_; ++x) c[x] += row[x];
    if (y_ % f_ != 0) return;
    const uint64_t area = static_cast<uint64_t>(f_) * static_cast<uint64_t>(f_);
    for (int ox = 0; ox < out_.width; ++ox, dst += 3) {
      uint64_t s0 = 0, s1 = 0, s2 = 0;
      for (int k = 0; k < f_; ++k, c += 4) {
        s0 += c[0];
        s1 += c[1];
        s2 += c[2];
      }
      dst[0] = static_cast<uint8_t>((s0 + area / 2) / area);
      dst[1] = static_cast<uint8_t>((s1 + area / 2) / area);
      dst[2] = static_cast<uint8_t>((s2 + area / 2) / area);
    }
    std::fill(column_.begin(), column_.end(), 0u);
  }

  Pixels finish() {
    if (out_.width == target_.width && out_.height == target_.height) return std::move(out_);
    return filterResize(out_, target_);
  }

 private:
  PictureSize target_;
  int f_ = 1;
  Pixels out_;
  std::size_t used_ = 0;
  std::vector<uint32_t> column_;
  int y_ = 0;
};

// The result for `size` from a decode held whole, as scalePicture makes it.
Scaled scaleFrom(const StbPixels& raw, int size) {
  Scaled result;
  const PictureSize target = fitWithin({raw.width, raw.height}, size);
  const int f = wholeFactor(raw.width, raw.height, target);
  Pixels scaled = reduceWhole(raw, f);
  if (scaled.width != target.width || scaled.height != target.height) scaled = filterResize(scaled, target);
  result.jpeg = encodeJpeg(scaled);
  if (result.jpeg.empty()) {
    result.error = ScaleError::kCorrupt;
    return result;
  }
  result.width = scaled.width;
  result.height = scaled.height;
  return result;
}

}  // namespace

std::vector<Scaled> scalePictureTo(std::string_view bytes, const std::vector<int>& sizes) {
  std::vector<Scaled> results(sizes.size());
  auto failAll = [&](ScaleError e) {
    for (Scaled& r : results) r = Scaled{{}, e, 0, 0};
    return results;
  };
  if (sizes.empty()) return results;
  Kind kind;
  StbInfo info;
  if (const auto error = checkPicture(bytes, kind, info)) return failAll(*error);
  if (kind != Kind::kJpeg) {
    StbPixels raw;
    if (const auto error = decodeStb(bytes, raw)) return failAll(*error);
    for (std::size_t i = 0; i < sizes.size(); ++i) results[i] = scaleFrom(raw, sizes[i]);
    return results;
  }
  const PictureSize source = info.size;
  std::vector<PictureSize> targets;  // each distinct one once
  std::vector<std::size_t> targetOf(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const PictureSize t = fitWithin(source, sizes[i]);
    std::size_t k = 0;
    while (k < targets.size() && !(targets[k].width == t.width && targets[k].height == t.height)) ++k;
    if (k == targets.size()) targets.push_back(t);
    targetOf[i] = k;
  }
  std::vector<RowTarget> sinks;
  sinks.reserve(targets.size());
  for (const PictureSize& t : targets) sinks.emplace_back(source, t);
  const std::string primed = withDefaultHuffmanTables(bytes);
  const std::size_t pixels = static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.height);
  bool ok;
  int rows = 0;
  {
    StbBudget budget(32 * pixels + 2 * bytes.size() + (4u << 20));
    ok = streamJpeg(primed, [&](const uint8_t* row) {
      ++rows;
      for (RowTarget& sink : sinks) sink.add(row);
    });
  }
  if (!ok || rows != source.height) return failAll(ScaleError::kCorrupt);
  std::vector<Scaled> made(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const Pixels scaled = sinks[k].finish();
    made[k].jpeg = encodeJpeg(scaled);
    if (made[k].jpeg.empty()) {
      made[k].error = ScaleError::kCorrupt;
    } else {
      made[k].width = scaled.width;
      made[k].height = scaled.height;
    }
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) results[i] = made[targetOf[i]];
  return results;
}

std::optional<std::size_t> decodeCost(std::string_view bytes) {
  if (bytes.size() > kMaxPictureBytes) return std::nullopt;
  const auto kind = sniff(bytes);
  if (!kind || *kind == Kind::kWebp) return std::nullopt;
  const auto claim = claimedSize(*kind, bytes);
  if (!claim || beyondBounds(*claim)) return std::nullopt;
  const std::size_t pixels = static_cast<std::size_t>(claim->width) * static_cast<std::size_t>(claim->height);
  const std::size_t fixed = 2 * bytes.size() + (8u << 20);
  if (*kind != Kind::kJpeg) {
    // The pixels with alpha, and a PNG's inflated rows of up to 8 bytes a pixel.
    return fixed + 12 * pixels;
  }
  const std::optional<JpegFrame> frame = jpegFrame(bytes);
  if (!frame || frame->components == 0) return fixed + 9 * pixels;
  int hMax = 1, vMax = 1;
  for (int c = 0; c < frame->components; ++c) {
    hMax = std::max(hMax, frame->h[c]);
    vMax = std::max(vMax, frame->v[c]);
  }
  // Each component's plane, and for a progressive picture its coefficients (two
  // bytes a sample) while it is decoded.
  std::size_t planes = 0;
  for (int c = 0; c < frame->components; ++c) {
    planes += pixels * static_cast<std::size_t>(frame->h[c] * frame->v[c]) / static_cast<std::size_t>(hMax * vMax);
  }
  return fixed + planes * (frame->progressive ? 3 : 1);
}

}  // namespace lyravale::media
