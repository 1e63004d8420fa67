#include "pc-library/media/picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The test makes its pictures with its own static copy of stb_image_write.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace lyravale::media {

void PrintTo(ScaleError e, std::ostream* os) { *os << (e == ScaleError::kTooLarge ? "kTooLarge" : "kCorrupt"); }

namespace {

struct Rgb {
  int r, g, b;
};

// Four quadrants: red, green / blue, white, so that a scaled copy shows whether
// rows, columns and channels stayed where they were.
constexpr Rgb kQuadrants[4] = {{230, 20, 20}, {20, 200, 20}, {20, 20, 230}, {250, 250, 250}};

Rgb quadrantAt(int x, int y, int w, int h) { return kQuadrants[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)]; }

// Pixels of `channels` (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA) in quadrants; alpha
// is opaque.
std::vector<uint8_t> quadrantPixels(int w, int h, int channels) {
  std::vector<uint8_t> px;
  px.reserve(static_cast<std::size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = quadrantAt(x, y, w, h);
      if (channels <= 2) {
        px.push_back(static_cast<uint8_t>((c.r + c.g + c.b) / 3));
      } else {
        px.push_back(static_cast<uint8_t>(c.r));
        px.push_back(static_cast<uint8_t>(c.g));
        px.push_back(static_cast<uint8_t>(c.b));
      }
      if (channels == 2 || channels == 4) px.push_back(255);
    }
  }
  return px;
}

void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string writeJpeg(int w, int h, int channels) {
  std::string out;
  const auto px = quadrantPixels(w, h, channels);
  EXPECT_TRUE(stbi_write_jpg_to_func(appendTo, &out, w, h, channels, px.data(), 90));
  return out;
}

std::string writePng(int w, int h, int channels, const std::vector<uint8_t>& px) {
  std::string out;
  EXPECT_TRUE(stbi_write_png_to_func(appendTo, &out, w, h, channels, px.data(), w * channels));
  return out;
}
std::string writePng(int w, int h, int channels) { return writePng(w, h, channels, quadrantPixels(w, h, channels)); }

std::string writeBmp(int w, int h) {
  std::string out;
  const auto px = quadrantPixels(w, h, 3);
  EXPECT_TRUE(stbi_write_bmp_to_func(appendTo, &out, w, h, 3, px.data()));
  return out;
}

// ---- PNG files made by hand, for headers stb_image_write never writes -------

uint32_t crc32(std::string_view s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

void putBe32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& png, std::string_view type, std::string_view data) {
  putBe32(png, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  putBe32(png, crc32(body));
}

std::string ihdr(uint32_t w, uint32_t h, int depth, int colorType) {
  std::string d;
  putBe32(d, w);
  putBe32(d, h);
  d += {static_cast<char>(depth), static_cast<char>(colorType), 0, 0, 0};
  return d;
}

// A PNG with the given IHDR and, when `zlib` is not empty, one IDAT holding it.
std::string handPng(uint32_t w, uint32_t h, int depth, int colorType, const std::string& zlib) {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  chunk(png, "IHDR", ihdr(w, h, depth, colorType));
  if (!zlib.empty()) chunk(png, "IDAT", zlib);
  chunk(png, "IEND", "");
  return png;
}

uint32_t adler32(std::string_view s) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : s) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// `raw` in a zlib stream of one stored (uncompressed) block.
std::string storedZlib(std::string_view raw) {
  std::string z = "\x78\x01";
  z += '\x01';  // final block, stored
  const auto n = static_cast<uint16_t>(raw.size());
  z += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
        static_cast<char>((~n >> 8) & 0xFF)};
  z += raw;
  putBe32(z, adler32(raw));
  return z;
}

// A zlib stream of `1 + 258 · repeats` zero bytes in a few bytes per kilobyte: a
// literal zero, then copies of length 258 at distance 1 (fixed Huffman codes).
std::string zeroBomb(std::size_t repeats) {
  std::string z = "\x78\x01";
  uint32_t acc = 0;
  int bits = 0;
  const auto put = [&](uint32_t v, int n) {  // n bits, least significant first
    acc |= v << bits;
    bits += n;
    while (bits >= 8) {
      z.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  };
  const auto huffman = [&](uint32_t code, int n) {  // Huffman codes go most significant bit first
    for (int k = n - 1; k >= 0; --k) put((code >> k) & 1, 1);
  };
  put(1, 1);  // final block
  put(1, 2);  // fixed Huffman codes
  huffman(0x30, 8);  // literal 0
  for (std::size_t i = 0; i < repeats; ++i) {
    huffman(0xC5, 8);  // length 258 (code 285)
    huffman(0, 5);     // distance 1
  }
  huffman(0, 7);  // end of block
  if (bits > 0) put(0, 8 - bits);
  const uint64_t n = 1 + 258ull * repeats;
  putBe32(z, static_cast<uint32_t>((n % 65521) << 16 | 1));  // Adler-32 of n zero bytes
  return z;
}

// A 2 × 1 GIF: a red pixel and a blue one from a two-colour table.
const std::string kGif2x1(
    "GIF89a\x02\x00\x01\x00\x80\x00\x00"
    "\xFF\x00\x00\x00\x00\xFF"
    ",\x00\x00\x00\x00\x02\x00\x01\x00\x00"
    "\x02\x02\x44\x0A\x00;",
    35);

// The number of components of a JPEG's first start-of-frame segment, 0 if none.
int jpegComponents(std::string_view j) {
  for (std::size_t i = 2; i + 10 <= j.size(); ++i) {
    if (static_cast<unsigned char>(j[i]) == 0xFF && (static_cast<unsigned char>(j[i + 1]) & 0xF0) == 0xC0 &&
        j[i + 1] != '\xC4') {
      return static_cast<unsigned char>(j[i + 9]);
    }
  }
  return 0;
}

Rgb pixelAt(const Pixels& p, int x, int y) {
  const uint8_t* q = p.rgb.data() + (static_cast<std::size_t>(y) * p.width + x) * 3;
  return {q[0], q[1], q[2]};
}

void expectNear(Rgb got, Rgb want, int tolerance) {
  EXPECT_NEAR(got.r, want.r, tolerance);
  EXPECT_NEAR(got.g, want.g, tolerance);
  EXPECT_NEAR(got.b, want.b, tolerance);
}

TEST(PictureTypeTest, SniffsTheFirstBytes) {
  std::string bmpHeader = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4);
  const struct {
    std::string bytes;
    const char* type;  // nullptr: not a picture
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
      {bmpHeader, "image/bmp"},
      {writeJpeg(8, 8, 3), "image/jpeg"},
      {writePng(8, 8, 4), "image/png"},
      {writeBmp(8, 8), "image/bmp"},
      {kGif2x1, "image/gif"},
      {"", nullptr},
      {"\xFF\xD8", nullptr},                        // too short for a JPEG
      {std::string("\x89PNG\r\n\x1A", 7), nullptr},  // signature cut short
      {"GIF88a", nullptr},
      {"RIFF\x10\x20\x30\x40WAVEfmt ", nullptr},     // RIFF, but sound
      {"BMW motorcycles are fast", nullptr},         // "BM" without a bitmap header size
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 16)));
    const auto t = pictureType(c.bytes);
    if (c.type == nullptr) {
      EXPECT_FALSE(t.has_value());
    } else {
      EXPECT_EQ(t.value_or("none"), c.type);
    }
  }
}

TEST(PictureSizeTest, ReadsHeadersOfEachFormat) {
  const struct {
    std::string bytes;
    int w, h;
  } cases[] = {
      {writeJpeg(1500, 1000, 3), 1500, 1000},
      {writeJpeg(200, 100, 1), 200, 100},
      {writePng(200, 100, 4), 200, 100},
      {writePng(37, 1, 2), 37, 1},
      {writeBmp(31, 17), 31, 17},
      {kGif2x1, 2, 1},
      // Beyond the bounds (stb is built to refuse the first), the header's claim.
      {handPng(30000, 30000, 8, 2, ""), 30000, 30000},
      {handPng(10000, 10000, 8, 2, ""), 10000, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const auto s = pictureSize(c.bytes);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->width, c.w);
    EXPECT_EQ(s->height, c.h);
  }
}

TEST(PictureSizeTest, NothingForWhatStbCannotRead) {
  const std::string png = writePng(20, 10, 3);
  for (const std::string& bytes : {std::string(), std::string("hello"), std::string("RIFF\0\0\0\0WEBPVP8 ", 16),
                                   png.substr(0, 20), std::string("\xFF\xD8\xFF\xE0\x00\x02", 6)}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_FALSE(pictureSize(bytes).has_value());
  }
}

TEST(PictureFitTest, FitsWithinKeepingAspectAndNeverEnlarges) {
  const struct {
    int w, h, size, outW, outH;
  } cases[] = {
      {1500, 1500, 300, 300, 300},
      {1500, 1000, 300, 300, 200},
      {1000, 1500, 300, 200, 300},
      {301, 300, 300, 300, 299},    // 299.003 rounds down
      {300, 201, 200, 200, 134},    // 133.999 rounds up
      {200, 100, 300, 200, 100},    // smaller: kept
      {300, 300, 300, 300, 300},    // equal: kept
      {10000, 1, 300, 300, 1},      // a sliver keeps at least one pixel
      {1, 10000, 300, 1, 300},
      {16384, 4096, 64, 64, 16},
      {640, 480, 0, 1, 1},          // size below 1 is read as 1
      {640, 480, -5, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.size);
    const PictureSize s = fitWithin({c.w, c.h}, c.size);
    EXPECT_EQ(s.width, c.outW);
    EXPECT_EQ(s.height, c.outH);
  }
}

TEST(PictureScaleTest, ScaledCopyIsARgbJpegOfTheFittedSize) {
  const std::string jpegRgb = writeJpeg(1500, 1000, 3), pngRgba = writePng(1500, 1000, 4),
                    pngGrey = writePng(200, 100, 1), pngGreyAlpha = writePng(200, 100, 2), bmp = writeBmp(150, 300);
  const struct {
    const char* name;
    const std::string* bytes;
    int size, outW, outH;
  } cases[] = {
      {"jpeg", &jpegRgb, 300, 300, 200},      // whole factor 5: box only
      {"jpeg", &jpegRgb, 256, 256, 171},      // box by 5, then a filter for the rest
      {"jpeg", &jpegRgb, 1499, 1499, 999},    // no whole factor: the filter alone
      {"jpeg", &jpegRgb, 4000, 1500, 1000},   // never enlarged
      {"png rgba", &pngRgba, 300, 300, 200},
      {"png grey", &pngGrey, 300, 200, 100},
      {"png grey", &pngGrey, 50, 50, 25},
      {"png grey+alpha", &pngGreyAlpha, 64, 64, 32},
      {"bmp", &bmp, 100, 50, 100},
      {"gif", &kGif2x1, 300, 2, 1},
      {"gif", &kGif2x1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " in " << c.size);
    const Scaled s = scalePicture(*c.bytes, c.size);
    ASSERT_FALSE(s.error.has_value());
    EXPECT_EQ(s.width, c.outW);
    EXPECT_EQ(s.height, c.outH);
    EXPECT_EQ(pictureType(s.jpeg).value_or(""), "image/jpeg");
    const auto size = pictureSize(s.jpeg);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, c.outW);
    EXPECT_EQ(size->height, c.outH);
    EXPECT_EQ(jpegComponents(s.jpeg), 3);
  }
}

TEST(PictureScaleTest, ScaledCopyKeepsTheContentInPlace) {
  const std::string jpeg = writeJpeg(1500, 1000, 3);
  for (int size : {300, 256, 1499, 97}) {
    SCOPED_TRACE(size);
    const Scaled s = scalePicture(jpeg, size);
    ASSERT_FALSE(s.error.has_value());
    const Decoded back = decodePicture(s.jpeg);
    ASSERT_FALSE(back.error.has_value());
    const Pixels& p = back.pixels;
    const std::pair<double, double> probes[] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    for (const auto& [fx, fy] : probes) {
      const int x = static_cast<int>(fx * p.width), y = static_cast<int>(fy * p.height);
      expectNear(pixelAt(p, x, y), quadrantAt(x, y, p.width, p.height), 24);
    }
  }
}

TEST(PictureScaleTest, AlphaIsLaidOverWhiteBeforeAveraging) {
  // Columns alternate between transparent red and opaque blue. Laid over white
  // first, they average to (128, 128, 255); averaging colour and alpha apart
  // would give (191, 128, 191).
  const int w = 400, h = 200;
  std::vector<uint8_t> px;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool opaque = x % 2 == 1;
      px.insert(px.end(), {static_cast<uint8_t>(opaque ? 0 : 255), 0, static_cast<uint8_t>(opaque ? 255 : 0),
                           static_cast<uint8_t>(opaque ? 255 : 0)});
    }
  }
  const std::string png = writePng(w, h, 4, px);
  for (int size : {100, 90}) {  // a whole factor of 4, and 4 then the filter
    SCOPED_TRACE(size);
    const Scaled s = scalePicture(png, size);
    ASSERT_FALSE(s.error.has_value());
    const Decoded back = decodePicture(s.jpeg);
    ASSERT_FALSE(back.error.has_value());
    expectNear(pixelAt(back.pixels, back.pixels.width / 2, back.pixels.height / 2), {128, 128, 255}, 8);

    const Decoded full = decodePicture(png);
    ASSERT_FALSE(full.error.has_value());
    const Pixels steps = reducePixels(full.pixels, {s.width, s.height});
    expectNear(pixelAt(steps, steps.width / 2, steps.height / 2), {128, 128, 255}, 1);
  }
}

TEST(PictureDecodeTest, GreyAndAlphaBecomeRgbOverWhite) {
  // Lossless inputs, so the values are exact: c·a + 255·(1 − a), rounded.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<Rgb> want;
  } cases[] = {
      {"grey", writePng(2, 1, 1, {77, 200}), {{77, 77, 77}, {200, 200, 200}}},
      {"grey+alpha", writePng(3, 1, 2, {0, 0, 0, 255, 100, 128}), {{255, 255, 255}, {0, 0, 0}, {177, 177, 177}}},
      {"rgba",
       writePng(3, 1, 4, {10, 20, 30, 0, 255, 0, 0, 255, 0, 0, 0, 128}),
       {{255, 255, 255}, {255, 0, 0}, {127, 127, 127}}},
      {"rgb", writePng(2, 1, 3, {1, 2, 3, 250, 251, 252}), {{1, 2, 3}, {250, 251, 252}}},
      {"gif palette", kGif2x1, {{255, 0, 0}, {0, 0, 255}}},
      // 16-bit RGB, read as the high byte of each sample.
      {"png 16-bit",
       handPng(2, 1, 16, 2, storedZlib(std::string("\0\xFF\xFF\x80\x80\x00\x00\x12\x34\xAB\xCD\xFE\xDC", 13))),
       {{255, 128, 0}, {18, 171, 254}}},
      // 16-bit grey with alpha.
      {"png 16-bit grey+alpha", handPng(1, 1, 16, 4, storedZlib(std::string("\0\x40\x00\x00\x00", 5))),
       {{255, 255, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decodePicture(c.bytes);
    ASSERT_FALSE(d.error.has_value());
    ASSERT_EQ(d.pixels.width, static_cast<int>(c.want.size()));
    ASSERT_EQ(d.pixels.height, 1);
    ASSERT_EQ(d.pixels.rgb.size(), c.want.size() * 3);
    for (std::size_t x = 0; x < c.want.size(); ++x) {
      SCOPED_TRACE(x);
      expectNear(pixelAt(d.pixels, static_cast<int>(x), 0), c.want[x], 0);
    }
  }
}

TEST(PictureDecodeTest, HuffmanTableOfMoreThan256CodesIsRefused) {
  // A good JPEG with one more table (AC table 3, which no scan uses) of 100
  // codes of 15 bits and 200 of 16: a valid code, but more symbols than a byte
  // has values. stb 2.27 would store it past the end of its table and decode
  // the picture.
  const std::string good = writeJpeg(16, 16, 3);
  std::string table = "\xFF\xC4";
  table += {static_cast<char>(319 >> 8), static_cast<char>(319 & 0xFF), '\x13'};
  table += std::string(14, '\0') + "\x64\xC8";
  for (int v = 0; v < 300; ++v) table.push_back(static_cast<char>(v));
  const std::string bad = good.substr(0, 2) + table + good.substr(2);
  ASSERT_FALSE(decodePicture(good).error.has_value());
  EXPECT_FALSE(pictureSize(bad).has_value());
  EXPECT_EQ(decodePicture(bad).error, ScaleError::kCorrupt);
}

TEST(PictureDecodeTest, PngWithAnEmptyFirstIdatIsRefused) {
  // Legal PNG, but stb 2.27 copies that chunk to a null pointer.
  const std::string rows = storedZlib(std::string(2, '\0'));  // one grey pixel
  std::string png("\x89PNG\r\n\x1A\n", 8);
  chunk(png, "IHDR", ihdr(1, 1, 8, 0));
  chunk(png, "IDAT", "");
  chunk(png, "IDAT", rows);
  chunk(png, "IEND", "");
  EXPECT_EQ(decodePicture(png).error, ScaleError::kCorrupt);
  EXPECT_FALSE(decodePicture(handPng(1, 1, 8, 0, rows)).error.has_value());
}

TEST(PictureDecodeTest, BmpRowsRunEitherWay) {
  std::string bottomUp = writeBmp(4, 4);
  std::string topDown = bottomUp;
  topDown.replace(22, 4, "\xFC\xFF\xFF\xFF");  // height -4: the same rows read top to bottom
  const auto size = pictureSize(topDown);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 4);
  EXPECT_EQ(size->height, 4);
  const Decoded a = decodePicture(bottomUp), b = decodePicture(topDown);
  ASSERT_FALSE(a.error.has_value());
  ASSERT_FALSE(b.error.has_value());
  expectNear(pixelAt(a.pixels, 0, 0), kQuadrants[0], 0);
  expectNear(pixelAt(b.pixels, 0, 0), kQuadrants[2], 0);
  expectNear(pixelAt(b.pixels, 3, 3), kQuadrants[1], 0);
}

TEST(PictureScaleTest, HeadersBeyondTheBoundsAreRefusedUndecoded) {
  // SOI, then a baseline start of frame with the given height and width.
  const auto jpegHeader = [](int w, int h) {
    std::string j = "\xFF\xD8\xFF\xC0";
    j += {0, 17, 8, static_cast<char>(h >> 8), static_cast<char>(h & 0xFF), static_cast<char>(w >> 8),
          static_cast<char>(w & 0xFF), 3};
    j += std::string(9, '\x11');
    return j;
  };
  std::string gif = kGif2x1;
  gif[6] = '\x20', gif[7] = '\x4E';  // 20,000 wide
  std::string bmp = writeBmp(4, 4);
  bmp[22] = '\x00', bmp[23] = '\x00', bmp[24] = '\x01';  // 65,536 high
  std::string tooManyBytes(kMaxPictureBytes + 1, '\0');
  tooManyBytes.replace(0, 8, "\x89PNG\r\n\x1A\n");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"png 30000 x 30000", handPng(30000, 30000, 8, 2, "")},
      {"png 16385 x 1", handPng(16385, 1, 8, 2, "")},
      {"png 10000 x 10000: sides within, pixels beyond", handPng(10000, 10000, 8, 6, "")},
      {"png 4294967295 x 1", handPng(0xFFFFFFFFu, 1, 8, 2, "")},
      {"jpeg 30000 x 30000", jpegHeader(30000, 30000)},
      {"jpeg 16384 x 8193", jpegHeader(16384, 8193)},
      {"gif 20000 wide", gif},
      {"bmp 65536 high", bmp},
      {"more bytes than the bound", tooManyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scaled s = scalePicture(c.bytes, 300);
    ASSERT_TRUE(s.error.has_value());
    EXPECT_EQ(*s.error, ScaleError::kTooLarge);
    EXPECT_TRUE(s.jpeg.empty());
  }
  // At the bound the header is accepted and the picture judged on its data,
  // which is missing here.
  EXPECT_EQ(scalePicture(handPng(8192, 8192, 8, 2, ""), 300).error, ScaleError::kCorrupt);
}

TEST(PictureScaleTest, CorruptBytesAreRefused) {
  const std::string png = writePng(64, 48, 3);
  std::string badPngData = png;
  for (std::size_t i = 41; i < badPngData.size() - 12; ++i) badPngData[i] = '\xA5';  // inside IDAT
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not a picture at all"},
      {"webp (no decoder)", std::string("RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0\x30\x01\0\x9D\x01\x2A\x01\0\x01\0", 30)},
      {"png signature only", png.substr(0, 8)},
      {"png cut inside the header", png.substr(0, 20)},
      {"png cut inside the data", png.substr(0, png.size() / 2)},
      {"png with scrambled data", badPngData},
      {"png of width 0", handPng(0, 10, 8, 2, storedZlib(std::string(1, '\0')))},
      {"png of depth 7", handPng(1, 1, 7, 2, storedZlib(std::string(4, '\0')))},
      {"png stored rows too short", handPng(4, 4, 8, 2, storedZlib(std::string(10, '\0')))},
      {"jpeg markers only", std::string("\xFF\xD8\xFF\xD9", 4)},

      {"gif cut after the screen", kGif2x1.substr(0, 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scaled s = scalePicture(c.bytes, 300);
    ASSERT_TRUE(s.error.has_value());
    EXPECT_EQ(*s.error, ScaleError::kCorrupt);
    EXPECT_TRUE(s.jpeg.empty());
  }
}

TEST(PictureScaleTest, TruncatedPicturesNeverCrash) {
  // stb reads a JPEG cut in its entropy-coded data as a partial picture, like a
  // browser would; anything else must be an error.
  for (const std::string& whole : {writeJpeg(120, 80, 3), writePng(120, 80, 4), writeBmp(30, 20), kGif2x1}) {
    for (std::size_t n = 0; n < whole.size(); n += 1 + n / 16) {
      SCOPED_TRACE(testing::Message() << "cut at " << n << " of " << whole.size());
      const Scaled s = scalePicture(std::string_view(whole).substr(0, n), 40);
      if (s.error) {
        EXPECT_TRUE(s.jpeg.empty());
      } else {
        EXPECT_EQ(pictureType(s.jpeg).value_or(""), "image/jpeg");
        EXPECT_GT(s.width, 0);
      }
    }
  }
}

TEST(PictureDecodeTest, DataThatExpandsBeyondItsDimensionsIsRefused) {
  // A 16 × 16 PNG whose zlib stream inflates to 64 MiB of zeros (the rows it
  // needs, then far more). Without a bound on the decoder's memory stb would
  // inflate it all and then succeed.
  const std::string bomb = handPng(16, 16, 8, 2, zeroBomb((64u << 20) / 258));
  ASSERT_LT(bomb.size(), 3u << 20);
  EXPECT_EQ(decodePicture(bomb).error, ScaleError::kCorrupt);
  // The same picture with only the rows it needs decodes.
  EXPECT_FALSE(decodePicture(handPng(16, 16, 8, 2, zeroBomb((16 * (1 + 16 * 3) - 1 + 257) / 258))).error.has_value());
}

TEST(PictureReduceTest, BoxAverageAndFilterMatchFlatColours) {
  // A flat colour stays that colour through every path of reducePixels.
  Pixels flat{90, 60, std::vector<uint8_t>(90 * 60 * 3)};
  for (std::size_t i = 0; i < flat.rgb.size(); i += 3) flat.rgb[i] = 12, flat.rgb[i + 1] = 130, flat.rgb[i + 2] = 250;
  for (const PictureSize target : {PictureSize{30, 20}, PictureSize{45, 30}, PictureSize{32, 21}, PictureSize{89, 59},
                                   PictureSize{1, 1}, PictureSize{90, 60}}) {
    SCOPED_TRACE(testing::Message() << target.width << "x" << target.height);
    const Pixels out = reducePixels(flat, target);
    ASSERT_EQ(out.width, target.width);
    ASSERT_EQ(out.height, target.height);
    ASSERT_EQ(out.rgb.size(), static_cast<std::size_t>(target.width) * target.height * 3);
    for (int y = 0; y < out.height; y += 7) {
      for (int x = 0; x < out.width; x += 5) expectNear(pixelAt(out, x, y), {12, 130, 250}, 1);
    }
  }
  EXPECT_TRUE(reducePixels(flat, {91, 60}).rgb.empty());  // enlarging is not reducing

  // A box of 4105 × 4105 pixels holds more than 32 bits of sums.
  const Pixels huge{4105, 4105, std::vector<uint8_t>(4105u * 4105u * 3, 255)};
  const Pixels one = reducePixels(huge, {1, 1});
  ASSERT_EQ(one.rgb.size(), 3u);
  expectNear(pixelAt(one, 0, 0), {255, 255, 255}, 0);
}

}  // namespace
}  // namespace lyravale::media

namespace lyravale::media {
namespace {

TEST(PictureScaleToTest, OneDecodeGivesEachSizeWhatScalingToItAloneGives) {
  const std::string jpegRgb = writeJpeg(1500, 1000, 3), jpegGrey = writeJpeg(301, 199, 1),
                    pngRgba = writePng(600, 400, 4);
  const std::string cutJpeg = jpegRgb.substr(0, jpegRgb.size() / 2);  // a partial picture, rows of grey
  const std::vector<int> sizes = {32, 256, 300, 256, 1499, 4000, 0};   // a repeat, an enlargement, below 1
  for (const std::string* bytes : {&jpegRgb, &jpegGrey, &pngRgba, &cutJpeg}) {
    SCOPED_TRACE(testing::Message() << bytes->size() << " bytes");
    const std::vector<Scaled> all = scalePictureTo(*bytes, sizes);
    ASSERT_EQ(all.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      const Scaled one = scalePicture(*bytes, sizes[i]);
      EXPECT_EQ(all[i].error, one.error);
      EXPECT_EQ(all[i].width, one.width);
      EXPECT_EQ(all[i].height, one.height);
      EXPECT_TRUE(all[i].jpeg == one.jpeg);  // the very same bytes
    }
  }
  for (const std::string& bad : {std::string("not a picture"), handPng(20000, 10, 8, 2, "")}) {
    const std::vector<Scaled> all = scalePictureTo(bad, {64, 300});
    ASSERT_EQ(all.size(), 2u);
    for (const Scaled& s : all) {
      EXPECT_EQ(s.error, scalePicture(bad, 64).error);
      EXPECT_TRUE(s.jpeg.empty());
    }
  }
  EXPECT_TRUE(scalePictureTo(jpegRgb, {}).empty());
}

TEST(PictureCostTest, ComesFromTheHeaderAndCoversTheDecode) {
  const std::string jpeg = writeJpeg(1500, 1000, 3), png = writePng(600, 400, 4);
  const std::size_t jpegPixels = 1500 * 1000, pngPixels = 600 * 400;
  ASSERT_TRUE(decodeCost(jpeg).has_value());
  EXPECT_GE(*decodeCost(jpeg), jpegPixels);          // a plane at least
  EXPECT_LE(*decodeCost(jpeg), 9 * jpegPixels + (40u << 20));
  EXPECT_GE(decodeCost(png).value_or(0), 12 * pngPixels);  // pixels with alpha and inflated rows
  EXPECT_FALSE(decodeCost("not a picture").has_value());
  EXPECT_FALSE(decodeCost(handPng(20000, 10, 8, 2, "")).has_value());  // beyond the bounds: never decoded
}

}  // namespace
}  // namespace lyravale::media
