// Plain request and reply types shared by the router, the wrappers, the handlers
// and the HTTP server. Nothing here knows about sockets or Boost: a handler's test
// builds a Request with makeRequest(), calls the handler and inspects the Reply.
//
// A Request and its Reply belong to one connection task; neither is shared between
// threads while a handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pc-library/web/file.h"
#include "pc-library/web/query.h"

namespace lyravale::web {

// An ordered list of header fields with case-insensitive name lookup. Order of
// insertion is kept so the wire form is predictable.
//
// The fields live in one text buffer, each as its name and its value preceded by
// their lengths, so a request's header block costs about as much memory as its
// bytes on the wire, however many fields it has. Lookups walk the fields in order.
class Headers {
 public:
  // One field as stored; both views point into the Headers and stay valid until
  // it is next changed.
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Walks the fields in order.
  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    Field operator*() const { return field_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class Headers;
    Iterator(std::string_view data, std::size_t at);
    std::string_view data_;
    std::size_t at_;    // where the current field starts; data_.size() at the end
    std::size_t next_;  // where the following field starts
    Field field_;
  };

  // Returns the first value of `name`, or nullopt when the header is absent.
  std::optional<std::string_view> find(std::string_view name) const;
  // Returns the first value of `name`, or the empty text when it is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  // Replaces every value of `name` by one field holding `value`, kept at the
  // position of the first old field (or appended when there was none).
  void set(std::string_view name, std::string_view value);
  // Appends one more field, keeping any earlier values.
  void add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void remove(std::string_view name);

  Iterator begin() const { return Iterator(data_, 0); }
  Iterator end() const { return Iterator(data_, data_.size()); }
  bool empty() const { return data_.empty(); }
  // The fields as a list, for tests and callers that index them.
  std::vector<Field> fields() const;
  // The bytes the fields occupy; gives back spare room when it is large.
  std::size_t storedBytes() const { return data_.capacity(); }
  void releaseSpareRoom();

 private:
  // Removes the fields named `name` that start at or after `from`.
  void removeFrom(std::size_t from, std::string_view name);

  std::string data_;
};

// True when the two names are equal without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;      // as sent, case kept ("GET", "OPTIONS", ...)
  std::string target;      // the request target exactly as in the request line
  std::string rawPath;     // the path of the target, percent escapes kept
  std::string path;        // rawPath with percent escapes decoded
  std::string rawQuery;    // the text after the first "?", without it; may be empty
  std::string targetHost;  // the host of an absolute-form target, else empty
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool tls = false;        // the connection is TLS (never, with the built-in server)
  Headers headers;
  Params params;           // rawQuery decoded by the query rules
  // The body of a POST whose Content-Type is application/x-www-form-urlencoded,
  // as sent; empty for every other request. Never more than the header limit
  // (kHeaderLimit): of a larger body nothing is kept and formBodyTooLarge is set.
  std::string formBody;
  bool formBodyTooLarge = false;

  // The first value of a query parameter, or the empty text.
  std::string_view param(std::string_view name) const { return params.get(name); }
};

// Splits a request target into rawPath, path, rawQuery and targetHost and decodes
// the query. Used by the server for every request and by tests to build requests.
// Returns false when the path holds a malformed percent escape (path is then raw).
[[nodiscard]] bool setTarget(Request& req, std::string_view target);

// Builds a request as the server would hand it to the router.
Request makeRequest(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {});

// A run of bytes of a file: `length` bytes starting at offset `first`.
struct Span {
  int64_t first = 0;
  int64_t length = 0;
};

// A body sent from a file. With one span the body is exactly that span's bytes.
// With several, it is a multipart/byteranges body whose framing is produced on the
// fly by partHeader() and closing(), so only the small framing texts are ever built.
struct FileBody {
  std::shared_ptr<OpenFile> file;
  int64_t fileSize = 0;
  std::vector<Span> spans;
  std::string boundary;  // multipart only
  std::string partType;  // multipart only: the Content-Type of every part

  bool multipart() const { return spans.size() > 1; }
  // The delimiter line and part headers written before the bytes of part `i`.
  std::string partHeader(std::size_t i) const;
  // The final delimiter written after the last part.
  std::string closing() const;
  // The exact number of body bytes, framing included.
  int64_t length() const;
};

// A body made while it is sent, for replies too long to build whole: the server
// asks for the next piece each time the connection has taken the previous one, so
// a reply holds one piece at a time however long it is. A source keeps alive what
// it reads (a snapshot, say) and is used by one connection at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next bytes of the body to `out`: at least `want` of them, unless
  // the body ends first. Returns true when the body is complete with them.
  virtual bool next(std::string& out, std::size_t want) = 0;

  // A source whose bytes come in their own time (the output of another program)
  // says so. The server then never asks it for a piece it does not have ready:
  // before each piece it asks ready(), and while that is false it calls
  // whenReady() and looks again once woken (or after a short while, to see
  // whether the client is still there). next() of such a source may give fewer
  // than `want` bytes, but at least one unless it is done; called when not ready
  // (by a caller that may block), it waits. finishReply() takes no piece of it:
  // its body is chunked unless the handler set Content-Length, which the source
  // must then meet exactly.
  virtual bool waits() const { return false; }
  virtual bool ready() { return true; }
  // Calls `wake` once, from any thread (possibly at once), when ready() may have
  // become true. A later call replaces an earlier `wake` not yet called.
  virtual void whenReady(std::function<void()> wake) { wake(); }
  // True once the body is known to be cut short: after the last piece the server
  // closes the connection rather than ending the body as if it were complete.
  virtual bool failed() const { return false; }
};

// The size of the pieces the server asks a BodySource for.
inline constexpr std::size_t kBodyPiece = 64 << 10;

// The body of a list: `head`, the items 0 .. count-1 one after another, each
// appended by `item`, then `tail`. Whatever the items read, `item` keeps alive.
class ListSource final : public BodySource {
 public:
  using Item = std::function<void(std::string& out, std::size_t i)>;
  ListSource(std::string head, std::size_t count, Item item, std::string tail);
  bool next(std::string& out, std::size_t want) override;

 private:
  std::string head_;
  std::size_t count_;
  Item item_;
  std::string tail_;
  std::size_t at_ = 0;  // the next item
  bool started_ = false;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;              // the body built in memory
  std::optional<FileBody> file;  // when set, the body comes from the file instead
  // When set, the body is `body` followed by what the source makes. The server
  // sends a body that turns out longer than one piece with chunked transfer coding
  // (closing the connection after it for HTTP/1.0) and a shorter one like a body
  // built in memory.
  std::unique_ptr<BodySource> source;
  bool close = false;  // close the connection after this reply

  void write(std::string_view bytes) { body.append(bytes); }
  // Takes the body from `source`: its first piece into `body` at once, so that a
  // short body is complete there and `source` is dropped; a longer one keeps the
  // source for the rest.
  void setSource(std::unique_ptr<BodySource> source);
  // Makes the rest of a source's body at once and appends it to `body`.
  void drainSource();
};

using Handler = std::function<void(Reply&, const Request&)>;

}  // namespace lyravale::web
