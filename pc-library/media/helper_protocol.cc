#include "pc-library/media/helper_protocol.h"

#include <algorithm>
#include <cstring>

namespace lyravale::media {
namespace {

// Caps on counts in a reply, beyond what the reader ever gives, so that a broken
// reply cannot make the server reserve much.
constexpr uint32_t kMaxGenres = 4096;
constexpr uint32_t kMaxPicturesInReply = 256;

class Out {
 public:
  void u8(uint8_t v) { s_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) s_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void i64(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) s_.push_back(static_cast<char>(u >> (8 * i)));
  }
  void f64(double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    i64(bits);
  }
  void text(std::string_view t) {
    u32(static_cast<uint32_t>(t.size()));
    s_.append(t);
  }
  void gain(const std::optional<double>& g) {
    u8(g ? 1 : 0);
    f64(g.value_or(0));
  }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

class In {
 public:
  explicit In(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && s_.empty(); }

  uint8_t u8() {
    if (!need(1)) return 0;
    const auto v = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s_[i])) << (8 * i);
    s_.remove_prefix(4);
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() {
    if (!need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s_[i])) << (8 * i);
    s_.remove_prefix(8);
    return static_cast<int64_t>(v);
  }
  double f64() {
    const int64_t bits = i64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string text() {
    const uint32_t n = u32();
    if (!need(n)) return {};
    std::string t(s_.substr(0, n));
    s_.remove_prefix(n);
    return t;
  }
  // A text as a view into the bytes given.
  std::string_view view() {
    const uint32_t n = u32();
    if (!need(n)) return {};
    const std::string_view t = s_.substr(0, n);
    s_.remove_prefix(n);
    return t;
  }
  std::optional<double> gain() {
    const bool has = u8() != 0;
    const double v = f64();
    return has ? std::optional<double>(v) : std::nullopt;
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || s_.size() < n) ok_ = false;
    return ok_;
  }
  std::string_view s_;
  bool ok_ = true;
};

}  // namespace

std::string encodeRead(const ReadRequest& request, bool fromBytes) {
  Out o;
  o.u8(static_cast<uint8_t>(fromBytes ? HelperOp::kReadBytes : HelperOp::kRead));
  o.text(request.path);
  if (fromBytes) o.text(request.bytes);
  o.u8(static_cast<uint8_t>((request.options.pictureData ? 1 : 0) | (request.options.lyrics ? 2 : 0)));
  o.i64(static_cast<int64_t>(request.options.maxPictureBytes));
  return o.take();
}

std::string encodeReadMany(const std::vector<std::string>& paths, const ReadOptions& options) {
  Out o;
  o.u8(static_cast<uint8_t>(HelperOp::kReadMany));
  o.u8(static_cast<uint8_t>((options.pictureData ? 1 : 0) | (options.lyrics ? 2 : 0)));
  o.i64(static_cast<int64_t>(options.maxPictureBytes));
  o.u32(static_cast<uint32_t>(paths.size()));
  for (const std::string& p : paths) o.text(p);
  return o.take();
}

std::string encodeReadManyReply(const std::vector<std::string>& replies) {
  Out o;
  o.u32(static_cast<uint32_t>(replies.size()));
  for (const std::string& r : replies) o.text(r);
  return o.take();
}

std::optional<std::vector<std::optional<MediaInfo>>> decodeReadManyReply(std::string_view reply, std::size_t count) {
  In in(reply);
  if (in.u32() != count || !in.ok()) return std::nullopt;
  std::vector<std::optional<MediaInfo>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view one = in.view();
    if (!in.ok()) return std::nullopt;
    std::optional<std::optional<MediaInfo>> got = decodeReadReply(one);
    if (!got) return std::nullopt;
    out.push_back(std::move(*got));
  }
  if (!in.done()) return std::nullopt;
  return out;
}

std::string encodeScale(const ScaleRequest& request) {
  Out o;
  o.u8(static_cast<uint8_t>(HelperOp::kScale));
  o.text(request.bytes);
  o.u32(static_cast<uint32_t>(request.sizes.size()));
  for (int size : request.sizes) o.u32(static_cast<uint32_t>(size));
  return o.take();
}

std::string encodeReadReply(const std::optional<MediaInfo>& info) {
  Out o;
  o.u8(info ? 1 : 0);
  if (!info) return o.take();
  const MediaInfo& m = *info;
  o.text(m.format);
  o.i64(m.durationMs);
  for (int v : {m.bitRate, m.sampleRate, m.channels, m.bitDepth}) o.u32(static_cast<uint32_t>(v));
  for (const std::string* t : {&m.title, &m.artist, &m.album, &m.albumArtist}) o.text(*t);
  for (int v : {m.track, m.trackTotal, m.disc, m.discTotal, m.year}) o.u32(static_cast<uint32_t>(v));
  o.u32(static_cast<uint32_t>(m.genres.size()));
  for (const std::string& g : m.genres) o.text(g);
  o.gain(m.replayGain.trackGain);
  o.gain(m.replayGain.albumGain);
  o.gain(m.replayGain.trackPeak);
  o.gain(m.replayGain.albumPeak);
  o.text(m.lyrics);
  o.u32(static_cast<uint32_t>(m.pictures.size()));
  for (std::size_t i = 0; i < m.pictures.size(); ++i) {
    const Picture& p = m.pictures[i];
    o.text(p.mime);
    o.u32(static_cast<uint32_t>(p.type));
    o.i64(static_cast<int64_t>(p.size));
    o.text(i == 0 ? std::string_view(p.data) : std::string_view());
  }
  return o.take();
}

std::optional<std::optional<MediaInfo>> decodeReadReply(std::string_view reply) {
  In in(reply);
  const uint8_t has = in.u8();
  if (!in.ok() || has > 1) return std::nullopt;
  if (has == 0) {
    if (!in.done()) return std::nullopt;
    return std::optional<MediaInfo>();
  }
  MediaInfo m;
  m.format = in.text();
  m.durationMs = in.i64();
  for (int* v : {&m.bitRate, &m.sampleRate, &m.channels, &m.bitDepth}) *v = in.i32();
  for (std::string* t : {&m.title, &m.artist, &m.album, &m.albumArtist}) *t = in.text();
  for (int* v : {&m.track, &m.trackTotal, &m.disc, &m.discTotal, &m.year}) *v = in.i32();
  const uint32_t genres = in.u32();
  if (genres > kMaxGenres) return std::nullopt;
  for (uint32_t i = 0; i < genres && in.ok(); ++i) m.genres.push_back(in.text());
  m.replayGain.trackGain = in.gain();
  m.replayGain.albumGain = in.gain();
  m.replayGain.trackPeak = in.gain();
  m.replayGain.albumPeak = in.gain();
  m.lyrics = in.text();
  const uint32_t pictures = in.u32();
  if (pictures > kMaxPicturesInReply) return std::nullopt;
  for (uint32_t i = 0; i < pictures && in.ok(); ++i) {
    Picture p;
    p.mime = in.text();
    p.type = in.i32();
    p.size = static_cast<std::size_t>(std::max<int64_t>(0, in.i64()));
    p.data = in.text();
    m.pictures.push_back(std::move(p));
  }
  if (!in.done()) return std::nullopt;
  return std::optional<MediaInfo>(std::move(m));
}

std::string encodeScaleReply(const std::vector<ScaledPicture>& results) {
  Out o;
  o.u32(static_cast<uint32_t>(results.size()));
  for (const ScaledPicture& r : results) {
    o.u8(!r.error ? 0 : *r.error == ScaleError::kTooLarge ? 1 : 2);
    o.u32(static_cast<uint32_t>(r.width));
    o.u32(static_cast<uint32_t>(r.height));
    o.text(r.jpeg);
  }
  return o.take();
}

std::optional<std::vector<ScaledPicture>> decodeScaleReply(std::string_view reply, std::size_t sizes) {
  In in(reply);
  if (in.u32() != sizes || !in.ok()) return std::nullopt;
  std::vector<ScaledPicture> results(sizes);
  for (ScaledPicture& r : results) {
    const uint8_t status = in.u8();
    if (status > 2) return std::nullopt;
    if (status != 0) r.error = status == 1 ? ScaleError::kTooLarge : ScaleError::kCorrupt;
    r.width = in.i32();
    r.height = in.i32();
    r.jpeg = in.text();
    if (!in.ok()) return std::nullopt;
    if (!r.error && r.jpeg.empty()) return std::nullopt;
  }
  if (!in.done()) return std::nullopt;
  return results;
}

namespace detail {

// The request decoders, for helper_serve.cc.
std::optional<ReadRequest> decodeReadRequest(std::string_view request, bool fromBytes) {
  In in(request);
  ReadRequest r;
  r.path = in.text();
  if (fromBytes) r.bytes = in.text();
  const uint8_t flags = in.u8();
  const int64_t maxPicture = in.i64();
  if (!in.done()) return std::nullopt;
  r.options.pictureData = (flags & 1) != 0;
  r.options.lyrics = (flags & 2) != 0;
  r.options.maxPictureBytes = static_cast<std::size_t>(std::clamp<int64_t>(maxPicture, 0, kMaxPictureBytes));
  return r;
}

std::optional<std::pair<ReadOptions, std::vector<std::string>>> decodeReadManyRequest(std::string_view request) {
  In in(request);
  const uint8_t flags = in.u8();
  const int64_t maxPicture = in.i64();
  const uint32_t n = in.u32();
  if (!in.ok() || n > kMaxReadMany) return std::nullopt;
  std::pair<ReadOptions, std::vector<std::string>> r;
  r.first.pictureData = (flags & 1) != 0;
  r.first.lyrics = (flags & 2) != 0;
  r.first.maxPictureBytes = static_cast<std::size_t>(std::clamp<int64_t>(maxPicture, 0, kMaxPictureBytes));
  for (uint32_t i = 0; i < n; ++i) r.second.push_back(in.text());
  if (!in.done()) return std::nullopt;
  return r;
}

std::optional<ScaleRequest> decodeScaleRequest(std::string_view request) {
  In in(request);
  ScaleRequest r;
  r.bytes = in.view();
  const uint32_t n = in.u32();
  if (!in.ok() || n == 0 || n > kMaxScaleSizes) return std::nullopt;
  for (uint32_t i = 0; i < n; ++i) r.sizes.push_back(in.i32());
  if (!in.done()) return std::nullopt;
  return r;
}

}  // namespace detail
}  // namespace lyravale::media
