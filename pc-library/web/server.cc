#include "pc-library/web/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "pc-library/library/pages.h"
#include "pc-library/web/gate.h"
#include "pc-library/web/transmit.h"
#include "pc-library/web/wire.h"

namespace lyravale::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The most one connection buffers of a request not yet parsed: the header limit and
// a little room, so that a header block over the limit is answered 431. Anything
// else the parser must see whole before it can go on (a chunk-size line with its
// extensions, the trailer fields) is refused once it outgrows this.
constexpr std::size_t kBufferLimit = kHeaderLimit + (16 << 10);

// Parses one request straight into our Request: the request line and fields are
// copied as they arrive, and any body is counted and dropped, never stored, except
// a POST form body (Request::formBody) up to the header limit.
// Trailer fields after a chunked body are dropped too: they must not be taken for
// header fields (a trailer Range or passcode would change the reply).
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
  bool keepAlive = false;  // decided by the header; trailers have no say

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
    ec = {};
    if (is_header_done()) return;
    if (name == bhttp::field::host) ++hostFields;
    if (name == bhttp::field::transfer_encoding) transferEncoding = true;
    if (name == bhttp::field::expect && beast::iequals(value, "100-continue")) expectContinue = true;
    req.headers.add(std::string_view(nameText.data(), nameText.size()), std::string_view(value.data(), value.size()));
  }
  // Beast reads a Transfer-Encoding whose last coding is not "chunked" (such as
  // "gzip" or "chunked, chunked") as no body at all, or takes a Content-Length
  // that follows it as the length. Either way another reader of the same bytes
  // could see a different request boundary, so such a request is refused and the
  // connection closed. (A chunked one beside a Content-Length Beast refuses itself.)
  void on_header_impl(error_code& ec) override {
    ec = {};
    if (transferEncoding && !chunked()) ec = bhttp::error::bad_transfer_encoding;
    keepAlive = keep_alive();
    req.headers.releaseSpareRoom();
    keepForm_ = req.method == "POST" && isFormType(req.headers.get("Content-Type"));
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    ec = {};
    keepFormBytes(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    ec = {};
    keepFormBytes(body);
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  // True for the media type application/x-www-form-urlencoded, whatever its case
  // and parameters.
  static bool isFormType(std::string_view value) {
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return equalsIgnoreCase(value, "application/x-www-form-urlencoded");
  }
  // Keeps form body bytes up to the header limit; past it, keeps nothing.
  void keepFormBytes(beast::string_view bytes) {
    if (!keepForm_) return;
    if (req.formBody.size() + bytes.size() > kHeaderLimit) {
      req.formBodyTooLarge = true;
      std::string().swap(req.formBody);
      keepForm_ = false;
      return;
    }
    req.formBody.append(bytes.data(), bytes.size());
  }

  bool keepForm_ = false;
};

// A reply that refuses the request and closes the connection.
Reply refusal(int status, std::string_view message) {
  Reply reply;
  errorReply(reply, status, message);
  reply.close = true;
  finishReply(reply, Request(), false, std::time(nullptr));
  return reply;
}

// The reply for a read that failed, or nullopt when the connection simply ended.
std::optional<Reply> replyForReadError(error_code ec, bool bytesPending) {
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return std::nullopt;
  }
  if (ec == bhttp::error::partial_message && !bytesPending) return std::nullopt;
  if (ec == bhttp::error::header_limit) return refusal(431, "431 Request Header Fields Too Large");
  // Everything else, an outgrown buffer (bhttp::error::buffer_overflow) included.
  return refusal(400, "400 Bad Request");
}

// What a request line that Beast refused for its version says. Beast reads only
// HTTP/1.0 and HTTP/1.1; a later 1.x is read as 1.1, as a 1.1 server must, and
// another major version is answered 505.
struct LineVersion {
  enum Kind { Incomplete, Malformed, Later1x, OtherMajor };
  Kind kind = Malformed;
  std::size_t minorAt = 0;  // Later1x: where the minor digit stands
};

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads the request line at the start of `data`: method, blank, target, blank,
// "HTTP/" digit "." digit, CR LF.
LineVersion requestLineVersion(std::string_view data) {
  const std::size_t lf = data.find('\n');
  if (lf == std::string_view::npos) {
    return {data.size() < kBufferLimit ? LineVersion::Incomplete : LineVersion::Malformed};
  }
  if (lf == 0 || data[lf - 1] != '\r') return {};
  const std::string_view line = data.substr(0, lf - 1);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last <= first + 1) return {};
  for (unsigned char c : line.substr(0, first)) {
    if (!isTokenChar(c)) return {};
  }
  for (unsigned char c : line.substr(first + 1, last - first - 1)) {
    if (c <= 0x20 || c == 0x7F) return {};
  }
  const std::string_view version = line.substr(last + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return {};
  }
  if (version[5] != '1') return {LineVersion::OtherMajor};
  return {LineVersion::Later1x, last + 1 + 7};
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
  const bool keepAlive = parser.keepAlive;
  const int hostFields = parser.hostFields;
  isHead = false;
  if (!setTarget(req, target) || !acceptableTarget(req, target)) return refusal(400, "400 Bad Request");
  // HTTP/1.1 requests must name exactly one Host.
  if (hostFields > 1 || (req.version >= 11 && hostFields == 0)) {
    return refusal(400, "400 Bad Request: missing required Host header");
  }
  Reply reply;
  try {
    handler(reply, req);
    finishReply(reply, req, keepAlive, std::time(nullptr));
  } catch (...) {
    // Only allocation can throw here (in the handler or a body source's first
    // piece); the failure ends this request alone.
    reply = Reply();
    errorReply(reply, 500, "500 Internal Server Error");
    finishReply(reply, req, keepAlive, std::time(nullptr));
  }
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

class Listener;

// Long replies being sent now, over all connections. When the last of a burst
// ends, the heap is asked, a second later and if none has begun since, to give
// back the free memory that their pieces and lists left in the C library's
// arenas; otherwise a burst of 64 clients would leave its peak resident for good.
std::atomic<int> gStreams{0};
std::atomic<bool> gReturnPlanned{false};

void streamEnded(const asio::any_io_executor& executor) {
  if (gStreams.fetch_sub(1) != 1 || gReturnPlanned.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(1));
  timer->async_wait([timer](error_code) {
    gReturnPlanned.store(false);
    if (gStreams.load() == 0) library::returnFreeMemory();
  });
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler, std::shared_ptr<Listener> listener)
      : socket_(std::move(socket)), handler_(handler), listener_(std::move(listener)) {}
  ~Session();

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
    // A header block near the limit leaves the buffer that large; the room goes
    // back while the request waits for its body or its reply.
    if (buffer_.capacity() > (64 << 10)) buffer_.shrink_to_fit();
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

  std::string_view buffered() const {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  }

  void failRead(error_code ec) {
    if (!socket_.is_open()) return closeNow();
    // The parser refuses empty lines before a request line; they are dropped and
    // the request read again. Until its header is complete the parser has consumed
    // nothing, so the buffer still starts where the request does.
    if (parser_ && !parser_->is_header_done()) {
      if (const std::size_t skip = emptyLines(buffered()); skip > 0) {
        buffer_.consume(skip);
        return readHeader();
      }
      if (ec == bhttp::error::bad_version) return reconsiderVersion();
    }
    auto reply = replyForReadError(ec, buffer_.size() > 0);
    if (!reply) return closeNow();
    sendRefusal(std::move(*reply));
  }

  // A request line whose version Beast refused: a later HTTP/1.x is rewritten in
  // the buffer to 1.1 (same length) and parsed again; another major version gets 505.
  void reconsiderVersion() {
    const LineVersion line = requestLineVersion(buffered());
    switch (line.kind) {
      case LineVersion::Later1x:
        static_cast<char*>(buffer_.data().data())[line.minorAt] = '1';
        return readHeader();
      case LineVersion::OtherMajor:
        return sendRefusal(refusal(505, "505 HTTP Version Not Supported"));
      case LineVersion::Incomplete:
        return readMoreOfLine();
      case LineVersion::Malformed:
        break;
    }
    sendRefusal(refusal(400, "400 Bad Request"));
  }

  void readMoreOfLine() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return sendRefusal(refusal(400, "400 Bad Request"));
    socket_.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 4096)),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->failRead(ec);
                              self->reconsiderVersion();
                            });
  }

  void sendRefusal(Reply reply) {
    parser_.reset();
    reply_ = std::move(reply);
    sendReply(true);
  }

  void onRequest() {
    bool isHead = false;
    reply_ = answer(*parser_, handler_, isHead);
    parser_.reset();
    sendReply(!isHead);
  }

  void sendReply(bool withBody) {
    std::string head = serializeHead(reply_);
    if (withBody && reply_.source) {
      head_ = std::move(head);
      return startStream();  // finishReply left a source only with more to come
    }
    if (!withBody || !reply_.file) {
      head_ = std::move(head);
      const std::array<asio::const_buffer, 2> out{asio::buffer(head_),
                                                  asio::buffer(reply_.body.data(), withBody ? reply_.body.size() : 0)};
      asio::async_write(socket_, out,
                        [self = shared_from_this()](error_code ec, std::size_t) { self->afterReply(!ec); });
      return;
    }
    sender_.startReply();
    part_ = 0;
    sendPart(std::move(head));
  }

  // Sends `before` (the head, for the first part), the framing of the current part
  // (multipart only) and its bytes; after the last part, the closing framing.
  void sendPart(std::string before) {
    const FileBody& body = *reply_.file;
    Span span;
    if (part_ < body.spans.size()) {
      before += body.partHeader(part_);
      span = body.spans[part_];
    } else {
      before += body.closing();
      if (before.empty()) return afterReply(true);
    }
    const bool last = part_ >= body.spans.size();
    ++part_;
    sender_.send(socket_, *body.file, std::move(before), span.first, span.length,
                 [self = shared_from_this(), last](bool sent) {
                   if (!sent) return self->closeNow();
                   if (last) return self->afterReply(true);
                   self->sendPart({});
                 });
  }

  // A source's body: the head and the first piece (made by finishReply) go out
  // first, then each further piece once the connection has taken the one before,
  // so one piece is held at a time. Pieces are written straight to the socket
  // while it takes them, without a trip through the scheduler per piece; only
  // a full socket is waited for.
  void startStream() {
    if (!streaming_) {
      streaming_ = true;
      gStreams.fetch_add(1);
    }
    chunked_ = chunkedReply(reply_);
    wire_ = std::move(head_);
    head_.clear();
    if (chunked_ && !reply_.body.empty()) wire_ += chunkStart(reply_.body.size());
    wire_ += reply_.body;
    if (chunked_ && !reply_.body.empty()) wire_ += "\r\n";
    std::string().swap(reply_.body);
    wireAt_ = 0;
    streamDone_ = false;
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) return closeNow();
    pump();
  }

  // Makes the next piece into wire_, framed: room is kept in front of the bytes
  // for the chunk size line, which is written once the size is known. Returns
  // false when the source failed.
  bool makePiece() {
    // Room for a whole piece and its last item at once, so that the string does
    // not double past it.
    wire_.reserve(kFrameRoom + kStreamPiece + kItemRoom);
    wire_.assign(kFrameRoom, ' ');
    bool done = false;
    try {
      // A source gives bytes until it is done; an empty piece ends it too.
      done = reply_.source->next(wire_, kStreamPiece) || wire_.size() == kFrameRoom;
    } catch (...) {
      return false;  // the head is out: a body cut short is all that can be said
    }
    // A body cut short must not end like a complete one: the connection closes.
    if (done && reply_.source->failed()) return false;
    const std::size_t size = wire_.size() - kFrameRoom;
    wireAt_ = kFrameRoom;
    if (chunked_ && size > 0) {
      const std::string start = chunkStart(size);
      wireAt_ -= start.size();
      wire_.replace(wireAt_, start.size(), start);
      wire_ += "\r\n";
    }
    if (chunked_ && done) wire_ += kLastChunk;
    streamDone_ = done;
    return true;
  }

  void pump() {
    for (int pieces = 0; pieces < kPiecesPerTurn; ++pieces) {
      while (wireAt_ < wire_.size()) {
        error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(wire_.data() + wireAt_, wire_.size() - wireAt_), ec);
        wireAt_ += n;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          // Full: the rest of this piece goes the asynchronous way.
          asio::async_write(socket_, asio::buffer(wire_.data() + wireAt_, wire_.size() - wireAt_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->wireAt_ = self->wire_.size();
                              self->pump();
                            });
          return;
        }
        if (ec) return closeNow();
      }
      if (streamDone_) return endStream();
      if (reply_.source->waits() && !reply_.source->ready()) return awaitSource();
      if (!makePiece()) return closeNow();
    }
    // A long body yields its thread now and then, so other connections get their turn.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

  // A source that waits for its bytes: the session sleeps until the source wakes
  // it, or until kPeerCheck passes, whichever comes first (the generation lets
  // only the first of the two go on). On waking without bytes it looks whether the
  // client is still there, so that a source that has nothing to give (a stalled
  // program) is dropped within kPeerCheck of the client leaving. The source holds
  // the session weakly, so a dropped session drops the source with it.
  void awaitSource() {
    const unsigned gen = ++waitGen_;
    std::weak_ptr<Session> weak = weak_from_this();
    auto executor = socket_.get_executor();
    reply_.source->whenReady([weak, gen, executor] {
      if (auto self = weak.lock()) {
        asio::post(executor, [self = std::move(self), gen] { self->sourceWoke(gen); });
      }
    });
    sourceTimer_.expires_after(kPeerCheck);
    sourceTimer_.async_wait([self = shared_from_this(), gen](error_code) { self->sourceWoke(gen); });
  }

  void sourceWoke(unsigned gen) {
    unsigned expected = gen;
    if (!waitGen_.compare_exchange_strong(expected, gen + 1)) return;
    sourceTimer_.cancel();
    if (!peerStillThere()) return closeNow();
    pump();
  }

  // A look at the socket without taking anything from it (it is non-blocking
  // while a body streams): the client has gone when it reads as closed.
  bool peerStillThere() {
    char byte = 0;
    error_code ec;
    socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return !ec || ec == asio::error::would_block || ec == asio::error::try_again;
  }

  void endStream() {
    error_code ec;
    socket_.non_blocking(false, ec);
    std::string().swap(wire_);
    endStreaming();
    if (ec) return closeNow();
    afterReply(true);
  }

  void afterReply(bool sent) {
    if (!sent) return closeNow();
    const bool close = reply_.close;
    reply_ = Reply();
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

  void endStreaming() {
    if (!streaming_) return;
    streaming_ = false;
    streamEnded(socket_.get_executor());
  }

  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

  tcp::socket socket_;
  const Handler& handler_;
  std::shared_ptr<Listener> listener_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<RequestParser> parser_;
  Reply reply_;
  std::string head_;
  // A source's body: the bytes to send now and how many of them went out; whether
  // they are chunked, and whether they are the last.
  std::string wire_;
  std::size_t wireAt_ = 0;
  bool chunked_ = false;
  bool streamDone_ = false;
  static constexpr std::size_t kFrameRoom = 24;  // a chunk size line and more
  static constexpr int kPiecesPerTurn = 16;
  // The pieces after the first: larger, since each write wakes the peer.
  static constexpr std::size_t kStreamPiece = 256 << 10;
  static constexpr std::size_t kItemRoom = 16 << 10;  // more than a list item's bytes
  bool streaming_ = false;  // counted in gStreams
  // A waiting source: its wake-up timer and the number of the current wait.
  static constexpr std::chrono::milliseconds kPeerCheck{250};
  asio::steady_timer sourceTimer_{socket_.get_executor()};
  std::atomic<unsigned> waitGen_{0};
  FileSender sender_;
  std::size_t part_ = 0;
  std::vector<char> drainBuffer_;
  std::size_t drained_ = 0;
};

// Accepts connections while there is room for them: at most connectionLimit() at
// once, so that the descriptors the scanner and the opening of tracks need are never
// taken by connections. At the limit, new connections wait in the system's queue
// until a session ends.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor acceptor, const Handler& handler, std::size_t limit)
      : ioc_(ioc), acceptor_(std::move(acceptor)), handler_(handler), limit_(limit), retry_(ioc) {}

  // A session never has more than one operation pending, so its handlers never run
  // at the same time and its socket needs no strand.
  void accept() {
    if (live_.load() >= limit_) {
      // Paused; the session that ends first resumes. The count is read again after
      // the flag is set, so an end between the two readings is not missed.
      paused_.store(true);
      if (live_.load() >= limit_ || !paused_.exchange(false)) return;
    }
    acceptor_.async_accept(ioc_.get_executor(), [self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (!ec) {
        self->live_.fetch_add(1);
        std::make_shared<Session>(std::move(socket), self->handler_, self)->start();
        return self->accept();
      }
      // Out of file descriptors or a connection that died in the queue: wait a
      // little and go on; accepting never stops the server.
      self->retry_.expires_after(std::chrono::milliseconds(ec == asio::error::no_descriptors ? 50 : 5));
      self->retry_.async_wait([self](error_code) { self->accept(); });
    });
  }

  void sessionEnded() {
    live_.fetch_sub(1);
    if (paused_.exchange(false)) asio::post(ioc_, [self = shared_from_this()] { self->accept(); });
  }

 private:
  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  const Handler& handler_;
  const std::size_t limit_;
  std::atomic<std::size_t> live_{0};
  std::atomic<bool> paused_{false};
  asio::steady_timer retry_;
};

Session::~Session() {
  endStreaming();
  listener_->sessionEnded();
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Opens `acceptor` on `endpoint`, binds and listens; names the failed step in `step`.
error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const char*& step) {
  error_code ec;
  error_code ignored;
  if (acceptor.is_open()) acceptor.close(ignored);
  step = "socket";
  if (acceptor.open(endpoint.protocol(), ec)) return ec;
  // Every interface means IPv4 too: the IPv6 socket takes IPv4 connections mapped.
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ignored);
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
  step = "bind";
  if (acceptor.bind(endpoint, ec)) return ec;
  step = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

ListenAddress parseListenAddress(std::string_view addr) {
  ListenAddress out;
  const std::string text(addr.empty() ? std::string_view(":80") : addr);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    out.error = "listen tcp: address " + text + ": missing port in address";
    return out;
  }
  out.host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  } else if (out.host.find(':') != std::string::npos) {
    out.error = "listen tcp: address " + text + ": too many colons in address";
    return out;
  }
  // Only plain decimal digits: the system's own reading would take "+80" or a
  // number past 65535 (wrapped around) without complaint.
  uint16_t value = 80;
  if (!port.empty()) {
    const auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (!allDigits(port) || failed != std::errc() || end != port.data() + port.size()) {
      out.error = "listen tcp: address " + text + ": invalid port";
      return out;
    }
  }
  out.port = value;
  return out;
}

std::string respondToBytes(const Handler& handler, std::string_view raw) {
  std::string out;
  std::string rewritten;  // the input with a later HTTP/1.x version read as 1.1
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
      // is an unfinished request, which gets no reply, unless it is more than a
      // connection may buffer. Offering the same bytes again would break Beast's
      // expectation of more input (it asserts on a final chunk header cut short,
      // as in "0\n\r\n").
      if (ec == bhttp::error::need_more) {
        if (raw.size() < kBufferLimit) return out;
        ec = bhttp::error::buffer_overflow;
      }
      if (ec) break;
    }
    if (!ec && !parser.is_done()) return out;
    if (ec == bhttp::error::bad_version && !parser.is_header_done()) {
      const LineVersion line = requestLineVersion(raw);
      if (line.kind == LineVersion::Incomplete) return out;
      if (line.kind == LineVersion::Later1x) {
        std::string copy(raw);
        copy[line.minorAt] = '1';
        rewritten = std::move(copy);
        raw = rewritten;
        continue;
      }
      if (line.kind == LineVersion::OtherMajor) {
        const Reply reply = refusal(505, "505 HTTP Version Not Supported");
        return out + serializeHead(reply) + reply.body;
      }
    }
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
          const auto n = body.file->readAt(body.spans[i].first, bytes.data(), bytes.size());
          bytes.resize(n.value_or(0));
          out += bytes;
        }
        out += body.closing();
      } else if (reply.source) {
        const bool chunked = chunkedReply(reply);
        for (bool done = false;;) {
          if (!reply.body.empty()) {
            if (chunked) out += chunkStart(reply.body.size());
            out += reply.body;
            if (chunked) out += "\r\n";
          }
          if (done) break;
          reply.body.clear();
          done = reply.source->next(reply.body, kBodyPiece) || reply.body.empty();
        }
        if (chunked) out += kLastChunk;
      } else {
        out += reply.body;
      }
    }
    if (reply.close) break;
  }
  return out;
}

std::string serve(const std::string& listenAddr, Handler handler, unsigned threads) {
  const ListenAddress address = parseListenAddress(listenAddr);
  if (!address.error.empty()) return address.error;
  prepareToServe();

  asio::io_context ioc(static_cast<int>(threads));
  error_code ec;
  tcp::endpoint endpoint;
  if (address.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), address.port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(address.host, std::to_string(address.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return "listen tcp: lookup " + address.host + ": " + (ec ? ec.message() : "no such host");
    }
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }

  tcp::acceptor acceptor(ioc);
  const char* step = "";
  ec = listenOn(acceptor, endpoint, step);
  // Every interface on a system without IPv6: the IPv4 ones.
  namespace errc = boost::system::errc;
  if (address.host.empty() && (ec == errc::address_family_not_supported || ec == errc::address_not_available)) {
    ec = listenOn(acceptor, tcp::endpoint(tcp::v4(), address.port), step);
  }
  if (ec) return "listen tcp " + listenAddr + ": " + step + ": " + ec.message();

  // Asio on Windows starts a thread for its timers at the first wait on one. One
  // wait now starts it before the first request, so that the server's set of
  // threads and handles is complete before it serves (and not changed by the
  // first long reply, which arms a timer when it ends).
  auto warm = std::make_shared<asio::steady_timer>(ioc, std::chrono::steady_clock::duration::zero());
  warm->async_wait([warm](error_code) {});
  std::make_shared<Listener>(ioc, std::move(acceptor), handler, connectionLimit())->accept();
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
