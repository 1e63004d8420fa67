#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <limits>
#include <mutex>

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

// What the socket says about its peer, asked without blocking and without taking
// any bytes.
enum class Peer { Quiet, Sending, HalfClosed, Gone };

Peer peerState(SOCKET s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &now);
  if (ready < 0) return Peer::Gone;
  if (ready == 0) return Peer::Quiet;
  char byte = 0;
  const int n = ::recv(s, &byte, 1, MSG_PEEK);
  if (n > 0) return Peer::Sending;
  return n == 0 ? Peer::HalfClosed : Peer::Gone;
}

}  // namespace

// Wine (8) leaves a TransmitFile call pending for good once the peer has reset the
// connection, which would keep the connection and its file open forever. So while
// a call is pending the sender watches the socket: when the peer turns out to be
// gone, the call is cancelled and the socket closed. (Under Wine closing the socket
// alone does not end the call; CancelIoEx does.) The reset can show up in two
// ways: the wait for readability ends with the reset as its error, or it ends
// normally and the socket then reports the reset. On Windows itself the call fails
// by itself first and the watch finds nothing to do. A peer that has only stopped
// sending (half-closed) may still be reading; it is asked again every second,
// since a closed read side stays readable and cannot be waited on. The watch runs
// on any thread: the mutex orders it against the sends.
struct FileSender::PeerWatch : std::enable_shared_from_this<PeerWatch> {
  explicit PeerWatch(const Socket::executor_type& executor) : timer(executor) {}

  // Marks a call as pending (or no longer) and makes sure the socket is watched.
  // Called with the mutex held.
  void transmitting(Socket& s, bool pending) {
    socket = &s;
    busy = pending;
    if (!busy || waiting || ticking) return;
    waiting = true;
    socket->async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) { self->readable(ec); });
  }

  void readable(error_code ec) {
    const std::lock_guard<std::mutex> hold(mutex);
    waiting = false;
    if (!ec) return look();
    // Any end but our own cancellation means the socket is broken (reset or
    // aborted); the pending call would never learn it.
    if (ec != asio::error::operation_aborted && busy) abandon();
  }

  void tick(error_code ec) {
    const std::lock_guard<std::mutex> hold(mutex);
    ticking = false;
    if (!ec) look();
  }

  // Judges the peer while a call is pending. A peer that sends more requests is
  // there; it is not watched any more.
  void look() {
    if (!busy) return;
    switch (peerState(socket->native_handle())) {
      case Peer::Gone:
        return abandon();
      case Peer::Sending:
        return;
      case Peer::Quiet:
      case Peer::HalfClosed:
        ticking = true;
        timer.expires_after(std::chrono::seconds(1));
        timer.async_wait([self = shared_from_this()](error_code ec) { self->tick(ec); });
        return;
    }
  }

  // Ends the pending call, and every other operation on the socket, with an error,
  // and closes the socket; the connection then ends through the call's completion.
  void abandon() {
    ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket->native_handle())), nullptr);
    error_code ignored;
    socket->close(ignored);
  }

  std::mutex mutex;
  Socket* socket = nullptr;  // valid while busy: the connection waits for the call
  bool busy = false;         // a TransmitFile call is pending
  bool waiting = false;      // a wait for readability is pending
  bool ticking = false;      // the timer is pending
  asio::steady_timer timer;
};

void setTransmitChunkForTesting(uint32_t bytes) { transmitChunk.store(bytes); }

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
  if (readWrite_) return readAndWrite();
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
  if (!watch_) watch_ = std::make_shared<PeerWatch>(socket_->get_executor());
  const auto chunk = static_cast<DWORD>(std::min<int64_t>(remaining_, chunkLimit()));
  const std::size_t head = text_.size();
  asio::windows::overlapped_ptr op(socket_->get_executor(), [this, chunk, head](error_code ec, std::size_t sent) {
    {
      const std::lock_guard<std::mutex> hold(watch_->mutex);
      watch_->transmitting(*socket_, false);
    }
    if (ec) return finish(false);
    const std::size_t headSent = std::min(sent, head);
    text_.erase(0, headSent);
    const auto fileSent = static_cast<int64_t>(std::min<std::size_t>(sent - headSent, chunk));
    offset_ += fileSent;
    remaining_ -= fileSent;
    // A call that ends short without an error has met the end of the file, or (with
    // Wine, once the peer has half-closed) gives up early. The rest of the reply is
    // copied through memory, which tells the two apart: a file that ended fails the
    // reply there, as it must, since the announced length can no longer be met.
    if (fileSent < static_cast<int64_t>(chunk)) {
      readWrite_ = true;
      return readAndWrite();
    }
    if (remaining_ > 0) return sendFileBytes();
    finish(true);
  });
  OVERLAPPED* where = op.get();
  where->Offset = static_cast<DWORD>(static_cast<uint64_t>(offset_) & 0xFFFFFFFFu);
  where->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset_) >> 32);
  TRANSMIT_FILE_BUFFERS buffers{};
  buffers.Head = text_.data();
  buffers.HeadLength = static_cast<DWORD>(head);
  // The watch may close the socket as soon as the call is marked pending, so the
  // call starts under its mutex.
  const std::lock_guard<std::mutex> hold(watch_->mutex);
  const BOOL ok = ::TransmitFile(socket_->native_handle(), file_->native(), chunk, 0, where,
                                 head > 0 ? &buffers : nullptr, 0);
  const DWORD error = ::WSAGetLastError();
  if (!ok && error != WSA_IO_PENDING && error != ERROR_IO_PENDING) {
    // Failed at once: no completion will come from the port, so it is posted here.
    op.complete(error_code(static_cast<int>(error), asio::error::get_system_category()), 0);
  } else {
    // Started (or done): the port delivers the completion.
    op.release();
    watch_->transmitting(*socket_, true);
  }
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
