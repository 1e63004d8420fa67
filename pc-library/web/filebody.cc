// The multipart/byteranges framing of a file body. Only the framing texts are
// built here; the server sends the bytes of each span from the file between them.
#include "pc-library/web/http.h"
#include "pc-library/web/ranges.h"

namespace lyravale::web {

// A body of one span (or none) has no framing, so both texts are empty then and
// length() is the same sum for every number of spans.
std::string FileBody::partHeader(std::size_t i) const {
  if (!multipart() || i >= spans.size()) return {};
  std::string out;
  if (i > 0) out += "\r\n";
  out += "--";
  out += boundary;
  out += "\r\nContent-Range: ";
  out += contentRange(spans[i], fileSize);
  out += "\r\nContent-Type: ";
  out += partType;
  out += "\r\n\r\n";
  return out;
}

std::string FileBody::closing() const {
  if (!multipart()) return {};
  return "\r\n--" + boundary + "--\r\n";
}

int64_t FileBody::length() const {
  int64_t total = static_cast<int64_t>(closing().size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    total += static_cast<int64_t>(partHeader(i).size()) + spans[i].length;
  }
  return total;
}

}  // namespace lyravale::web
