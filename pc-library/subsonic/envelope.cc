#include "pc-library/subsonic/envelope.h"

#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <utility>

#include "pc-library/library/text.h"
#include "pc-library/library/track.h"
#include "pc-library/web/bytes.h"
#include "pc-library/web/json.h"

namespace lyravale::subsonic {
namespace {

using web::controlOrHigh;
using web::hasByte;
using web::kHighs;
using web::kOnes;
using web::kReplacement;

// ---- XML ------------------------------------------------------------------

// Bytes copied as they are inside an attribute value: printable ASCII other than
// the escaped characters.
constexpr std::array<bool, 256> makeXmlPlain() {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  plain['"'] = plain['\''] = plain['&'] = plain['<'] = plain['>'] = false;
  return plain;
}
constexpr std::array<bool, 256> kXmlPlain = makeXmlPlain();

constexpr std::string_view xmlEscapeOf(unsigned char c) {
  switch (c) {
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\t': return "&#x9;";
    case '\n': return "&#xA;";
    default: return "&#xD;";
  }
}

// True when none of the 8 bytes is a control byte, a byte >= 0x80 or escaped.
constexpr bool plain8(uint64_t w) {
  const uint64_t hits = controlOrHigh(w) | hasByte(w, '"') | hasByte(w, '\'') |
                        hasByte(w, '&') | hasByte(w, '<') | hasByte(w, '>');
  return (hits & kHighs) == 0;
}

// Appends ` name="value"`.
void xmlAttr(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  appendXmlText(out, value);
  out.push_back('"');
}

void xmlAttr(std::string& out, std::string_view name, int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  xmlAttr(out, name, std::string_view(buf, res.ptr - buf));
}

void xmlOpen(std::string& out, std::string_view name) {
  out.push_back('<');
  out.append(name);
}

void xmlClose(std::string& out, std::string_view name) {
  out.append("</");
  out.append(name);
  out.push_back('>');
}

// The fixed text of a song element or object around its texts.
struct SongFrame {
  std::string_view pieces[8];  // before each of the seven texts, and before isDir
  std::string_view yes, no;    // isDir and what ends the song
};
constexpr SongFrame kXmlSong = {
    {"<song id=\"", "\" title=\"", "\" artist=\"", "\" album=\"", "\" suffix=\"", "\" contentType=\"",
     "\" path=\"", "\" isDir=\""},
    "true\"></song>",
    "false\"></song>",
};
constexpr SongFrame kJsonSong = {
    {R"({"id":")", R"(","title":")", R"(","artist":")", R"(","album":")", R"(","suffix":")",
     R"(","contentType":")", R"(","path":")", R"(","isDir":)"},
    "true}",
    "false}",
};

// Writes a song whose texts are all known to need no escapes: put together on the
// stack and appended in one piece, since a list of the whole library is mostly
// this. False, and nothing written, for a song too long for that.
[[gnu::always_inline]] inline bool spliceSong(std::string& out, const std::string_view (&texts)[7], bool isDir,
                                              const SongFrame& f) {
  char buf[2048];
  std::size_t length = 160;  // more than the fixed text of either form
  for (std::string_view t : texts) length += t.size();
  if (length > sizeof buf) return false;
  char* p = buf;
  const auto put = [&p](std::string_view t) {
    web::copyShort(p, t.data(), t.size());
    p += t.size();
  };
  for (std::size_t i = 0; i < 7; ++i) {
    put(f.pieces[i]);
    put(texts[i]);
  }
  put(f.pieces[7]);
  put(isDir ? f.yes : f.no);
  out.append(buf, static_cast<std::size_t>(p - buf));
  return true;
}

// Appends a song element (kXmlSong, appendXmlText) or object (kJsonSong,
// appendJsonText); `plain` says that every text of it is known to be written
// unchanged, so none is looked at.
template <void (*escape)(std::string&, std::string_view)>
void writeSong(std::string& out, const ssSong& s, bool plain, const SongFrame& f) {
  const std::string_view texts[7] = {s.ID, s.Title, s.Artist, s.Album, s.Suffix, s.Content, s.Path};
  if (plain && spliceSong(out, texts, s.IsDir, f)) return;
  for (std::size_t i = 0; i < 7; ++i) {
    out.append(f.pieces[i]);
    escape(out, texts[i]);
  }
  out.append(f.pieces[7]);
  out.append(s.IsDir ? f.yes : f.no);
}

// Where the songs of the one song list go: writeXml and writeJson write the rest
// of the envelope and note the offset at which the songs belong.
constexpr std::size_t kNoSongs = std::string::npos;

void writeXml(std::string& out, const ssResp& resp, std::size_t& songsAt) {
  xmlOpen(out, "subsonic-response");
  xmlAttr(out, "status", resp.Status);
  xmlAttr(out, "version", resp.Version);
  xmlAttr(out, "xmlns", resp.XMLNS);
  out.push_back('>');
  if (resp.Random) {
    out.append("<randomSongs>");
    songsAt = out.size();
    out.append("</randomSongs>");
  }
  if (resp.Search) {
    out.append("<searchResult3>");
    if (resp.Search->Song || resp.Search->Tracks) songsAt = out.size();
    out.append("</searchResult3>");
  }
  if (resp.Indexes) {
    out.append("<indexes>");
    for (const ssIndex& index : resp.Indexes->Index) {
      xmlOpen(out, "index");
      xmlAttr(out, "name", index.Name);
      out.push_back('>');
      for (const ssArtist& artist : index.Artist) {
        xmlOpen(out, "artist");
        xmlAttr(out, "id", artist.ID);
        xmlAttr(out, "name", artist.Name);
        out.push_back('>');
        xmlClose(out, "artist");
      }
      xmlClose(out, "index");
    }
    out.append("</indexes>");
  }
  if (resp.Folders) {
    out.append("<musicFolders>");
    for (const ssFolder& folder : resp.Folders->Folder) {
      xmlOpen(out, "musicFolder");
      xmlAttr(out, "id", folder.ID);
      xmlAttr(out, "name", folder.Name);
      out.push_back('>');
      xmlClose(out, "musicFolder");
    }
    out.append("</musicFolders>");
  }
  xmlClose(out, "subsonic-response");
}

// ---- JSON -----------------------------------------------------------------

// The array of the song list, empty; the songs go after its "[".
void jsonSongs(web::JsonWriter& w, std::size_t& songsAt) {
  w.beginArray();
  songsAt = w.text().size();
  w.endArray();
}

void writeJson(web::JsonWriter& w, const ssResp& resp, std::size_t& songsAt) {
  w.beginObject();
  w.key("subsonic-response");
  w.beginObject();
  w.key("status");
  w.string(resp.Status);
  w.key("version");
  w.string(resp.Version);
  if (resp.Random) {
    w.key("randomSongs");
    w.beginObject();
    w.key("song");
    jsonSongs(w, songsAt);
    w.endObject();
  }
  if (resp.Search) {
    w.key("searchResult3");
    w.beginObject();
    w.key("song");
    if (resp.Search->Song || resp.Search->Tracks) {
      jsonSongs(w, songsAt);
    } else {
      w.null();
    }
    w.endObject();
  }
  if (resp.Indexes) {
    w.key("indexes");
    w.beginObject();
    w.key("index");
    w.beginArray();
    for (const ssIndex& index : resp.Indexes->Index) {
      w.beginObject();
      w.key("name");
      w.string(index.Name);
      w.key("artist");
      w.beginArray();
      for (const ssArtist& artist : index.Artist) {
        w.beginObject();
        w.key("id");
        w.string(artist.ID);
        w.key("name");
        w.string(artist.Name);
        w.endObject();
      }
      w.endArray();
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  if (resp.Folders) {
    w.key("musicFolders");
    w.beginObject();
    w.key("musicFolder");
    w.beginArray();
    for (const ssFolder& folder : resp.Folders->Folder) {
      w.beginObject();
      w.key("id");
      w.integer(folder.ID);
      w.key("name");
      w.string(folder.Name);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endObject();
  w.endObject();
}

// ---- The song list --------------------------------------------------------

// The songs of a reply's one list, given one at a time: records made beforehand
// (kept alive by their owner), or songs made from tracks as they are asked for.
class SongList {
 public:
  SongList(std::vector<ssSong> records, std::shared_ptr<const void> owner)
      : records_(std::move(records)), owner_(std::move(owner)) {}
  explicit SongList(ssTrackSongs tracks) : maker_(tracks.snapshot), tracks_(std::move(tracks)) {}

  std::size_t size() const { return tracks_ ? tracks_->size() : records_.size(); }
  // Song i; `plain` is set when each of its texts is known to be written unchanged
  // in JSON (`json`) or in XML. Title, artist, album and path of a track are
  // pieces of its Rel cut at ASCII characters (or the fixed default artist), its
  // ID is hexadecimal and its media type one of a few fixed texts, so Rel and the
  // suffix are all that must be looked at.
  ssSong at(std::size_t i, bool json, bool& plain) {
    plain = false;
    if (!tracks_) return records_[i];
    const auto& all = tracks_->snapshot->tracks;
    const library::Track& t = all[tracks_->positions ? (*tracks_->positions)[i] : i];
    ssSong song = maker_->make(t);
    const auto unchanged = json ? web::jsonUnchanged : xmlUnchanged;
    plain = unchanged(t.Rel()) && unchanged(song.Suffix);
    return song;
  }

 private:
  std::vector<ssSong> records_;
  std::shared_ptr<const void> owner_;
  std::optional<SongMaker> maker_;
  std::optional<ssTrackSongs> tracks_;
};

// The one song list of `resp`, taken out of it; nullopt when it has none.
std::optional<SongList> takeSongs(ssResp& resp) {
  if (resp.Random) {
    if (resp.Random->Tracks) return SongList(std::move(*resp.Random->Tracks));
    return SongList(std::move(resp.Random->Song), std::move(resp.Random->Owner));
  }
  if (resp.Search) {
    if (resp.Search->Tracks) return SongList(std::move(*resp.Search->Tracks));
    if (resp.Search->Song) return SongList(std::move(*resp.Search->Song), std::move(resp.Search->Owner));
  }
  return std::nullopt;
}

}  // namespace

// True when appendXmlText() copies `text` unchanged.
bool xmlUnchanged(std::string_view text) {
  return web::unchangedText<'"', '\'', '&', '<', '>'>(text, [](const unsigned char* p, std::size_t len) {
    return !(len == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] >= 0xBE);  // U+FFFE, U+FFFF
  });
}

// Runs of bytes that need nothing are copied in one piece.
void appendXmlText(std::string& out, std::string_view text) {
  web::appendEscaped(out, text, kXmlPlain, plain8, [](const unsigned char* p, std::size_t left, std::size_t& used)
                                                       -> std::optional<std::string_view> {
    if (p[0] < 0x80) {
      const bool escaped = p[0] >= 0x20 || p[0] == '\t' || p[0] == '\n' || p[0] == '\r';
      return escaped ? xmlEscapeOf(p[0]) : kReplacement;  // other controls lie outside XML
    }
    const std::size_t len = web::utf8SequenceLength(p, left);
    if (len == 0) return kReplacement;
    used = len;
    // U+FFFE and U+FFFF lie outside the XML character range.
    if (len == 3 && p[0] == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return kReplacement;
    return std::nullopt;
  });
}

void writeSS(web::Reply& reply, const web::Request& req, ssResp resp) {
  resp.Status = "ok";
  resp.Version = kSubsonicVersion;
  resp.XMLNS = kSubsonicNamespace;
  const bool json = req.param("f") == "json";
  std::string text;
  std::size_t songsAt = kNoSongs;
  if (json) {
    reply.headers.set("Content-Type", "application/json");
    web::JsonWriter w;
    writeJson(w, resp, songsAt);
    text = w.take();
    text.push_back('\n');
  } else {
    reply.headers.set("Content-Type", "text/xml");
    writeXml(text, resp, songsAt);
  }
  std::optional<SongList> songs = takeSongs(resp);
  if (songsAt == kNoSongs || !songs || songs->size() == 0) {
    reply.write(text);
    return;
  }
  // The envelope around the songs, and the songs made one by one as the body is
  // sent, so a reply of the whole library is never held whole.
  std::string tail = text.substr(songsAt);
  text.resize(songsAt);
  const std::size_t count = songs->size();
  auto item = [json, songs = std::make_shared<SongList>(std::move(*songs))](std::string& out, std::size_t i) {
    bool plain = false;
    if (json) {
      if (i > 0) out.push_back(',');
      const ssSong s = songs->at(i, true, plain);
      writeSong<web::appendJsonText>(out, s, plain, kJsonSong);
    } else {
      const ssSong s = songs->at(i, false, plain);
      writeSong<appendXmlText>(out, s, plain, kXmlSong);
    }
  };
  reply.setSource(std::make_unique<web::ListSource>(std::move(text), count, std::move(item), std::move(tail)));
}

// ---- Songs from tracks ------------------------------------------------------

struct SongMaker::Store {
  std::deque<std::string> suffixes;  // a deque, so earlier entries never move
  std::shared_ptr<const library::Snapshot> snapshot;
};

SongMaker::SongMaker(std::shared_ptr<const library::Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}

ssSong SongMaker::make(const library::Track& t) {
  const library::Track::Names names = t.names();
  ssSong s;
  s.ID = t.ID();
  s.Title = names.title;
  s.Artist = names.artist;
  s.Album = names.album;
  s.Suffix = suffixOf(t);
  s.Content = t.Mime();
  s.Path = t.Rel();
  s.IsDir = false;
  return s;
}

std::shared_ptr<const void> SongMaker::owner() {
  if (!store_) return snapshot_;
  store_->snapshot = snapshot_;
  return store_;
}

std::string_view SongMaker::suffixOf(const library::Track& t) {
  // Rel ends in the same file name as Path, so it has the same extension, and it
  // is a view where Path() would be a fresh string.
  std::string_view ext = library::extension(t.Rel());
  if (!ext.empty()) ext.remove_prefix(1);
  bool lower = true;
  for (unsigned char c : ext) {
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) {
      lower = false;
      break;
    }
  }
  if (lower) return ext;
  std::string lowered = library::lowerText(ext);
  if (!store_) store_ = std::make_shared<Store>();
  for (const std::string& known : store_->suffixes) {
    if (known == lowered) return known;
  }
  return store_->suffixes.emplace_back(std::move(lowered));
}

}  // namespace lyravale::subsonic
