#include <sys/sendfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "pc-library/web/transmit_posix.h"
#include "pc-library/web/transmit_testing.h"

namespace lyravale::web {
namespace {

// Stand-ins for sendfile(2): the errno of a refusal, and how many calls pass
// through to the real one before refusals start.
std::atomic<int> refusalError{EINVAL};
std::atomic<int> callsBeforeRefusal{0};
std::atomic<int> calls{0};

ssize_t refusingSendfile(int out, int in, off_t* offset, std::size_t count) {
  if (calls.fetch_add(1) >= callsBeforeRefusal.load()) {
    errno = refusalError.load();
    return -1;
  }
  // A small piece only, so that the refusal comes while bytes are still to go.
  return ::sendfile(out, in, offset, std::min<std::size_t>(count, 1000));
}

class RefusedSendfileTest : public testing_transmit::FileSenderTest {
 protected:
  void SetUp() override {
    FileSenderTest::SetUp();
    setSendfileForTesting(refusingSendfile);
    refusalError = EINVAL;
    callsBeforeRefusal = 0;
    calls = 0;
  }
  void TearDown() override { setSendfileForTesting(nullptr); }
};

TEST_F(RefusedSendfileTest, FallsBackToReadingAndWriting) {
  for (int error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    refusalError = error;
    callsBeforeRefusal = 0;
    calls = 0;
    const Outcome out = transmit("head", 12345, (2 << 20) + 7);
    EXPECT_EQ(calls.load(), 1);  // refused once, never asked again for this reply
    EXPECT_TRUE(out.sent);
    EXPECT_EQ(out.received, "head" + data_.substr(12345, (2 << 20) + 7));
  }
}

TEST_F(RefusedSendfileTest, FailureAfterBytesWentOutClosesTheConnection) {
  const struct {
    const char* name;
    int error;
    int passing;  // calls that send bytes before the failure
  } cases[] = {
      // A refusal once bytes went out zero-copy is not the system's refusal of the file.
      {"EINVAL after bytes", EINVAL, 2},
      {"EIO at once", EIO, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refusalError = c.error;
    callsBeforeRefusal = c.passing;
    calls = 0;
    const Outcome out = transmit("head", 0, 1 << 20);
    EXPECT_FALSE(out.sent);
    EXPECT_LT(out.received.size(), 4u + (1 << 20));
    EXPECT_EQ(out.received, ("head" + data_).substr(0, out.received.size()));
  }
}

TEST_F(RefusedSendfileTest, SpanPastTheEndOfTheFileFailsWhileCopying) {
  const Outcome out = transmit("", static_cast<int64_t>(data_.size()) - 10, 20);
  EXPECT_FALSE(out.sent);
  EXPECT_EQ(out.received, data_.substr(data_.size() - 10));
}

}  // namespace
}  // namespace lyravale::web
