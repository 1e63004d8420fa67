/*
 * Spells a digest in hexadecimal, two digits for each byte.
 */
#include "pc-library/subsonic/md5.h"

#include "pc-library/library/digest.h"

namespace lyravale::subsonic {

std::string md5Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const library::Md5Digest digest = library::md5(data);
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    // The high half goes first: byte 0xd4 gives "d" and then "4".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace lyravale::subsonic
