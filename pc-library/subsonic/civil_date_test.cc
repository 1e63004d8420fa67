#include "pc-library/subsonic/civil_date.h"

#include <gtest/gtest.h>

namespace lyravale::subsonic {
namespace {

TEST(IsoMsTest, EveryFieldInItsPlace) {
  const struct {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {86'399'999, "1970-01-01T23:59:59.999Z"},
      {951'782'400'123, "2000-02-29T00:00:00.123Z"},
      {1'700'000'000'007, "2023-11-14T22:13:20.007Z"},
      {1'709'251'199'050, "2024-02-29T23:59:59.050Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    char buf[25];
    EXPECT_EQ(isoMs(c.ms, buf), c.want) << c.ms;
  }
}

}  // namespace
}  // namespace lyravale::subsonic
