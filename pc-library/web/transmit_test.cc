#include <string>

#include <gtest/gtest.h>

#include "pc-library/web/transmit_testing.h"

namespace lyravale::web {
namespace {

using testing_transmit::FileSenderTest;

TEST_F(FileSenderTest, SendsTextThenSpan) {
  const struct {
    const char* name;
    std::string text;
    int64_t offset;
    int64_t length;
  } cases[] = {
      {"whole file", "HEAD\r\n\r\n", 0, 3 << 20},
      {"a span inside", "head", 1000, 500000},
      {"text only", "closing", 0, 0},
      {"span only", "", 17, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = transmit(c.text, c.offset, c.length);
    EXPECT_TRUE(out.sent);
    ASSERT_EQ(out.received.size(), c.text.size() + static_cast<std::size_t>(c.length));
    EXPECT_EQ(out.received, c.text + data_.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)));
  }
}

TEST_F(FileSenderTest, SpanPastTheEndOfTheFileFails) {
  // The file is shorter than the span announced: the length cannot be met.
  const Outcome out = transmit("head", static_cast<int64_t>(data_.size()) - 10, 20);
  EXPECT_FALSE(out.sent);
  EXPECT_EQ(out.received, "head" + data_.substr(data_.size() - 10));
}

TEST_F(FileSenderTest, PeerThatLeavesMidwayEndsTheSend) {
  // Far more than the socket buffers hold, so the send is still going when the
  // peer leaves; it must then end, unsent, and not hold the connection for good.
  const std::string big(32 << 20, 'b');
  ASSERT_TRUE(tree_.file("big.bin", big));
  const struct {
    const char* name;
    std::size_t readFirst;
    bool reset;
  } cases[] = {
      {"close after 1 MiB", 1 << 20, false},
      {"reset after 1 MiB", 1 << 20, true},
      {"reset after the first bytes", 1, true},
  };
  for (const auto& c : cases) {
    // Several times each: whether the send notices depends on where the close meets it.
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const std::optional<bool> sent = leaveMidway(tree_.path("big.bin"), static_cast<int64_t>(big.size()), c.readFirst, c.reset);
      ASSERT_TRUE(sent.has_value()) << "the send had not ended 10 s after the peer left";
      EXPECT_FALSE(*sent);
    }
  }
}

}  // namespace
}  // namespace lyravale::web
