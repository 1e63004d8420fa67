#include "pc-library/media/structure.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

namespace lyravale::media {
namespace {

// No structure is read in one piece beyond this (the reader refuses such reads).
constexpr int64_t kMaxPiece = 64 << 20;
// How far an MP3 that starts with neither a tag nor a frame is searched for the
// ID3v2 tag TagLib would find in it, and a FLAC stream for its "fLaC".
constexpr int64_t kMaxSearch = 64 << 20;
constexpr std::size_t kWindow = 16 * 1024;

uint32_t be32(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

uint32_t le32(std::string_view b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string le32Bytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Reads through the callback with a small read-ahead window.
class Source {
 public:
  Source(const ReadAt& read, int64_t size) : read_(read), size_(std::max<int64_t>(size, 0)) {}

  int64_t size() const { return size_; }

  // Up to `n` bytes at `offset`: fewer at the end of the file or after a failed
  // read. Valid until the next call.
  std::string_view get(int64_t offset, std::size_t n) {
    if (offset < 0 || offset >= size_ || n == 0) return {};
    n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - offset));
    if (offset < base_ || offset + static_cast<int64_t>(n) > base_ + static_cast<int64_t>(len_)) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<int64_t>(std::max(n, kWindow), size_ - offset));
      buf_.resize(want);
      base_ = offset;
      const std::optional<std::size_t> got = read_(offset, buf_.data(), want);
      len_ = got ? std::min(*got, want) : 0;
    }
    const std::size_t from = static_cast<std::size_t>(offset - base_);
    return std::string_view(buf_.data() + from, std::min(n, len_ - std::min(len_, from)));
  }

  // Up to 8 bytes at `offset`, read on their own: the window stays where it is,
  // and a search that tests many places reads no more than it tests.
  std::string small(int64_t offset, std::size_t n) {
    n = std::min<std::size_t>(n, 8);
    if (offset < 0 || offset >= size_) return {};
    n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - offset));
    if (offset >= base_ && offset + static_cast<int64_t>(n) <= base_ + static_cast<int64_t>(len_)) {
      return std::string(buf_.data() + (offset - base_), n);
    }
    char out[8];
    const std::optional<std::size_t> got = read_(offset, out, n);
    return std::string(out, got ? std::min(*got, n) : 0);
  }

 private:
  const ReadAt& read_;
  int64_t size_;
  std::string buf_;
  int64_t base_ = 0;
  std::size_t len_ = 0;
};

// ---- ID3v2 ------------------------------------------------------------------------
//
// TagLib reads a tag's frames one after another until padding or a frame it cannot
// make; in a CHAP or CTOC frame it makes the embedded frames with its default
// factory, which inflates compressed frames, and parses embedded CHAPs again, once
// per level. The walk follows the same steps over the same bytes.

// A run of bytes the frames are read from: the file (through the window) or memory.
struct FileSpan {
  Source& src;
  int64_t base, length;
  int64_t size() const { return length; }
  std::string_view get(int64_t pos, std::size_t n) const {
    if (pos < 0 || pos >= length) return {};
    n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - pos));
    return src.get(base + pos, n);
  }
  FileSpan sub(int64_t pos, int64_t n) const { return {src, base + pos, std::min(n, length - pos)}; }
};

struct MemorySpan {
  std::string_view bytes;
  int64_t size() const { return static_cast<int64_t>(bytes.size()); }
  std::string_view get(int64_t pos, std::size_t n) const {
    if (pos < 0 || pos >= size()) return {};
    return bytes.substr(static_cast<std::size_t>(pos), n);
  }
  MemorySpan sub(int64_t pos, int64_t n) const {
    return {bytes.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(n))};
  }
};

// The position of the first NUL at or after `from`, or -1.
template <typename Span>
int64_t findNul(const Span& s, int64_t from) {
  for (int64_t pos = from; pos < s.size(); pos += 4096) {
    const std::string_view piece = s.get(pos, 4096);
    if (piece.empty()) return -1;
    const std::size_t nul = piece.find('\0');
    if (nul != std::string_view::npos) return pos + static_cast<int64_t>(nul);
  }
  return -1;
}

// TagLib's reading of a 4-byte size: synch-safe, or a plain integer when a byte
// has its top bit set.
uint32_t synchSafe(std::string_view b) {
  if (b.empty()) return 0;
  const std::size_t last = std::min<std::size_t>(b.size(), 4) - 1;
  uint32_t sum = 0;
  for (std::size_t i = 0; i <= last; ++i) {
    if ((static_cast<unsigned char>(b[i]) & 0x80) != 0) {
      std::string four(b.substr(0, 4));
      four.resize(4, '\0');
      return be32(four, 0);
    }
    sum |= static_cast<uint32_t>(static_cast<unsigned char>(b[i]) & 0x7F) << ((last - i) * 7);
  }
  return sum;
}

// Undoes ID3v2 unsynchronisation: FF 00 becomes FF.
std::string unsynchronised(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (static_cast<unsigned char>(in[i]) == 0xFF && i + 1 < in.size() && in[i + 1] == 0) ++i;
  }
  return out;
}

bool frameIdChars(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool validFrameId(std::string_view id) { return id.size() == 4 && frameIdChars(id); }

class Id3Walk {
 public:
  Id3Walk(Structure& out, int version, bool tagUnsync) : out_(out), version_(version), tagUnsync_(tagUnsync) {}

  // Walks the frames of `s` from `pos` while a frame header fits before `end`, the
  // way TagLib reads the frames of a tag (`top`) or of a CHAP or CTOC. `rawBase` is
  // where `s` lies in the file, or -1 when it holds decoded bytes that no patch can
  // reach. Returns false when a frame here must be changed and cannot be: the
  // caller then changes the frame or tag that holds them.
  template <typename Span>
  bool walk(const Span& s, int64_t rawBase, int64_t pos, int64_t end, int depth, bool top) {
    const int64_t hdr = version_ < 3 ? 6 : 10;
    while (pos + hdr < end) {
      const std::string_view first = s.get(pos, 1);
      if (top && (first.empty() || first[0] == 0)) return true;  // padding
      const std::string h(s.get(pos, static_cast<std::size_t>(hdr)));
      if (static_cast<int64_t>(h.size()) < hdr) return true;
      const int64_t tail = s.size() - pos;
      bool compressed = false, encrypted = false, unsync = false, dli = false;
      int64_t size = 0;
      if (version_ < 3) {
        size = static_cast<int64_t>(static_cast<unsigned char>(h[3])) << 16 |
               static_cast<int64_t>(static_cast<unsigned char>(h[4])) << 8 | static_cast<unsigned char>(h[5]);
      } else if (version_ == 3) {
        size = be32(h, 4);
        compressed = (h[9] & 0x80) != 0;
        encrypted = (h[9] & 0x40) != 0;
      } else {
        size = synchSafe(std::string_view(h).substr(4, 4));
        // TagLib takes a plain size where the synch-safe one does not end at a frame
        // and the plain one does (iTunes writes such tags).
        if (size > 127 && !validFrameId(s.get(pos + size + 10, 4))) {
          const int64_t plain = be32(h, 4);
          if (validFrameId(s.get(pos + plain + 10, 4))) size = plain;
        }
        compressed = (h[9] & 0x08) != 0;
        encrypted = (h[9] & 0x04) != 0;
        unsync = (h[9] & 0x02) != 0;
        dli = (h[9] & 0x01) != 0;
      }
      if (size <= (dli ? 4 : 0) || size > tail) return true;
      std::string_view id = std::string_view(h).substr(0, version_ < 3 ? 3 : 4);
      if (version_ == 3 && id[3] == '\0') id = id.substr(0, 3);
      if (!frameIdChars(id)) return true;

      if (++frames_ > kMaxId3Frames) {
        // The frames from here on read as padding.
        if (!top || rawBase < 0) return false;
        out_.patches.push_back({rawBase + pos, s.size() - pos, {}});
        return true;
      }
      if (compressed && !encrypted) {
        // An unknown frame of the same size with no flags: never inflated.
        if (rawBase < 0) return false;
        out_.patches.push_back({rawBase + pos, 10, "XCMP" + h.substr(4, 4) + std::string(2, '\0')});
      } else if (!encrypted && (id == "CHAP" || id == "CTOC")) {
        if (!embedded(s, rawBase, pos, h, size, tail, unsync, dli, depth, id == "CHAP")) {
          if (rawBase < 0) return false;
          out_.patches.push_back({rawBase + pos, 4, id == "CHAP" ? "XCHP" : "XCTO"});
        }
      }
      pos += hdr + size;
    }
    return true;
  }

 private:
  // The frames embedded in the CHAP or CTOC frame at `pos`. Returns false when they
  // must not be made: too deep, too many, or holding a change that cannot be made.
  template <typename Span>
  bool embedded(const Span& s, int64_t rawBase, int64_t pos, const std::string& h, int64_t size, int64_t tail,
                bool unsync, bool dli, int depth, bool chapter) {
    if (depth + 1 > kMaxId3Depth) return false;
    // The frame's fields as TagLib gives them to the frame: after the header and a
    // data length (which, when flagged, says how far they go). Read in place unless
    // they must be decoded.
    const int64_t off = dli ? 14 : 10;
    if (version_ > 3 && (tagUnsync_ || unsync)) {
      const std::string data = h + unsynchronised(s.get(pos + 10, static_cast<std::size_t>(size)));
      const int64_t len = dli ? synchSafe(std::string_view(data).substr(10, 4)) : size;
      if (off >= static_cast<int64_t>(data.size())) return true;
      const MemorySpan all{data};
      return fields(all.sub(off, len), -1, depth, chapter);
    }
    const int64_t len = dli ? synchSafe(s.get(pos + 10, 4)) : size;
    if (off >= tail) return true;
    return fields(s.sub(pos + off, std::min(len, tail - off)), rawBase >= 0 ? rawBase + pos + off : -1, depth,
                  chapter);
  }

  // The fields of a CHAP (`chapter`) or CTOC frame: the embedded frames after the
  // element ID and the times, or the flags and the child element IDs.
  template <typename Span>
  bool fields(const Span& field, int64_t fieldBase, int depth, bool chapter) {
    const int64_t before = frames_;
    const int64_t n = field.size();
    int64_t p = 0;
    const int64_t nul = findNul(field, 0);
    if (chapter) {
      if (n < 18) return true;
      p = (nul < 0 ? 0 : nul + 1) + 16;
    } else {
      if (n < 6) return true;
      p = nul < 0 ? 0 : nul + 1;
      const std::string_view count = field.get(p + 1, 1);
      const unsigned entries = count.empty() ? 0 : static_cast<unsigned char>(count[0]);
      p += 2;
      for (unsigned k = 0; k < entries && p < n; ++k) {
        const int64_t child = findNul(field, p);
        if (child >= 0) p = child + 1;
      }
    }
    if (p > n || n - p < 10) return true;
    if (walk(field, fieldBase, p, n, depth + 1, false)) return true;
    frames_ = before;  // the frame is kept unparsed: its embedded frames are not made
    return false;
  }

  Structure& out_;
  int version_;
  bool tagUnsync_;
  int64_t frames_ = 0;
};

// The ID3v2 tag at `at`, as TagLib reads it there.
void walkId3Tag(Source& src, int64_t at, Structure& out) {
  const std::string h(src.get(at, 10));
  if (h.size() < 10 || !h.starts_with("ID3")) return;
  for (int i = 6; i < 10; ++i) {
    if ((static_cast<unsigned char>(h[static_cast<std::size_t>(i)]) & 0x80) != 0) return;
  }
  const int64_t tagSize = synchSafe(std::string_view(h).substr(6, 4));
  // TagLib reads the frames in one piece; the reader refuses a larger one.
  if (tagSize == 0 || tagSize > kMaxPiece) return;
  const int version = static_cast<unsigned char>(h[3]);
  const auto flags = static_cast<unsigned char>(h[5]);
  const int64_t bodyAt = at + 10;
  const int64_t length = std::min(tagSize, src.size() - bodyAt);
  if (length <= 0) return;

  Id3Walk walk(out, version, (flags & 0x80) != 0);
  auto frames = [&](const auto& span, int64_t rawBase) {
    int64_t pos = 0, end = span.size();
    if ((flags & 0x40) != 0) {  // an extended header
      const int64_t ext = synchSafe(span.get(0, 4));
      if (ext <= span.size()) {
        pos += ext;
        end -= ext;
      }
    }
    if ((flags & 0x10) != 0 && end >= 10) end -= 10;  // a footer
    return walk.walk(span, rawBase, pos, end, 0, true);
  };
  bool ok = true;
  if ((flags & 0x80) != 0 && version <= 3) {
    // The whole tag is unsynchronised: TagLib decodes it before reading frames.
    const std::string decoded = unsynchronised(src.get(bodyAt, static_cast<std::size_t>(length)));
    ok = frames(MemorySpan{decoded}, -1);
  } else {
    ok = frames(FileSpan{src, bodyAt, length}, bodyAt);
  }
  if (!ok) {
    // Nothing of this tag can be kept: it reads as a tag of padding alone.
    out.patches.push_back({at + 5, 1, {}});
    out.patches.push_back({bodyAt, length, {}});
  }
}

// TagLib's test for an MPEG frame at `offset`: a header whose frame ends where a
// header of the same version, layer and sample rate starts.
bool mpegFrameAt(Source& src, int64_t offset) {
  const std::string d = src.small(offset, 4);
  if (d.size() < 4) return false;
  const auto b1 = static_cast<unsigned char>(d[1]), b2 = static_cast<unsigned char>(d[2]);
  if (static_cast<unsigned char>(d[0]) != 0xFF || b1 == 0xFF || (b1 & 0xE0) != 0xE0) return false;
  const int versionBits = (b1 >> 3) & 3, layerBits = (b1 >> 1) & 3;
  if (versionBits == 1 || layerBits == 0) return false;
  const int version = versionBits == 3 ? 0 : versionBits == 2 ? 1 : 2;  // 1, 2, 2.5
  const int layer = 4 - layerBits;
  static constexpr int kBitrates[2][3][16] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
  static constexpr int kSampleRates[3][4] = {{44100, 48000, 32000, 0}, {22050, 24000, 16000, 0}, {11025, 12000, 8000, 0}};
  static constexpr int kSamples[3][2] = {{384, 384}, {1152, 1152}, {1152, 576}};
  static constexpr int kPadding[3] = {4, 1, 1};
  const int vi = version == 0 ? 0 : 1;
  const int bitrate = kBitrates[vi][layer - 1][b2 >> 4];
  const int rate = kSampleRates[version][(b2 >> 2) & 3];
  if (bitrate == 0 || rate == 0) return false;
  int64_t length = int64_t{kSamples[layer - 1][vi]} * bitrate * 125 / rate;
  if ((b2 & 0x02) != 0) length += kPadding[layer - 1];
  const std::string next = src.small(offset + length, 4);
  if (next.size() < 4) return false;
  return (be32(d, 0) & 0xFFFE0C00u) == (be32(next, 0) & 0xFFFE0C00u);
}

// Where TagLib's MPEG reader finds the ID3v2 tag: at the start, or else the first
// "ID3" before the first frame it accepts. Returns -1 for none, -2 when the search
// went beyond its bound.
int64_t mpegId3Offset(Source& src) {
  if (src.get(0, 3) == "ID3") return 0;
  if (mpegFrameAt(src, 0)) return -1;
  unsigned char prev2 = 0, prev1 = 0;
  const int64_t end = std::min(src.size(), kMaxSearch);
  for (int64_t pos = 0; pos < end; pos += static_cast<int64_t>(kWindow)) {
    const std::string buf(src.get(pos, kWindow));
    if (buf.empty()) return -1;
    for (std::size_t i = 0; i < buf.size(); ++i) {
      const auto c = static_cast<unsigned char>(buf[i]);
      const int64_t at = pos + static_cast<int64_t>(i);
      if (prev1 == 0xFF && c != 0xFF && (c & 0xE0) == 0xE0 && mpegFrameAt(src, at - 1)) return -1;
      if (prev2 == 'I' && prev1 == 'D' && c == '3') return at - 2;
      prev2 = prev1;
      prev1 = c;
    }
  }
  return src.size() > kMaxSearch ? -2 : -1;
}

// ---- MP4 ------------------------------------------------------------------------------

bool isMp4Container(std::string_view name) {
  static constexpr std::string_view kContainers[] = {"moov", "udta", "mdia", "meta", "ilst", "stbl",
                                                     "minf", "moof", "traf", "trak", "stsd"};
  return std::find(std::begin(kContainers), std::end(kContainers), name) != std::end(kContainers);
}

class Mp4Walk {
 public:
  Mp4Walk(Source& src, Structure& out) : src_(src), out_(out) {}

  // The atoms from `pos` while it is before `end`, as TagLib reads them. Returns
  // the position TagLib is left at, or -1 once an atom is invalid (TagLib then
  // stops reading atoms altogether) or the count is beyond its bound.
  int64_t atoms(int64_t pos, int64_t end, int depth, bool items) {
    while (depth == 0 ? pos + 8 <= end : pos < end) {
      const std::string h(src_.get(pos, 8));
      if (h.size() < 8) return -1;
      int64_t length = be32(h, 0), headerSize = 8;
      if (length == 0) {
        length = src_.size() - pos;
      } else if (length == 1) {
        const std::string big(src_.get(pos + 8, 8));
        if (big.size() < 8) return -1;
        const uint64_t v = uint64_t{be32(big, 0)} << 32 | be32(big, 4);
        if (v > static_cast<uint64_t>(INT64_MAX)) return -1;
        length = static_cast<int64_t>(v);
        headerSize = 16;
      }
      if (length < 8) return -1;
      if (!count()) return -1;
      const std::string name = h.substr(4, 4);
      if (isMp4Container(name)) {
        if (depth + 1 > kMaxMp4Depth) {
          out_.patches.push_back({pos + 4, 4, "free"});  // skipped, its children unread
          pos += length;
          continue;
        }
        int64_t child = pos + headerSize;
        if (name == "meta") {
          static constexpr std::string_view kChildren[] = {"hdlr", "ilst", "mhdr", "ctry", "lang"};
          const std::string_view next = src_.get(child + 4, 4);
          // A full atom (version and flags first) unless a child follows at once.
          if (std::find(std::begin(kChildren), std::end(kChildren), next) == std::end(kChildren)) child += 4;
        } else if (name == "stsd") {
          child += 8;
        }
        const int64_t after = atoms(child, pos + length, depth + 1, name == "ilst");
        if (after < 0) return -1;
        pos = after;
        continue;
      }
      if (items && !dataAtoms(pos + headerSize, pos + length)) return -1;
      pos += length;
    }
    return pos;
  }

 private:
  bool count() {
    if (++atoms_ <= kMaxMp4Atoms) return true;
    out_.refused = true;
    return false;
  }

  // The data atoms of one tag item, which TagLib reads as a list.
  bool dataAtoms(int64_t pos, int64_t end) {
    end = std::min(end, src_.size());
    while (pos + 8 <= end) {
      const int64_t length = be32(src_.get(pos, 4), 0);
      if (length < 12) return true;
      if (!count()) return false;
      pos += length;
    }
    return true;
  }

  Source& src_;
  Structure& out_;
  int64_t atoms_ = 0;
};

// ---- FLAC and Vorbis comments -------------------------------------------------------------

// The metadata blocks after "fLaC" at `at`. TagLib keeps an object for each; past
// the bound, the last one kept is marked as the last.
void walkFlacBlocks(Source& src, int64_t at, Structure& out) {
  int64_t pos = at + 4;
  bool comment = false;
  for (int64_t k = 0;; ++k) {
    const std::string h(src.get(pos, 4));
    if (h.size() < 4) return;
    const int type = h[0] & 0x7F;
    const bool last = (h[0] & 0x80) != 0;
    const int64_t length = int64_t{static_cast<unsigned char>(h[1])} << 16 |
                           int64_t{static_cast<unsigned char>(h[2])} << 8 | static_cast<unsigned char>(h[3]);
    if (type == 4 && !comment) {
      // TagLib reads the first comment block: a vendor text, then the count.
      comment = true;
      const uint32_t vendor = le32(src.get(pos + 4, 4), 0);
      if (length >= 8 && vendor <= length - 8) {
        const int64_t countAt = pos + 8 + vendor;
        if (le32(src.get(countAt, 4), 0) > kMaxComments) out.patches.push_back({countAt, 4, le32Bytes(kMaxComments)});
      }
    }
    if (last) return;
    if (k + 1 >= kMaxFlacBlocks) {
      out.patches.push_back({pos, 1, std::string(1, static_cast<char>(h[0] | 0x80))});
      return;
    }
    pos += 4 + length;
  }
}

// Where TagLib's FLAC reader starts looking for "fLaC": past the ID3v2 tag at the
// start and the tags that follow it directly.
int64_t flacSearchStart(Source& src) {
  if (src.get(0, 3) != "ID3") return 0;
  auto complete = [](std::string_view h) -> int64_t {
    if (h.size() < 10) return 10;
    for (int i = 6; i < 10; ++i) {
      if ((static_cast<unsigned char>(h[static_cast<std::size_t>(i)]) & 0x80) != 0) return 10;
    }
    return 10 + int64_t{synchSafe(h.substr(6, 4))} + ((h[5] & 0x10) != 0 ? 10 : 0);
  };
  int64_t pos = complete(src.get(0, 10));
  for (int k = 0; k < 100000; ++k) {
    const std::string h(src.get(pos, 10));
    if (h.size() < 10 || !h.starts_with("ID3")) return pos;
    pos += complete(h);
  }
  return -1;
}

int64_t findBytes(Source& src, int64_t from, std::string_view what, int64_t limit) {
  const int64_t end = std::min(src.size(), from + limit);
  for (int64_t pos = from; pos < end; pos += static_cast<int64_t>(kWindow)) {
    const std::string buf(src.get(pos, kWindow + what.size() - 1));
    if (buf.empty()) return -1;
    const std::size_t hit = buf.find(what);
    if (hit != std::string::npos && pos + static_cast<int64_t>(hit) < end) return pos + static_cast<int64_t>(hit);
  }
  return -1;
}

// ---- Ogg ---------------------------------------------------------------------------------

// The first packets of an Ogg stream, each with the file offsets of its bytes in
// runs, read page by page.
class OggPackets {
 public:
  explicit OggPackets(Source& src) : src_(src) {}

  struct Run {
    int64_t offset, length;
  };
  struct Packet {
    std::vector<Run> runs;
    int64_t length = 0;
    bool complete = false;
  };

  // Reads pages until packet `index` is complete; false when the stream ends
  // first or the page count is beyond its bound (then `refused`).
  bool readTo(std::size_t index, Structure& out) {
    while (packets_.size() <= index || !packets_[index].complete) {
      if (++pages_ > kMaxOggPages) {
        out.refused = true;
        return false;
      }
      const std::string h(src_.get(pos_, 27));
      if (h.size() < 27 || !h.starts_with("OggS")) return false;
      const auto segments = static_cast<unsigned char>(h[26]);
      const std::string lacing(src_.get(pos_ + 27, segments));
      if (lacing.size() < segments) return false;
      int64_t at = pos_ + 27 + segments;
      for (unsigned char len : lacing) {
        if (packets_.empty() || packets_.back().complete) packets_.emplace_back();
        Packet& p = packets_.back();
        if (len > 0) p.runs.push_back({at, len});
        p.length += len;
        at += len;
        if (len < 255) p.complete = true;
      }
      pos_ = at;
    }
    return true;
  }

  const Packet& packet(std::size_t i) const { return packets_[i]; }

  // The first `n` bytes of packet `i`.
  std::string head(std::size_t i, std::size_t n) {
    std::string out;
    for (const Run& r : packets_[i].runs) {
      if (out.size() >= n) break;
      out += src_.get(r.offset, static_cast<std::size_t>(std::min<int64_t>(r.length, static_cast<int64_t>(n - out.size()))));
    }
    return out;
  }

  std::string byteAt(int64_t offset) { return std::string(src_.get(offset, 1)); }

  // The file offset of byte `k` of packet `i`, or -1.
  int64_t offsetOf(std::size_t i, std::size_t k) const {
    int64_t left = static_cast<int64_t>(k);
    for (const Run& r : packets_[i].runs) {
      if (left < r.length) return r.offset + left;
      left -= r.length;
    }
    return -1;
  }

 private:
  Source& src_;
  int64_t pos_ = 0;
  int64_t pages_ = 0;
  std::vector<Packet> packets_;
};

// The Vorbis comment in packet `index`, after `prefix` bytes: its count bounded.
// The four count bytes may lie on two pages.
void boundOggComment(OggPackets& ogg, std::size_t index, std::size_t prefix, Structure& out) {
  const std::string head = ogg.head(index, prefix + 4);
  if (head.size() < prefix + 4) return;
  const uint64_t countAt = prefix + 4 + uint64_t{le32(head, prefix)};
  if (countAt + 4 > static_cast<uint64_t>(ogg.packet(index).length)) return;
  int64_t offsets[4];
  std::string count;
  for (std::size_t k = 0; k < 4; ++k) {
    offsets[k] = ogg.offsetOf(index, static_cast<std::size_t>(countAt) + k);
    if (offsets[k] < 0) return;
    count += ogg.byteAt(offsets[k]);
  }
  if (count.size() < 4 || le32(count, 0) <= kMaxComments) return;
  const std::string bytes = le32Bytes(kMaxComments);
  for (std::size_t k = 0; k < 4; ++k) out.patches.push_back({offsets[k], 1, bytes.substr(k, 1)});
}

void walkOgg(Source& src, Layout layout, Structure& out) {
  OggPackets ogg(src);
  if (layout == Layout::kOggFlac) {
    // Packet 0 holds STREAMINFO; each later header packet is one metadata block,
    // until the one marked as the last.
    for (std::size_t i = 1; static_cast<int64_t>(i) <= kMaxFlacBlocks; ++i) {
      if (!ogg.readTo(i, out)) return;
      const std::string h = ogg.head(i, 4);
      if (h.size() < 4) return;
      if ((h[0] & 0x7F) == 4) boundOggComment(ogg, i, 4, out);
      if ((h[0] & 0x80) != 0) return;
    }
    out.refused = true;
    return;
  }
  const std::size_t prefix = layout == Layout::kOggVorbis ? 7 : layout == Layout::kOggOpus ? 8 : 0;
  if (ogg.readTo(1, out)) boundOggComment(ogg, 1, prefix, out);
}

// ---- APE -----------------------------------------------------------------------------------

// The item count of an APE tag at the end (before an ID3v1 tag or not; TagLib and
// the raw AAC reader may pick either), lowered to the bound. TagLib keeps a map
// entry for every item, 11 bytes of file each.
void boundApeItems(Source& src, Structure& out) {
  for (const int64_t back : {int64_t{32}, int64_t{128 + 32}}) {
    const int64_t at = src.size() - back;
    if (at < 0) continue;
    const std::string footer(src.get(at, 32));
    if (footer.size() == 32 && footer.starts_with("APETAGEX") && le32(footer, 16) > kMaxApeItems) {
      out.patches.push_back({at + 16, 4, le32Bytes(kMaxApeItems)});
    }
  }
}

// ---- RIFF ----------------------------------------------------------------------------------

bool riffChunkName(std::string_view n) {
  return n.size() == 4 && std::all_of(n.begin(), n.end(), [](char c) {
           return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 127;
         });
}

// Walks the chunks as TagLib does; returns the offset of the first ID3 chunk's
// data or -1, and refuses a file of too many chunks.
int64_t walkRiff(Source& src, Structure* out) {
  if (src.get(0, 4) != "RIFF") return -1;
  int64_t offset = 12, id3 = -1;
  bool info = false;
  for (int64_t k = 0; offset + 8 <= src.size(); ++k) {
    if (k >= kMaxRiffChunks) {
      if (out != nullptr) out->refused = true;
      return id3;
    }
    const std::string h(src.get(offset, 8));
    if (h.size() < 8) break;
    const std::string_view name = std::string_view(h).substr(0, 4);
    const int64_t size = le32(h, 4);
    if (!riffChunkName(name) || offset + 8 + size > src.size()) break;
    if (id3 < 0 && (name == "ID3 " || name == "id3 ")) id3 = offset + 8;
    if (name == "LIST" && !info && src.get(offset + 8, 4) == "INFO") {
      // TagLib keeps every field of the first INFO list.
      info = true;
      int64_t fields = 0;
      for (int64_t p = 4; p < size; ++fields) {
        if (fields >= kMaxRiffChunks) {
          if (out != nullptr) out->refused = true;
          return id3;
        }
        const int64_t field = le32(src.get(offset + 8 + p + 4, 4), 0);
        if (field > size - p - 8) break;
        p += ((field + 1) & ~int64_t{1}) + 8;
      }
    }
    offset += 8 + size;
    if ((offset & 1) != 0) {
      const std::string pad(src.get(offset, 5));
      if (pad.size() >= 1 && (pad[0] == '\0' || (pad.size() == 5 && riffChunkName(std::string_view(pad).substr(1))))) {
        ++offset;
      }
    }
  }
  return id3;
}

}  // namespace

Structure walkStructure(const ReadAt& read, int64_t size, Layout layout) {
  Structure out;
  Source src(read, size);
  switch (layout) {
    case Layout::kMpeg: {
      const int64_t tag = mpegId3Offset(src);
      if (tag == -2) out.refused = true;
      if (tag >= 0) walkId3Tag(src, tag, out);
      boundApeItems(src, out);
      break;
    }
    case Layout::kAdts:
      walkId3Tag(src, 0, out);
      boundApeItems(src, out);
      break;
    case Layout::kFlac: {
      walkId3Tag(src, 0, out);
      const int64_t from = flacSearchStart(src);
      const int64_t at = from < 0 ? -1 : findBytes(src, from, "fLaC", kMaxSearch);
      if (at < 0) {
        out.refused = src.size() - std::max<int64_t>(from, 0) > kMaxSearch || from < 0;
      } else {
        walkFlacBlocks(src, at, out);
      }
      break;
    }
    case Layout::kMp4:
      Mp4Walk(src, out).atoms(0, src.size(), 0, false);
      break;
    case Layout::kOggVorbis:
    case Layout::kOggOpus:
    case Layout::kOggFlac:
    case Layout::kOggSpeex:
      walkOgg(src, layout, out);
      break;
    case Layout::kWav:
      if (const int64_t id3 = walkRiff(src, &out); id3 >= 0) walkId3Tag(src, id3, out);
      break;
    case Layout::kOther:
      break;
  }
  if (out.refused) out.patches.clear();
  return out;
}

int64_t riffId3Offset(const ReadAt& read, int64_t size) {
  Source src(read, size);
  return walkRiff(src, nullptr);
}

Patches::Patches(std::vector<Patch> patches) : patches_(std::move(patches)) {
  std::stable_sort(patches_.begin(), patches_.end(), [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
  int64_t reach = INT64_MIN;
  for (const Patch& p : patches_) reach_.push_back(reach = std::max(reach, p.offset + p.size));
}

void Patches::apply(int64_t offset, char* data, std::size_t n) const {
  const int64_t end = offset + static_cast<int64_t>(n);
  auto i = static_cast<std::size_t>(std::upper_bound(reach_.begin(), reach_.end(), offset) - reach_.begin());
  for (; i < patches_.size() && patches_[i].offset < end; ++i) {
    const Patch& p = patches_[i];
    const int64_t from = std::max(p.offset, offset), to = std::min(p.offset + p.size, end);
    if (from >= to) continue;
    char* dst = data + (from - offset);
    const auto count = static_cast<std::size_t>(to - from);
    if (p.bytes.empty()) {
      std::memset(dst, 0, count);
    } else {
      std::memcpy(dst, p.bytes.data() + (from - p.offset), count);
    }
  }
}

}  // namespace lyravale::media
