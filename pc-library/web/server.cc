#include "pc-library/web/server.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "pc-library/web/gate.h"
#include "pc-library/web/wire.h"

namespace lyravale::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Parses one request straight into our Request: the request line and fields are
// copied as they arrive, and any body is counted and dropped, never stored.
// (Beast's own field container refuses single fields over 64 KiB by throwing.)
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  Request req;
  std::string target;
  int hostFields = 0;
  bool expectContinue = false;
  bool transferEncoding = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view path, int version,
                       error_code& ec) override {
    req.method.assign(method.data(), method.size());
    target.assign(path.data(), path.size());
    req.version = version;
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_method; }
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override {
    if (name == bhttp::field::host) ++hostFields;
    if (name == bhttp::field::transfer_encoding) transferEncoding = true;
    if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) expectContinue = true;
    req.headers.add(std::string_view(nameText.data(), nameText.size()), std::string_view(value.data(), value.size()));
    ec = {};
  }
  // Beast reads a Transfer-Encoding whose last coding is not "chunked" (such as
  // "gzip" or "chunked, chunked") as no body at all, or takes a Content-Length
  // that follows it as the length. Either way another reader of the same bytes
  // could see a different request boundary, so such a request is refused and the
  // connection closed. (A chunked one beside a Content-Length Beast refuses itself.)
  void on_header_impl(error_code& ec) override {
    ec = {};
    if (transferEncoding && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
};

// The reply for a read that failed, or nullopt when the connection simply ended.
std::optional<Reply> replyForReadError(error_code ec, bool bytesPending) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return std::nullopt;
  }
  if (ec == bhttp::error::partial_message && !bytesPending) return std::nullopt;
  Reply reply;
  if (ec == bhttp::error::header_limit) {
    errorReply(reply, 431, "431 Request Header Fields Too Large");
  } else {
    errorReply(reply, 400, "400 Bad Request");
  }
  reply.close = true;
  finishReply(reply, Request(), false, std::time(nullptr));
  return reply;
}

bool acceptableTarget(const Request& req, std::string_view target) {
  if (target.empty()) return false;
  if (target == "*" || target.front() == '/' || req.method == "CONNECT") return true;
  return target.find("://") != std::string_view::npos;
}

// Turns a completely read request into its finished reply: the checks a careful
// server makes before routing, then the handler, then the framing headers.
// Sets `isHead` when the body must not be sent.
Reply answer(RequestParser& parser, const Handler& handler, bool& isHead) {
  Request req = std::move(parser.req);
  const std::string target = std::move(parser.target);
  const bool keepAlive = parser.keep_alive();
  const int hostFields = parser.hostFields;
  isHead = false;
  Reply reply;
  auto reject = [&](int status, std::string_view message) {
    errorReply(reply, status, message);
    reply.close = true;
    finishReply(reply, req, false, std::time(nullptr));
    return std::move(reply);
  };
  if (req.version / 10 != 1) return reject(505, "505 HTTP Version Not Supported");
  if (!setTarget(req, target) || !acceptableTarget(req, target)) return reject(400, "400 Bad Request");
  // HTTP/1.1 requests must name exactly one Host.
  if (hostFields > 1 || (req.version >= 11 && hostFields == 0)) {
    return reject(400, "400 Bad Request: missing required Host header");
  }
  try {
    handler(reply, req);
  } catch (...) {
    // Only allocation can throw here; the failure ends this request alone.
    reply = Reply();
    errorReply(reply, 500, "500 Internal Server Error");
  }
  finishReply(reply, req, keepAlive, std::time(nullptr));
  isHead = req.method == "HEAD";
  return reply;
}

// The number of bytes of empty lines (CR LF pairs) at the start of `data`. A server
// should ignore such lines before a request line, which some clients send after a body.
std::size_t emptyLines(std::string_view data) {
  std::size_t n = 0;
  while (data.substr(n, 2) == "\r\n") n += 2;
  return n;
}

// Bytes sent by one sendfile burst before the connection yields its thread.
constexpr int64_t kBurst = 8 << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler) : socket_(std::move(socket)), handler_(handler) {}

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    readHeader();
  }

 private:
  void readHeader() {
    parser_.emplace();
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return failRead(ec);
    // A client that waits for permission before sending its body gets it; the body is discarded.
    if (parser_->req.version >= 11 && !parser_->is_done() && parser_->expectContinue) {
      auto self = shared_from_this();
      asio::async_write(socket_, asio::buffer(kContinue, sizeof kContinue - 1), [self](error_code ec, std::size_t) {
        if (ec) return self->closeNow();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onRequest();
    bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->failRead(ec);
      self->onRequest();
    });
  }

  void failRead(error_code ec) {
    if (!socket_.is_open()) return closeNow();
    // The parser refuses empty lines before a request line; they are dropped and
    // the request read again. Until its header is complete the parser has consumed
    // nothing, so the buffer still starts where the request does.
    if (parser_ && !parser_->is_header_done()) {
      const std::size_t skip =
          emptyLines(std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
      if (skip > 0) {
        buffer_.consume(skip);
        return readHeader();
      }
    }
    auto reply = replyForReadError(ec, buffer_.size() > 0);
    if (!reply) return closeNow();
    reply_ = std::move(*reply);
    sendReply(true);
  }

  void onRequest() {
    bool isHead = false;
    reply_ = answer(*parser_, handler_, isHead);
    parser_.reset();
    sendReply(!isHead);
  }

  void sendReply(bool withBody) {
    head_ = serializeHead(reply_);
    if (!withBody || !reply_.file) {
      const std::array<asio::const_buffer, 2> out{asio::buffer(head_),
                                                  asio::buffer(reply_.body.data(), withBody ? reply_.body.size() : 0)};
      asio::async_write(socket_, out, [self = shared_from_this()](error_code ec, std::size_t) { self->afterReply(ec); });
      return;
    }
    part_ = 0;
    // The head is offered to the socket at once, flagged MSG_MORE so that it leaves
    // in one segment with the first body bytes that sendfile adds, and the body
    // starts without a trip through the scheduler. What does not fit goes the
    // asynchronous way. An empty body gets no MSG_MORE, which would hold the head back.
    if (reply_.file->length() > 0 && nonBlocking()) {
      const ssize_t n = ::send(socket_.native_handle(), head_.data(), head_.size(), MSG_MORE | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(head_.size())) return sendPart();
      if (n > 0) {
        head_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return closeNow();
      }
    }
    writeText(std::move(head_), [](Session& s) { s.sendPart(); });
  }

  // Puts the socket in non-blocking mode for the direct send and sendfile calls.
  bool nonBlocking() {
    if (socket_.native_non_blocking()) return true;
    error_code ec;
    socket_.native_non_blocking(true, ec);
    return !ec;
  }

  // Sends the framing of the current part (multipart only), then its bytes.
  void sendPart() {
    const FileBody& body = *reply_.file;
    if (part_ >= body.spans.size()) {
      if (body.multipart()) return writeText(body.closing(), [](Session& s) { s.afterReply({}); });
      return afterReply({});
    }
    offset_ = body.spans[part_].first;
    remaining_ = body.spans[part_].length;
    if (body.multipart()) return writeText(body.partHeader(part_), [](Session& s) { s.pump(); });
    pump();
  }

  template <typename Next>
  void writeText(std::string text, Next next) {
    text_ = std::move(text);
    asio::async_write(socket_, asio::buffer(text_), [self = shared_from_this(), next](error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      next(*self);
    });
  }

  // Copies the current span from the file to the socket with sendfile, waiting for
  // room in the socket when it is full and yielding after each large burst.
  void pump() {
    if (!nonBlocking()) return closeNow();
    int64_t burst = 0;
    const int fd = reply_.file->file->fd();
    while (remaining_ > 0) {
      off_t off = static_cast<off_t>(offset_);
      const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(remaining_, 1 << 30));
      ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, want);
      if (n > 0) {
        offset_ += n;
        remaining_ -= n;
        burst += n;
        if (burst >= kBurst && remaining_ > 0) {
          asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(); });
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
          if (ec) return self->closeNow();
          self->pump();
        });
        return;
      }
      // The file shrank or failed under us: the announced length can no longer be
      // met, so the only honest end is to close the connection.
      return closeNow();
    }
    ++part_;
    sendPart();
  }

  void afterReply(error_code ec) {
    if (ec) return closeNow();
    const bool close = reply_.close;
    reply_ = Reply();
    text_.clear();
    head_.clear();
    if (close) return shutdownAndDrain();
    readHeader();
  }

  // Stops sending and reads what the client still sends until it closes, so that
  // unread input does not turn the close into a reset that destroys the reply.
  void shutdownAndDrain() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    drained_ = 0;
    drain();
  }

  void drain() {
    drainBuffer_.resize(16 << 10);
    socket_.async_read_some(asio::buffer(drainBuffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (1 << 20)) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    error_code ec;
    socket_.close(ec);
  }

  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

  tcp::socket socket_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Reply reply_;
  std::string head_;
  std::string text_;
  std::size_t part_ = 0;
  int64_t offset_ = 0;
  int64_t remaining_ = 0;
  std::vector<char> drainBuffer_;
  std::size_t drained_ = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor acceptor, const Handler& handler)
      : ioc_(ioc), acceptor_(std::move(acceptor)), handler_(handler), retry_(ioc) {}

  // A session never has more than one operation pending, so its handlers never run
  // at the same time and its socket needs no strand.
  void accept() {
    acceptor_.async_accept(ioc_.get_executor(), [self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (!ec) {
        std::make_shared<Session>(std::move(socket), self->handler_)->start();
        return self->accept();
      }
      // Out of file descriptors or a connection that died in the queue: wait a
      // little and go on; accepting never stops the server.
      self->retry_.expires_after(std::chrono::milliseconds(ec == asio::error::no_descriptors ? 50 : 5));
      self->retry_.async_wait([self](error_code) { self->accept(); });
    });
  }

 private:
  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  const Handler& handler_;
  asio::steady_timer retry_;
};

// Splits "host:port" the way listen addresses are written ("[v6]:port" included).
bool splitHostPort(const std::string& addr, std::string& host, std::string& port, std::string& error) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    error = "listen tcp: address " + addr + ": missing port in address";
    return false;
  }
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    error = "listen tcp: address " + addr + ": too many colons in address";
    return false;
  }
  return true;
}

}  // namespace

std::string respondToBytes(const Handler& handler, std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    raw.remove_prefix(emptyLines(raw));
    if (raw.empty()) break;
    RequestParser parser;
    parser.eager(true);
    error_code ec;
    while (!raw.empty() && !parser.is_done()) {
      std::size_t used = parser.put(asio::buffer(raw.data(), raw.size()), ec);
      raw.remove_prefix(used);
      // The parser is eager: it has taken all it can, so need_more means the rest
      // is an unfinished request, which gets no reply. Offering the same bytes
      // again would break Beast's expectation of more input (it asserts on a
      // final chunk header cut short, as in "0\n\r\n").
      if (ec == bhttp::error::need_more) return out;
      if (ec) break;
    }
    if (!ec && !parser.is_done()) return out;
    Reply reply;
    bool isHead = false;
    if (ec) {
      auto failed = replyForReadError(ec, true);
      if (!failed) return out;
      reply = std::move(*failed);
    } else {
      reply = answer(parser, handler, isHead);
    }
    out += serializeHead(reply);
    if (!isHead) {
      if (reply.file) {
        const FileBody& body = *reply.file;
        for (std::size_t i = 0; i < body.spans.size(); ++i) {
          out += body.partHeader(i);
          std::string bytes(static_cast<std::size_t>(body.spans[i].length), '\0');
          ssize_t n = ::pread(body.file->fd(), bytes.data(), bytes.size(), body.spans[i].first);
          bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
          out += bytes;
        }
        out += body.closing();
      } else {
        out += reply.body;
      }
    }
    if (reply.close) break;
  }
  return out;
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::string serve(const std::string& listenAddr, Handler handler, unsigned threads) {
  // A peer that goes away during sendfile must end its request, not the process.
  signal(SIGPIPE, SIG_IGN);

  std::string host, port, error;
  if (!splitHostPort(listenAddr.empty() ? std::string(":80") : listenAddr, host, port, error)) return error;
  if (port.empty()) port = "80";

  asio::io_context ioc(static_cast<int>(threads));
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return "listen tcp: lookup " + host + ": " + (ec ? ec.message() : "no such host");
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }
  if (host.empty()) {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return "listen tcp: unknown port " + port;
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor acceptor(ioc);
  auto fail = [&](const char* what) { return "listen tcp " + listenAddr + ": " + what + ": " + ec.message(); };
  if (acceptor.open(endpoint.protocol(), ec)) return fail("socket");
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");

  std::make_shared<Listener>(ioc, std::move(acceptor), handler)->accept();
  std::vector<std::thread> pool;
  auto run = [&ioc] {
    // A failure inside one connection's work must not stop the others.
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
      }
    }
  };
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  return "http server stopped";
}

}  // namespace lyravale::web
