#include "pc-library/library/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace lyravale::library {
namespace {

std::string hex(const Sha1Digest& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// The published test vectors, plus inputs at the 64-byte block and its padding
// boundary, where a digest given the wrong length or pointer goes astray.
TEST(Sha1Test, KnownDigests) {
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"Song.mp3", "f43bc512553930ecedfb4b7618b396bf74ecbc16"},            // a track ID's source
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},  // padding fits
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},  // length spills
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},  // one whole block
      {std::string(65, 'x'), "78c741ddc482e4cdf8c474a0876347a0905b6233"},
      {std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},  // NUL is data
  };
  // One kept digest object over all the cases, twice: nothing of one text may leak
  // into the next.
  Sha1 kept;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.data.substr(0, 40));
      EXPECT_EQ(hex(sha1(c.data)), c.digest);
      EXPECT_EQ(hex(kept.digest(c.data)), c.digest);
    }
  }
}

}  // namespace
}  // namespace lyravale::library
