// The parts of the file sender that both systems share: copying a span through
// memory, for when the system's zero-copy call cannot send it, and the end of a send.
#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>

#include "pc-library/web/transmit.h"

namespace lyravale::web {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Bytes read and written at a time.
constexpr std::size_t kCopyChunk = 256 << 10;

}  // namespace

// Reads the next piece of the span and writes it, after any text still waiting.
void FileSender::readAndWrite() {
  if (remaining_ == 0 && text_.empty()) return finish(true);
  std::size_t got = 0;
  if (remaining_ > 0) {
    buffer_.resize(kCopyChunk);
    const auto want = static_cast<std::size_t>(std::min<int64_t>(remaining_, kCopyChunk));
    const auto read = file_->readAt(offset_, buffer_.data(), want);
    if (!read || *read == 0) return finish(false);
    got = *read;
  }
  const std::array<asio::const_buffer, 2> out{asio::buffer(text_), asio::buffer(buffer_.data(), got)};
  asio::async_write(*socket_, out, [this, got](error_code ec, std::size_t) {
    if (ec) return finish(false);
    text_.clear();
    offset_ += static_cast<int64_t>(got);
    remaining_ -= static_cast<int64_t>(got);
    readAndWrite();
  });
}

void FileSender::finish(bool sent) {
  Done done = std::move(done_);
  done_ = nullptr;
  done(sent);
}

}  // namespace lyravale::web
