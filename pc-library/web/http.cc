/*
 * Stores header fields in one packed buffer, splits request targets and produces reply bodies
 * piece by piece. Reads of the headers go through Iterator, which decodes one field at a time with
 * readField; changes edit the buffer in place, so views and iterators taken earlier must not be
 * used afterwards. A long body stays in its source: setSource takes the first piece, and
 * drainSource or the server pulls the rest.
 */
#include "pc-library/web/http.h"

#include <cstring>

namespace lyravale::web {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; bytes above 127 have to match exactly.
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

namespace {

// Each field is stored as: length of the name, the name, length of the value, the
// value. A length is written in 7-bit groups, lowest first, the high bit marking
// that another group follows, so short names and values cost one byte each.
void appendLength(std::string& out, std::size_t n) {
  // For 300 the low seven bits are 0x2C, stored as 0xAC with the marker bit, and the rest is 2, so
  // the bytes are 0xAC 0x02. Lengths up to 127 skip the loop.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reverses appendLength and leaves `at` just past the prefix: 0xAC 0x02 gives 44 + (2 << 7) = 300.
std::size_t readLength(std::string_view data, std::size_t& at) {
  std::size_t n = 0;
  for (int shift = 0; at < data.size(); shift += 7) {
    const auto byte = static_cast<unsigned char>(data[at++]);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return n;
}

// Reads the field that starts at `at`; returns where the next one starts.
std::size_t readField(std::string_view data, std::size_t at, Headers::Field& field) {
  const std::size_t nameLength = readLength(data, at);
  field.name = data.substr(at, nameLength);
  // Advances by the size of the view, not by nameLength, because substr cuts the view at the end
  // of the data.
  at += field.name.size();
  const std::size_t valueLength = readLength(data, at);
  field.value = data.substr(at, valueLength);
  return at + field.value.size();
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  appendLength(out, name.size());
  out.append(name);
  appendLength(out, value.size());
  out.append(value);
}

}  // namespace

// At the end of the data nothing is decoded and next_ equals at_, so end() costs no read.
Headers::Iterator::Iterator(std::string_view data, std::size_t at) : data_(data), at_(at), next_(at) {
  if (at_ < data_.size()) next_ = readField(data_, at_, field_);
}

Headers::Iterator& Headers::Iterator::operator++() {
  at_ = next_;
  if (at_ < data_.size()) next_ = readField(data_, at_, field_);
  return *this;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const Field f : *this) {
    if (equalsIgnoreCase(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::string_view Headers::get(std::string_view name) const { return find(name).value_or(std::string_view()); }

// Setting "A" on a=1, B=2, A=3 gives A=new, B=2: the first match is overwritten with the new
// spelling and later ones are dropped. The loop must return after the change, since the iterator
// still views the old buffer.
void Headers::set(std::string_view name, std::string_view value) {
  for (auto it = begin(); it != end(); ++it) {
    if (!equalsIgnoreCase((*it).name, name)) continue;
    std::string field;
    appendField(field, name, value);
    const std::size_t at = it.at_;
    data_.replace(at, it.next_ - at, field);
    // Starts behind the new field, which has the same name and would otherwise be removed as well.
    removeFrom(at + field.size(), name);
    return;
  }
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { appendField(data_, name, value); }

void Headers::remove(std::string_view name) { removeFrom(0, name); }

// `from` must be the start of a field, as decoding from the middle of one would take text for
// lengths.
void Headers::removeFrom(std::size_t from, std::string_view name) {
  // Kept fields slide down over the removed ones in one pass.
  std::size_t write = from;
  std::size_t read = from;
  while (read < data_.size()) {
    Field f;
    const std::size_t next = readField(data_, read, f);
    if (!equalsIgnoreCase(f.name, name)) {
      // The two ranges can overlap when the gap is smaller than the field, hence memmove and not
      // memcpy.
      if (write != read) std::memmove(data_.data() + write, data_.data() + read, next - read);
      write += next - read;
    }
    read = next;
  }
  data_.resize(write);
}

std::vector<Headers::Field> Headers::fields() const {
  std::vector<Field> out;
  for (const Field f : *this) out.push_back(f);
  return out;
}

void Headers::releaseSpareRoom() {
  // Small buffers are left alone, and so are larger ones with up to a quarter to spare: 8000 bytes
  // used may keep a capacity of 10000.
  if (data_.capacity() > 4096 && data_.capacity() > data_.size() + data_.size() / 4) data_.shrink_to_fit();
}

ListSource::ListSource(std::string head, std::size_t count, Item item, std::string tail)
    : head_(std::move(head)), count_(count), item_(std::move(item)), tail_(std::move(tail)) {}

// The goal counts from what `out` already holds, and the last item may overshoot it. With no items
// the first call appends head and tail and returns true. After that the source must be dropped, as
// another call would append the tail again.
bool ListSource::next(std::string& out, std::size_t want) {
  const std::size_t goal = out.size() + want;
  if (!started_) {
    out.append(head_);
    started_ = true;
  }
  while (at_ < count_ && out.size() < goal) item_(out, at_++);
  if (at_ < count_) return false;
  out.append(tail_);
  return true;
}

// `from` must not be null, because its first piece is taken here. Bytes already in `body` stay in
// front of it.
void Reply::setSource(std::unique_ptr<BodySource> from) {
  source = std::move(from);
  if (source->next(body, kBodyPiece)) source.reset();
}

void Reply::drainSource() {
  if (!source) return;
  while (!source->next(body, kBodyPiece)) {
  }
  source.reset();
}

bool setTarget(Request& req, std::string_view target) {
  req.target = std::string(target);
  req.targetHost.clear();
  std::string_view rest = target;
  // An absolute-form target names scheme and host before the path.
  if (!rest.empty() && rest.front() != '/') {
    auto scheme = rest.find("://");
    auto firstSlash = rest.find('/');
    if (scheme != std::string_view::npos && scheme > 0 && (firstSlash == std::string_view::npos || scheme < firstSlash)) {
      std::string_view afterScheme = rest.substr(scheme + 3);
      auto end = afterScheme.find_first_of("/?");
      std::string_view authority = afterScheme.substr(0, end);
      // Drop any user information before the host.
      if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      req.targetHost = std::string(authority);
      rest = end == std::string_view::npos ? std::string_view() : afterScheme.substr(end);
    }
  }
  auto q = rest.find('?');
  req.rawPath = std::string(rest.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  req.params = parseQuery(req.rawQuery);
  if (!percentDecode(req.rawPath, false, req.path)) {
    // The raw text stands in for a path that cannot be decoded; the query has been parsed by then
    // and stays usable.
    req.path = req.rawPath;
    return false;
  }
  return true;
}

Request makeRequest(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers) {
  Request req;
  req.method = std::string(method);
  (void)setTarget(req, target);
  for (auto& [name, value] : headers) req.headers.add(name, value);
  return req;
}

}  // namespace lyravale::web
