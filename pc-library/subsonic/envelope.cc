#include "pc-library/subsonic/envelope.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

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

// The fixed text of one song element; its seven texts go between the pieces.
constexpr std::string_view kXmlSongPieces[] = {
    "<song id=\"", "\" title=\"", "\" artist=\"", "\" album=\"", "\" suffix=\"",
    "\" contentType=\"", "\" path=\"", "\" isDir=\"",
};
constexpr std::string_view kXmlSongEnd = "\"></song>";

constexpr std::size_t xmlSongOverhead() {
  std::size_t n = kXmlSongEnd.size() + 5;  // "false"
  for (auto piece : kXmlSongPieces) n += piece.size();
  return n;
}

void xmlSongs(std::string& out, const std::vector<ssSong>& songs) {
  for (const ssSong& s : songs) {
    out.append(kXmlSongPieces[0]);
    appendXmlText(out, s.ID);
    out.append(kXmlSongPieces[1]);
    appendXmlText(out, s.Title);
    out.append(kXmlSongPieces[2]);
    appendXmlText(out, s.Artist);
    out.append(kXmlSongPieces[3]);
    appendXmlText(out, s.Album);
    out.append(kXmlSongPieces[4]);
    appendXmlText(out, s.Suffix);
    out.append(kXmlSongPieces[5]);
    appendXmlText(out, s.Content);
    out.append(kXmlSongPieces[6]);
    appendXmlText(out, s.Path);
    out.append(kXmlSongPieces[7]);
    out.append(s.IsDir ? "true" : "false");
    out.append(kXmlSongEnd);
  }
}

void writeXml(std::string& out, const ssResp& resp) {
  xmlOpen(out, "subsonic-response");
  xmlAttr(out, "status", resp.Status);
  xmlAttr(out, "version", resp.Version);
  xmlAttr(out, "xmlns", resp.XMLNS);
  out.push_back('>');
  if (resp.Random) {
    out.append("<randomSongs>");
    xmlSongs(out, resp.Random->Song);
    out.append("</randomSongs>");
  }
  if (resp.Search) {
    out.append("<searchResult3>");
    if (resp.Search->Song) xmlSongs(out, *resp.Search->Song);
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

// The fixed bytes of one song object, names and punctuation, with a comma.
constexpr std::size_t kJsonSongOverhead =
    sizeof(R"({"id":"","title":"","artist":"","album":"","suffix":"","contentType":"","path":"","isDir":false},)") - 1;

void jsonSongs(web::JsonWriter& w, const std::vector<ssSong>& songs) {
  w.beginArray();
  for (const ssSong& s : songs) {
    w.beginObject();
    w.plainKey("id");
    w.string(s.ID);
    w.plainKey("title");
    w.string(s.Title);
    w.plainKey("artist");
    w.string(s.Artist);
    w.plainKey("album");
    w.string(s.Album);
    w.plainKey("suffix");
    w.string(s.Suffix);
    w.plainKey("contentType");
    w.string(s.Content);
    w.plainKey("path");
    w.string(s.Path);
    w.plainKey("isDir");
    w.boolean(s.IsDir);
    w.endObject();
  }
  w.endArray();
}

void writeJson(web::JsonWriter& w, const ssResp& resp) {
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
    jsonSongs(w, resp.Random->Song);
    w.endObject();
  }
  if (resp.Search) {
    w.key("searchResult3");
    w.beginObject();
    w.key("song");
    if (resp.Search->Song) {
      jsonSongs(w, *resp.Search->Song);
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

// ---- Sizing ---------------------------------------------------------------

std::size_t songTextBytes(const std::vector<ssSong>& songs) {
  std::size_t n = 0;
  for (const ssSong& s : songs) {
    n += s.ID.size() + s.Title.size() + s.Artist.size() + s.Album.size() + s.Suffix.size() +
         s.Content.size() + s.Path.size();
  }
  return n;
}

// Room for the song lists of `resp`: their texts, the fixed bytes of each song and
// a sixteenth more for escapes, so a large reply is built without regrowing.
// The small records and the envelope fit in the constant.
std::size_t estimateSize(const ssResp& resp, std::size_t songOverhead) {
  std::size_t text = 0;
  std::size_t count = 0;
  if (resp.Random) {
    text += songTextBytes(resp.Random->Song);
    count += resp.Random->Song.size();
  }
  if (resp.Search && resp.Search->Song) {
    text += songTextBytes(*resp.Search->Song);
    count += resp.Search->Song->size();
  }
  return 512 + text + text / 16 + count * songOverhead;
}

}  // namespace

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
  if (req.param("f") == "json") {
    reply.headers.set("Content-Type", "application/json");
    web::JsonWriter w;
    w.reserve(estimateSize(resp, kJsonSongOverhead));
    writeJson(w, resp);
    web::jsonReply(reply, std::move(w));
    return;
  }
  reply.headers.set("Content-Type", "text/xml");
  // Built straight into the body, so a large reply exists only once.
  reply.body.reserve(reply.body.size() + estimateSize(resp, xmlSongOverhead()));
  writeXml(reply.body, resp);
}

}  // namespace lyravale::subsonic
