/*
 * Lowers the byte limit of a single TransmitFile call so that one span needs several calls, then
 * compares what the peer received with the same slice of the fixture's data.
 */
#include <string>

#include <gtest/gtest.h>

#include "pc-library/web/transmit_testing.h"
#include "pc-library/web/transmit_windows.h"

namespace lyravale::web {
namespace {

class ChunkedTransmitTest : public testing_transmit::FileSenderTest {
 protected:
  // The limit is one value for the whole process, so without this reset later tests would run with
  // the small chunk.
  void TearDown() override { setTransmitChunkForTesting(0); }
};

TEST_F(ChunkedTransmitTest, SpanCrossesSeveralCallsAtTheRightOffsets) {
  // In the first case 3145728 bytes in chunks of 100000 take 32 calls, the last of 45728 bytes.
  const struct {
    uint32_t chunk;
    const char* text;
    int64_t offset;
    int64_t length;
  } cases[] = {
      {100000, "head", 0, 3 << 20},
      {4096, "", 5000, 64 << 10},
      {1, "h", 7, 10},               // one byte per call
      {1000, "head", 999, 1000},     // the last call sends exactly the rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    setTransmitChunkForTesting(c.chunk);
    const Outcome out = transmit(c.text, c.offset, c.length);
    EXPECT_TRUE(out.sent);
    EXPECT_EQ(out.received, c.text + data_.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)));
  }
}

TEST_F(ChunkedTransmitTest, FileEndingInALaterCallFails) {
  // Two full calls leave 500 bytes before the end of the file, so the third falls short of its
  // 1000.
  setTransmitChunkForTesting(1000);
  const Outcome out = transmit("head", static_cast<int64_t>(data_.size()) - 2500, 5000);
  EXPECT_FALSE(out.sent);
  EXPECT_EQ(out.received, "head" + data_.substr(data_.size() - 2500));
}

}  // namespace
}  // namespace lyravale::web
