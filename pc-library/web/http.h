// Plain request and reply types shared by the router, the wrappers, the handlers
// and the HTTP server. Nothing here knows about sockets or Boost: a handler's test
// builds a Request with makeRequest(), calls the handler and inspects the Reply.
//
// A Request and its Reply belong to one connection task; neither is shared between
// threads while a handler runs.
#pragma once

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
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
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
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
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

// An open file owned by the reply that sends it; closed when the last owner lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;              // the body built in memory
  std::optional<FileBody> file;  // when set, the body comes from the file instead
  bool close = false;            // close the connection after this reply

  void write(std::string_view bytes) { body.append(bytes); }
};

using Handler = std::function<void(Reply&, const Request&)>;

}  // namespace lyravale::web
