#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <limits>

#include "pc-library/web/server.h"
#include "pc-library/web/transmit.h"
#include "pc-library/web/transmit_posix.h"

namespace lyravale::web {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

std::atomic<SendfileCall> sendfileCall{nullptr};

ssize_t callSendfile(int out, int in, off_t* offset, std::size_t count) {
  const SendfileCall call = sendfileCall.load(std::memory_order_relaxed);
  return call ? call(out, in, offset, count) : ::sendfile(out, in, offset, count);
}

// Bytes sent by one sendfile burst before the connection yields its thread.
constexpr int64_t kBurst = 8 << 20;
// The answers of a system that cannot sendfile this file to this socket at all (a
// file system or socket type without support), as opposed to a failure of the file.
bool refusedOutright(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Puts the socket in non-blocking mode for the direct send and sendfile calls.
bool nonBlocking(FileSender::Socket& socket) {
  if (socket.native_non_blocking()) return true;
  error_code ec;
  socket.native_non_blocking(true, ec);
  return !ec;
}

}  // namespace

void setSendfileForTesting(SendfileCall call) { sendfileCall.store(call); }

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
  // The text is offered to the socket at once, flagged MSG_MORE so that it leaves
  // in one segment with the first file bytes that sendfile adds, and the body
  // starts without a trip through the scheduler. What does not fit goes the
  // asynchronous way. Without file bytes to follow, MSG_MORE would hold it back.
  if (!text_.empty() && remaining_ > 0 && nonBlocking(socket)) {
    const ssize_t n = ::send(socket.native_handle(), text_.data(), text_.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n > 0) {
      text_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return finish(false);
    }
  }
  if (!text_.empty()) return writeText();
  sendFileBytes();
}

void FileSender::writeText() {
  asio::async_write(*socket_, asio::buffer(text_), [this](error_code ec, std::size_t) {
    if (ec) return finish(false);
    text_.clear();
    sendFileBytes();
  });
}

// Copies the span from the file to the socket with sendfile, waiting for room in
// the socket when it is full and yielding after each large burst.
void FileSender::sendFileBytes() {
  if (remaining_ == 0) return finish(true);
  if (!nonBlocking(*socket_)) return finish(false);
  int64_t burst = 0;
  while (remaining_ > 0) {
    off_t off = static_cast<off_t>(offset_);
    const auto want = static_cast<std::size_t>(std::min<int64_t>(remaining_, 1 << 30));
    const ssize_t n = callSendfile(socket_->native_handle(), file_->fd(), &off, want);
    if (n > 0) {
      fileBytesSent_ = true;
      offset_ += n;
      remaining_ -= n;
      burst += n;
      if (burst >= kBurst && remaining_ > 0) {
        asio::post(socket_->get_executor(), [this] { sendFileBytes(); });
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_->async_wait(Socket::wait_write, [this](error_code ec) {
        if (ec) return finish(false);
        sendFileBytes();
      });
      return;
    }
    // A refusal before any byte of this reply went out this way says nothing about
    // the file: the reply goes on by reading and writing.
    if (n < 0 && refusedOutright(errno) && !fileBytesSent_) {
      readWrite_ = true;
      return readAndWrite();
    }
    // The file shrank or failed under us: the announced length can no longer be
    // met, so the only honest end is to close the connection.
    return finish(false);
  }
  finish(true);
}

void prepareToServe() {
  // A peer that goes away during sendfile must end its request, not the process.
  signal(SIGPIPE, SIG_IGN);
  // A limit on file sizes (ulimit -f) reached by a write of the store must fail
  // that write, which is answered as an error, not end the process.
  signal(SIGXFSZ, SIG_IGN);
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::size_t connectionLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto limit = static_cast<uint64_t>(lim.rlim_cur);
  // The reserve covers the process's own descriptors (standard streams, the event
  // loop, the listening socket), a folder walk that holds one descriptor per level,
  // and the tracks being opened: an eighth of the limit, or 64 where the limit is
  // small enough for that to matter, but never more than half.
  const uint64_t reserve = std::max<uint64_t>(limit / 8, std::min<uint64_t>(64, limit / 2));
  const uint64_t connections = (limit - reserve) / 2;
  return static_cast<std::size_t>(std::max<uint64_t>(connections, 1));
}

}  // namespace lyravale::web
