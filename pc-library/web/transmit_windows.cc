#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/write.hpp>
#include <limits>

#include "pc-library/web/server.h"
#include "pc-library/web/transmit.h"
#include "pc-library/web/transmit_windows.h"

namespace lyravale::web {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// One TransmitFile call sends at most 2^31 - 2 bytes of the file (its count is a
// DWORD, and the documented maximum is the largest 32-bit signed number less one).
constexpr uint32_t kMaxTransmit = 0x7FFFFFFE;

std::atomic<uint32_t> transmitChunk{0};

uint32_t chunkLimit() {
  const uint32_t chunk = transmitChunk.load(std::memory_order_relaxed);
  return chunk == 0 ? kMaxTransmit : std::min(chunk, kMaxTransmit);
}

}  // namespace

void setTransmitChunkForTesting(uint32_t bytes) { transmitChunk.store(bytes); }

// TransmitFile takes every disk file, so there is no reading-and-writing mode here.
void FileSender::startReply() {
  fileBytesSent_ = false;
  readWrite_ = false;
}

void FileSender::send(Socket& socket, const OpenFile& file, std::string text, int64_t offset, int64_t length,
                      Done done) {
  socket_ = &socket;
  file_ = &file;
  text_ = std::move(text);
  offset_ = offset;
  remaining_ = length;
  done_ = std::move(done);
  if (remaining_ > 0) return sendFileBytes();
  if (!text_.empty()) return writeText();
  finish(true);
}

// Text without file bytes after it: a plain write.
void FileSender::writeText() {
  asio::async_write(*socket_, asio::buffer(text_), [this](error_code ec, std::size_t) {
    if (ec) return finish(false);
    text_.clear();
    finish(true);
  });
}

// One TransmitFile call on the socket's completion port: the text waiting (as the
// call's head buffer), then the next piece of the span from its offset in the file.
// The call reads the file at the offset given in the OVERLAPPED, never at the
// handle's position, so the handle needs no overlapped mode of its own.
void FileSender::sendFileBytes() {
  const auto chunk = static_cast<DWORD>(std::min<int64_t>(remaining_, chunkLimit()));
  const std::size_t head = text_.size();
  asio::windows::overlapped_ptr op(socket_->get_executor(), [this, chunk, head](error_code ec, std::size_t sent) {
    // Fewer bytes than asked for: the file ended before the span did, so the
    // announced length cannot be met.
    if (ec || sent < head + chunk) return finish(false);
    fileBytesSent_ = true;
    text_.clear();
    offset_ += chunk;
    remaining_ -= chunk;
    if (remaining_ > 0) return sendFileBytes();
    finish(true);
  });
  OVERLAPPED* where = op.get();
  where->Offset = static_cast<DWORD>(static_cast<uint64_t>(offset_) & 0xFFFFFFFFu);
  where->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset_) >> 32);
  TRANSMIT_FILE_BUFFERS buffers{};
  buffers.Head = text_.data();
  buffers.HeadLength = static_cast<DWORD>(head);
  const BOOL ok = ::TransmitFile(socket_->native_handle(), file_->native(), chunk, 0, where,
                                 head > 0 ? &buffers : nullptr, 0);
  const DWORD error = ::WSAGetLastError();
  if (!ok && error != WSA_IO_PENDING && error != ERROR_IO_PENDING) {
    // Failed at once: no completion will come from the port, so it is posted here.
    op.complete(error_code(static_cast<int>(error), asio::error::get_system_category()), 0);
  } else {
    // Started (or done): the port delivers the completion.
    op.release();
  }
}

void FileSender::finish(bool sent) {
  Done done = std::move(done_);
  done_ = nullptr;
  done(sent);
}

// A peer that goes away makes the send fail with an error; Windows has no signal
// for it, so there is nothing to prepare.
void prepareToServe() {}

// Linux raises its soft open-files limit here. Windows has no counterpart: a process
// may hold millions of handles, sockets and files alike, with no per-process limit
// to raise (the C runtime's _setmaxstdio concerns only its FILE streams, which the
// server does not use).
void raiseOpenFileLimit() {}

// Without a descriptor limit there is no reserve to keep: connections are bounded
// only by what the system can give.
std::size_t connectionLimit() { return std::numeric_limits<std::size_t>::max(); }

}  // namespace lyravale::web
