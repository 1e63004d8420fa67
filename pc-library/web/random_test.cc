#include "pc-library/web/random.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <vector>

namespace lyravale::web {
namespace {

// 64 KiB from a working source holds every byte value (a value is missing with a
// chance of about 256 * e^-256); a source that fills only a prefix, repeats one
// value or returns early without failing does not.
TEST(RandomTest, FillsTheWholeBuffer) {
  std::vector<unsigned char> bytes(1 << 16, 0);
  ASSERT_TRUE(randomBytes(bytes));
  std::bitset<256> seen;
  for (unsigned char b : bytes) seen.set(b);
  EXPECT_EQ(seen.count(), 256u);
  std::bitset<256> tail;
  for (std::size_t i = bytes.size() - 4096; i < bytes.size(); ++i) tail.set(bytes[i]);
  EXPECT_GT(tail.count(), 200u);  // the last bytes are filled too
}

TEST(RandomTest, DrawsDiffer) {
  std::array<unsigned char, 30> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(randomBytes(std::span<unsigned char>()));
}

}  // namespace
}  // namespace lyravale::web
