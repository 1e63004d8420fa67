#include "pc-library/subsonic/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace lyravale::subsonic {
namespace {

TEST(Md5Test, KnownDigests) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      // The example of the Subsonic API: passcode "sesame", salt "c19b2d".
      {"sesamec19b2d", "26719a1196d2a940705a59634eb18eab"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},  // bytes after a NUL count
      {std::string(1000, 'x'), "398533d48111e9f664b1f64cb10c4b63"},  // more than one block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(md5Hex(c.input), c.hex);
  }
}

}  // namespace
}  // namespace lyravale::subsonic
