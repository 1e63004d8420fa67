// The compatible Subsonic mode through the whole request pipeline, as in
// pipeline_fuzzer.cc: raw bytes through respondToBytes, the real route table with
// the compatible "/rest/" dispatcher, over a small library made once at start-up
// below $LYRAVALE_FUZZ_TMP (or /tmp).
//
// The input is read as a few requests, each built from it: a method name of the
// dispatcher's tables (or another), with or without ".view", by GET, HEAD or POST;
// parameters in the query string or in a form body sent with a length or in
// chunks; credentials in one of the accepted forms or a wrong or conflicting
// one; numbers, IDs of every kind and free text as values; now and then raw
// bytes of the input as part of the query or the body.
//
// Checks: one reply per request, in order, each well framed (one Date; the
// length, the chunks or, for HTTP/1.0, the close); every reply is a well-formed
// envelope over HTTP 200, XML or JSON as "f" asks, except the audio of stream and
// download and the pictures (or 404) of getCoverArt and getAvatar; a failed
// envelope carries one error of a documented code, and the code is the one the
// credentials call for: 10 without any, 40 for wrong ones, 43 for an API key
// beside u, p or t; nothing but an error is answered without the passcode; audio
// replies carry the bytes of the track asked for.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pc-library/library/index.h"
#include "pc-library/library/temp_tree.h"
#include "pc-library/library/track.h"
#include "pc-library/main/routes.h"
#include "pc-library/store/store.h"
#include "pc-library/subsonic/compat.h"
#include "pc-library/web/gate.h"
#include "pc-library/web/server.h"

namespace {

using lyravale::fuzz::check;
using lyravale::fuzz::shortDecimal;
using lyravale::fuzz::tokenChar;
using lyravale::fuzz::fail;
namespace web = lyravale::web;

constexpr std::string_view kPass = "pass";

struct FixtureTrack {
  std::string rel;
  std::string id;
  std::string bytes;
};

std::string fixtureDir;
std::vector<FixtureTrack> tracks;
std::vector<std::string> artistIDs, albumIDs;
// The handler calls of the current input: the method and decoded path of each.
std::vector<std::pair<std::string, std::string>> calls;
web::Handler handler;

std::string patternBytes(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
  return out;
}

void writeTrack(const std::string& rel, const std::string& bytes) {
  const std::filesystem::path p = std::filesystem::path(fixtureDir) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  if (lyravale::library::mediaType(lyravale::library::extension(rel))) {
    tracks.push_back({rel, lyravale::library::trackID(rel), bytes});
  }
}

// The "id" members of the objects in the list `list` of a JSON envelope.
std::vector<std::string> idsIn(std::string_view reply, std::string_view element, std::string_view list) {
  const std::size_t bodyAt = reply.find("\r\n\r\n");
  check(bodyAt != std::string_view::npos && reply.starts_with("HTTP/1.1 200 "), "fixture listing", reply);
  using lyravale::fuzz::JsonValue;
  const JsonValue doc = lyravale::fuzz::JsonReader(reply.substr(bodyAt + 4, reply.size() - bodyAt - 5)).document();
  std::vector<std::string> ids;
  const JsonValue* env = doc.member("subsonic-response");
  const JsonValue* holder = env != nullptr ? env->member(element) : nullptr;
  const JsonValue* items = holder != nullptr ? holder->member(list) : nullptr;
  check(items != nullptr && items->kind == JsonValue::Kind::Array, "fixture listing has its list", reply);
  for (const JsonValue& item : items->items) {
    if (const JsonValue* id = item.member("id")) ids.push_back(id->text);
  }
  return ids;
}

void makeFixture() {
  const char* base = std::getenv("LYRAVALE_FUZZ_TMP");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/compat-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "cannot make the fixture folder", pattern);
  fixtureDir = pattern;
  std::atexit([] { lyravale::library::test::removeTree(fixtureDir); });
  writeTrack("Artist/Album/01 Song.mp3", patternBytes(1000, 1));
  writeTrack("Artist/Album/02 Other.flac", patternBytes(120, 5));
  writeTrack("Artist/Second/Tune.m4a", patternBytes(64, 6));
  writeTrack("Tune.flac", patternBytes(300, 2));  // in the library folder: "My Music", no album
  writeTrack("Empty.ogg", "");
  writeTrack("Sub/\xC3\x9Cn\xC3\xAF & <x>.wav", patternBytes(50, 3));
  writeTrack("notes.txt", patternBytes(10, 4));

  static auto* lib = new lyravale::library::Library(fixtureDir);
  lib->scan();
  // A store of its own beside the library, so that the methods that keep state
  // write and read it as a server's do.
  static std::string dataDir = fixtureDir + "-data";
  check(mkdir(dataDir.c_str(), 0755) == 0, "cannot make the data folder", dataDir);
  std::atexit([] { lyravale::library::test::removeTree(dataDir); });
  // Without syncs to disk: the fuzzer's speed must not hang on the disk's.
  auto opened = lyravale::store::Store::open(dataDir, /*durable=*/false);
  check(std::holds_alternative<std::unique_ptr<lyravale::store::Store>>(opened), "cannot open the store", dataDir);
  static auto* store = std::get<std::unique_ptr<lyravale::store::Store>>(opened).release();
  static auto* router = new web::Router(lyravale::main::buildRoutes(
      *lib, std::string(kPass), std::string(web::kCompanionOrigin), true, nullptr, {}, store));
  handler = [](web::Reply& reply, const web::Request& req) {
    router->dispatch(reply, req);
    reply.headers.set("X-Fuzz-Call", std::to_string(calls.size()));
    calls.emplace_back(req.method, req.path);
  };
  // The artist and album IDs as the server makes them.
  const auto ask = [](const std::string& target) {
    return web::respondToBytes(handler, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
  };
  artistIDs = idsIn(ask("/rest/search3?p=pass&f=json&query=&artistCount=100&albumCount=0&songCount=0"),
                    "searchResult3", "artist");
  albumIDs = idsIn(ask("/rest/getAlbumList2?p=pass&f=json&type=alphabeticalByName&size=500"), "albumList2",
                   "album");
  check(artistIDs.size() >= 2 && albumIDs.size() >= 2, "the fixture has artists and albums");
  check(tracks.size() == 6, "the fixture has its tracks");
}

std::string hexOf(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string md5Hex(std::string_view text, bool upper = false) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr) == 1, "MD5");
  return hexOf(std::string_view(reinterpret_cast<const char*>(digest), n), upper);
}

// ---- Building requests ---------------------------------------------------------

// The methods of the dispatcher's tables, taken from the tables themselves so that
// a method added later is fuzzed too, and a few names they do not hold: methods
// of the protocol this server may not answer, other letter case, a near miss,
// nothing at all.
const std::vector<std::string_view>& methodNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v = lyravale::subsonic::compatMethodNames();
    for (std::string_view other : {"getShares", "getPodcasts", "getNewestPodcasts", "getSimilarSongs",
                                   "getSimilarSongs2", "getTopSongs", "getArtistInfo", "getArtistInfo2",
                                   "getAlbumInfo", "getAlbumInfo2", "createShare", "deleteShare", "createUser",
                                   "deleteUser", "changePassword", "refreshPodcasts", "addChatMessage",
                                   "jukeboxControl", "Ping", "getartists", "pingx", ""}) {
      v.push_back(other);
    }
    return v;
  }();
  return names;
}

// The parameters the methods read, besides the credentials.
constexpr std::string_view kParamNames[] = {
    "id", "size", "offset", "count", "type", "query", "artistCount", "artistOffset", "albumCount",
    "albumOffset", "songCount", "songOffset", "musicFolderId", "fromYear", "toYear", "genre", "username",
    "f", "v", "c", "callback", "format", "maxBitRate", "timeOffset", "estimateContentLength", "submission",
    "time", "artist", "title", "name", "ids",
    // The methods of what users keep.
    "albumId", "artistId", "rating", "playlistId", "songId", "songIdToAdd", "songIndexToRemove", "comment",
    "public", "current", "currentIndex", "position", "streamUrl", "homepageUrl", "mediaId", "mediaType",
    "positionMs", "state", "playbackRate", "ignoreScrobble",
};

constexpr std::string_view kNumbers[] = {
    "", "0", "1", "5", "-1", "499", "500", "501", "2147483647", "2147483648", "-2147483649",
    "99999999999999999999", "007", "1e3", " 5", "+5", "0x10", "5 ", "1.5", "\xEF\xBC\x95",  // a full-width 5
};

constexpr std::string_view kTexts[] = {
    "", "\"\"", "''", "song", "SONG", "tune", "\xC3\x9C", "<x>", "&", "a b", "%", "\x80\xFF", "Artist",
    "alphabeticalByName", "alphabeticalByArtist", "random", "newest", "highest", "frequent", "recent",
    "starred", "byYear", "byGenre", "json", "xml", "jsonp", "JSON", "mp3", "raw", "true", "false",
    "starting", "playing", "paused", "stopped", "podcast", "http://radio.example/live",
};

enum class Creds { Good, Missing, Wrong, Conflict };

struct Param {
  std::string name, value;
  bool inBody = false;
};

// One request as built, with what its reply must show.
struct Built {
  std::string bytes;
  std::string name;        // the method name as decoded
  bool head = false;
  bool closes = false;     // the request asks for the connection to close
  bool http10 = false;
  bool freeform = false;   // raw input bytes among the parameters: their meaning is not known
  bool bodyRefused = false;  // a POST body of another type than a form
  Creds creds = Creds::Missing;
  std::optional<bool> json;  // the form "f" asks for, when known
  const FixtureTrack* track = nullptr;  // the track that "id" names, for stream and download
};

// Escapes `text` for a query or form value: all but letters and digits as %XX, or
// with `loose` a blank as "+" and "-_.~" left alone.
std::string escape(std::string_view text, bool loose) {
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || (loose && std::string_view("-_.~").find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else if (loose && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.append(hexOf(std::string_view(reinterpret_cast<const char*>(&c), 1), true));
    }
  }
  return out;
}

// Raw input bytes as they may stand in a request target: the separators of a query
// ("&", "=", "+", "%", ";") kept as they are, everything a target cannot hold escaped.
std::string rawQueryBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c > 0x20 && c < 0x7F && c != '#' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.append(hexOf(std::string_view(reinterpret_cast<const char*>(&c), 1), true));
    }
  }
  return out;
}

template <typename T, std::size_t N>
const T& pick(FuzzedDataProvider& in, const T (&table)[N]) {
  return table[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

template <typename T>
const T& pick(FuzzedDataProvider& in, const std::vector<T>& table) {
  return table[in.ConsumeIntegralInRange<std::size_t>(0, table.size() - 1)];
}

// A name made of the input: letters, digits, "-", "_", "~" (no "." or "/", which
// would make the path one the router redirects).
std::string inputName(FuzzedDataProvider& in) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_~";
  std::string out;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 12); n > 0; --n) {
    out.push_back(kChars[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kChars - 2)]);
  }
  return out;
}

// An ID of some kind: a track's (bare or with "library:"), an artist's, an
// album's, one of them slightly wrong, a prefix alone, or garbage.
std::string anyID(FuzzedDataProvider& in) {
  const auto trackAt = [&]() -> const FixtureTrack& {
    return tracks[in.ConsumeIntegralInRange<std::size_t>(0, tracks.size() - 1)];
  };
  const auto of = [&](const std::vector<std::string>& ids) -> const std::string& {
    return ids[in.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
  };
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: case 1: return trackAt().id;
    case 2: return "library:" + trackAt().id;
    case 3: return of(artistIDs);
    case 4: return of(albumIDs);
    case 5: {
      std::string id = in.ConsumeBool() ? of(artistIDs) : of(albumIDs);
      if (in.ConsumeBool()) return id.substr(0, in.ConsumeIntegralInRange<std::size_t>(0, id.size()));
      id[in.ConsumeIntegralInRange<std::size_t>(0, id.size() - 1)] ^= 0x20;
      return id;
    }
    case 6: {
      std::string id = trackAt().id;
      for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return in.ConsumeBool() ? id : id + "0";
    }
    case 7: return in.ConsumeBool() ? "ar-" : "al-";
    case 8: return std::string(in.ConsumeBool() ? "ar-" : "al-") + inputName(in);
    default: return in.ConsumeRandomLengthString(24);
  }
}

std::string anyValue(FuzzedDataProvider& in, std::string_view name) {
  const bool numeric = name == "size" || name == "offset" || name == "count" || name.ends_with("Count") ||
                       name.ends_with("Offset") || name.ends_with("Year") || name == "musicFolderId" ||
                       name == "maxBitRate" || name == "timeOffset" || name == "time";
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return std::string(pick(in, kNumbers));
    case 1: return std::to_string(in.ConsumeIntegral<int64_t>() >> in.ConsumeIntegralInRange(0, 62));
    case 2: return anyID(in);
    case 3: return std::string(pick(in, kTexts));
    case 4: return numeric ? std::to_string(in.ConsumeIntegralInRange(-3, 600)) : in.ConsumeRandomLengthString(16);
    default: return name == "id" ? anyID(in) : in.ConsumeRandomLengthString(16);
  }
}

// Adds the credentials of one form and says what they are worth.
Creds addCredentials(FuzzedDataProvider& in, std::vector<Param>& params, std::vector<std::string>& headers) {
  const auto add = [&](std::string name, std::string value) { params.push_back({std::move(name), std::move(value)}); };
  const std::string user = in.ConsumeBool() ? "" : in.ConsumeRandomLengthString(8);
  const auto withUser = [&] {
    if (!user.empty()) add("u", user);
  };
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0: return Creds::Missing;
    case 1: withUser(); return Creds::Missing;  // a user name alone is no credential
    case 2: withUser(); add("p", std::string(kPass)); return Creds::Good;
    case 3: withUser(); add("p", "enc:" + hexOf(kPass, in.ConsumeBool())); return Creds::Good;
    case 4: withUser(); add("p", "enc:" + hexOf(kPass).substr(1)); return Creds::Wrong;  // odd digits
    case 5: withUser(); add("p", in.ConsumeBool() ? "Pass" : "enc:7061737"); return Creds::Wrong;
    case 6: {
      std::string salt = in.ConsumeRandomLengthString(12);
      if (salt.empty()) salt = "s";
      withUser();
      add("t", md5Hex(std::string(kPass) + salt, in.ConsumeBool()));
      add("s", salt);
      return Creds::Good;
    }
    case 7: {
      std::string salt = in.ConsumeRandomLengthString(12);
      if (salt.empty()) salt = "s";
      withUser();
      // The token of another salt, or one that is not 32 hexadecimal digits.
      const std::string right = md5Hex(std::string(kPass) + salt);
      add("t", in.ConsumeBool() ? md5Hex(std::string(kPass) + salt + "x") : right.substr(2));
      add("s", salt);
      return Creds::Wrong;
    }
    case 8: add("apiKey", std::string(kPass)); return Creds::Good;
    case 9: add("apiKey", "pas"); return Creds::Wrong;
    case 10:
      add("apiKey", in.ConsumeBool() ? std::string(kPass) : "pas");
      if (user.empty()) {
        add(in.ConsumeBool() ? "p" : "t", std::string(kPass));
      } else {
        add("u", user);
      }
      return Creds::Conflict;
    case 11: headers.push_back("X-Lyravale-Token: " + std::string(kPass)); return Creds::Good;
    case 12: withUser(); add("token", std::string(kPass)); return Creds::Good;
    case 13: withUser(); add("t", std::string(kPass)); return Creds::Good;  // t alone is the passcode
    case 14: headers.push_back("X-Lyravale-Token: nope"); return Creds::Wrong;
    default: withUser(); add("p", "enc:" + hexOf("pasS")); return Creds::Wrong;
  }
}

Built buildRequest(FuzzedDataProvider& in) {
  Built b;
  // The audio methods more often than their share of the table.
  const int kind = in.ConsumeIntegralInRange(0, 19);
  if (kind < 3) {
    b.name = kind == 0 ? "download" : "stream";
  } else {
    b.name = kind < 18 ? std::string(pick(in, methodNames())) : inputName(in);
  }
  const int verb = in.ConsumeIntegralInRange(0, 9);
  const bool post = verb >= 6;
  b.head = verb == 5;
  b.http10 = in.ConsumeIntegralInRange(0, 15) == 0;

  std::vector<Param> params;
  std::vector<std::string> headers;
  b.creds = addCredentials(in, params, headers);
  if (in.ConsumeBool()) {
    static constexpr std::string_view kForms[] = {"json", "json", "xml", "jsonp", "JSON", ""};
    params.push_back({"f", std::string(pick(in, kForms))});
  }
  for (int n = in.ConsumeIntegralInRange(0, 5); n > 0; --n) {
    const std::string name(pick(in, kParamNames));
    params.push_back({name, anyValue(in, name)});
  }
  if (b.name == "stream" || b.name == "download") {
    if (in.ConsumeBool()) params.push_back({"id", anyID(in)});
    if (in.ConsumeBool()) {
      static constexpr std::string_view kRanges[] = {"bytes=0-9", "bytes=5-", "bytes=-3", "bytes=0-0,2-3",
                                                     "bytes=100000-", "bytes=9-2", "bytes=x", "items=0-1"};
      headers.push_back("Range: " + std::string(pick(in, kRanges)));
    }
  }
  // Shuffled over the query and, for a POST, the form body.
  for (Param& p : params) p.inBody = post && in.ConsumeBool();
  for (std::size_t i = params.size(); i > 1; --i) {
    std::swap(params[i - 1], params[in.ConsumeIntegralInRange<std::size_t>(0, i - 1)]);
  }

  std::string query, body;
  const bool loose = in.ConsumeBool();
  for (const Param& p : params) {
    std::string& into = p.inBody ? body : query;
    if (!into.empty()) into.push_back('&');
    into += escape(p.name, loose) + "=" + escape(p.value, loose);
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    b.freeform = true;
    const std::string raw = in.ConsumeRandomLengthString(64);
    if (post && in.ConsumeBool()) {
      body += raw;  // a form body holds any bytes
    } else {
      query += rawQueryBytes(raw);
    }
  }

  // A body is a form, in one spelling of its type or another, or now and then of
  // another type, which is refused.
  std::string contentType = "application/x-www-form-urlencoded";
  if (post && !body.empty() && in.ConsumeIntegralInRange(0, 9) == 0) {
    contentType = in.ConsumeBool() ? "text/plain" : "multipart/form-data; boundary=x";
    b.bodyRefused = true;
  } else if (post && in.ConsumeBool()) {
    contentType =
        in.ConsumeBool() ? "Application/X-WWW-Form-URLEncoded" : "application/x-www-form-urlencoded; charset=UTF-8";
  }
  // What the server reads of a parameter: its first value in the query, else in a
  // body that is read.
  const auto first = [&](std::string_view name) -> const std::string* {
    for (bool fromBody : {false, true}) {
      if (fromBody && b.bodyRefused) break;
      for (const Param& p : params) {
        if (p.name == name && p.inBody == fromBody) return &p.value;
      }
    }
    return nullptr;
  };
  // The form asked for, and the track to stream.
  if (!b.freeform) {
    const std::string* f = first("f");
    b.json = f != nullptr && *f == "json";
  }
  if (const std::string* id = first("id"); id != nullptr && (b.name == "stream" || b.name == "download")) {
    // (A second, different id is refused with an envelope.)
    std::string_view bare = *id;
    if (bare.starts_with("library:")) bare.remove_prefix(8);
    for (const FixtureTrack& t : tracks) {
      if (t.id == bare) b.track = &t;
    }
  }

  std::string path = "/rest/";
  for (char c : b.name) {
    // Now and then a letter of the name as an escape.
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      path += "%" + hexOf(std::string_view(&c, 1));
    } else {
      path.push_back(c);
    }
  }
  if (in.ConsumeBool()) path += ".view";
  std::string& out = b.bytes;
  out = (b.head ? "HEAD " : post ? "POST " : "GET ") + path + (query.empty() && in.ConsumeBool() ? "" : "?" + query);
  out += b.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\nHost: h\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (b.http10 ? in.ConsumeIntegralInRange(0, 3) != 0 : in.ConsumeIntegralInRange(0, 15) != 0) {
    if (b.http10) out += "Connection: keep-alive\r\n";
  } else {
    b.closes = true;
    if (!b.http10) out += "Connection: close\r\n";
  }
  if (post && (!body.empty() || in.ConsumeBool())) {
    out += "Content-Type: " + contentType + "\r\n";
    if (!b.http10 && in.ConsumeBool()) {
      // In chunks of the input's choosing, some with an extension; a trailer now and then.
      out += "Transfer-Encoding: chunked\r\n\r\n";
      std::string_view rest = body;
      while (!rest.empty()) {
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, rest.size());
        char size[24];
        if (in.ConsumeBool()) {
          std::snprintf(size, sizeof size, "%zx", n);
        } else {
          std::snprintf(size, sizeof size, "%04zX", n);  // leading zeros, capital digits
        }
        out += size;
        if (in.ConsumeIntegralInRange(0, 3) == 0) out += ";ext=1";
        out += "\r\n";
        out.append(rest.substr(0, n));
        out += "\r\n";
        rest.remove_prefix(n);
      }
      out += in.ConsumeIntegralInRange(0, 3) == 0 ? "0\r\nX-Trailer: p=pass\r\n\r\n" : "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
  } else {
    out += "\r\n";
  }
  return b;
}

// ---- Reading replies -------------------------------------------------------------

struct ReplyView {
  int status = 0;
  std::multimap<std::string, std::string> fields;  // by lower-case name
  std::string body;
  bool close = false;
  std::string_view head;

  // The value of the field `name`, which must not be given twice.
  const std::string* field(const std::string& name) const {
    check(fields.count(name) <= 1, "a field given twice", name);
    const auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int64_t decimal(std::string_view v) { return shortDecimal(v, "a short decimal"); }

// The body of a chunked reply at the start of `out`, which is advanced past it:
// hexadecimal sizes without extensions, CR LF after each chunk, no trailer.
std::string dechunk(std::string_view& out) {
  std::string body;
  for (;;) {
    const std::size_t eol = out.find("\r\n");
    check(eol != std::string_view::npos && eol > 0 && eol <= 16, "chunk size line", out.substr(0, 40));
    std::size_t size = 0;
    for (char c : out.substr(0, eol)) {
      const std::size_t digit = std::string_view("0123456789abcdef").find(c);
      check(digit != std::string_view::npos, "chunk size is lower-case hexadecimal", out.substr(0, 40));
      size = size * 16 + digit;
    }
    out.remove_prefix(eol + 2);
    if (size == 0) {
      check(out.starts_with("\r\n"), "no trailer after the last chunk", out.substr(0, 40));
      out.remove_prefix(2);
      return body;
    }
    check(out.size() >= size + 2 && out.substr(size, 2) == "\r\n", "chunk followed by CR LF", out.substr(0, 40));
    body.append(out.substr(0, size));
    out.remove_prefix(size + 2);
  }
}

// Reads the next reply off `out`, for a request that was or was not HEAD.
ReplyView readReply(std::string_view& out, bool head) {
  ReplyView r;
  const std::size_t end = out.find("\r\n\r\n");
  check(end != std::string_view::npos, "reply head is not terminated", out);
  r.head = out.substr(0, end);
  out.remove_prefix(end + 4);
  const std::size_t lineEnd = r.head.find("\r\n");
  const std::string_view statusLine = r.head.substr(0, lineEnd);
  check(statusLine.starts_with("HTTP/1.1 ") && statusLine.size() > 13 && statusLine[12] == ' ', "status line",
        statusLine);
  r.status = static_cast<int>(decimal(statusLine.substr(9, 3)));
  for (std::size_t p = lineEnd == std::string_view::npos ? r.head.size() : lineEnd + 2; p < r.head.size();) {
    std::size_t e = r.head.find("\r\n", p);
    if (e == std::string_view::npos) e = r.head.size();
    const std::string_view line = r.head.substr(p, e - p);
    p = e + 2;
    const std::size_t colon = line.find(": ");
    check(colon != std::string_view::npos && colon > 0, "field without name", line);
    for (char c : line.substr(0, colon)) check(tokenChar(c), "field name is a token", line);
    for (unsigned char c : line.substr(colon + 2)) {
      check(c == '\t' || (c >= 0x20 && c != 0x7F), "control byte in field", line);
    }
    r.fields.emplace(lower(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  check(r.field("date") != nullptr, "every reply has a Date", r.head);
  const std::string* connection = r.field("connection");
  r.close = connection != nullptr && *connection == "close";
  const std::string* length = r.field("content-length");
  const std::string* coding = r.field("transfer-encoding");
  check(!(length && coding), "a length and a coding at once", r.head);
  const bool bodyless = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  check(!bodyless || (!length && !coding), "no framing for a status without a body", r.head);
  if (head || bodyless) return r;
  if (length != nullptr) {
    const int64_t n = decimal(*length);
    check(static_cast<int64_t>(out.size()) >= n, "body shorter than its Content-Length", r.head);
    r.body = out.substr(0, static_cast<std::size_t>(n));
    out.remove_prefix(static_cast<std::size_t>(n));
  } else if (coding != nullptr) {
    check(*coding == "chunked", "the only coding is chunked", r.head);
    r.body = dechunk(out);
  } else {
    check(r.close, "a body without a length ends with the connection", r.head);
    r.body = out;
    out = {};
  }
  return r;
}

// ---- Envelopes ---------------------------------------------------------------------

struct Envelope {
  bool ok = false;
  int64_t code = -1;  // of the error, when failed
};

bool documentedCode(int64_t code) {
  return code == 0 || code == 10 || code == 40 || code == 43 || code == 50 || code == 70;
}

// A reader for the XML of the envelopes: elements with quoted attributes, text and
// element children, nothing after the root, no declaration, comment or
// self-closing tag. Attribute values and text are checked as XmlReader checks
// attribute values (the writer escapes both alike).
class XmlDocReader {
 public:
  struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;
    std::string text;
    const std::string* attribute(std::string_view n) const {
      for (const auto& [k, v] : attributes) {
        if (k == n) return &v;
      }
      return nullptr;
    }
  };

  explicit XmlDocReader(std::string_view s) : s_(s) {}

  Element document() {
    Element root = element(0);
    check(i_ == s_.size(), "xml: text after the root element", rest());
    return root;
  }

 private:
  std::string_view rest() const { return s_.substr(std::min(i_, s_.size())); }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void expect(char c) {
    check(at(c), "xml: unexpected character", rest());
    ++i_;
  }
  std::string name() {
    const std::size_t start = i_;
    const auto nameByte = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
             c == '.';
    };
    check(i_ < s_.size() && nameByte(s_[i_]) && !(s_[i_] >= '0' && s_[i_] <= '9'), "xml: bad name", rest());
    while (i_ < s_.size() && nameByte(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  Element element(int depth) {
    check(depth < 64, "xml: nested too deeply");
    Element e;
    expect('<');
    e.name = name();
    while (at(' ')) {
      ++i_;
      std::string attr = name();
      check(e.attribute(attr) == nullptr, "xml: attribute given twice", attr);
      expect('=');
      expect('"');
      e.attributes.emplace_back(std::move(attr), characters('"'));
      expect('"');
    }
    expect('>');
    for (;;) {
      e.text += characters('<');
      check(i_ < s_.size(), "xml: unterminated element", e.name);
      if (s_.substr(i_).starts_with("</")) break;
      e.children.push_back(element(depth + 1));
    }
    i_ += 2;
    check(name() == e.name, "xml: end tag does not match", rest());
    expect('>');
    return e;
  }
  // Text up to `stop`, decoded.
  std::string characters(char stop) {
    static const std::map<std::string_view, std::string_view> kReferences = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""},
        {"&#39;", "'"}, {"&#x9;", "\t"}, {"&#xA;", "\n"}, {"&#xD;", "\r"},
    };
    std::string out;
    while (i_ < s_.size() && s_[i_] != stop) {
      const char c = s_[i_];
      check(c != '<' && c != '>' && c != '\'' && c != '"', "xml: raw markup character in text", rest());
      check(c != '\t' && c != '\n' && c != '\r', "xml: raw white space control in text", rest());
      if (c == '&') {
        const std::size_t semi = s_.find(';', i_);
        check(semi != std::string_view::npos, "xml: unterminated reference", rest());
        const auto it = kReferences.find(s_.substr(i_, semi - i_ + 1));
        check(it != kReferences.end(), "xml: reference outside the allowed set", rest());
        out.append(it->second);
        i_ = semi + 1;
        continue;
      }
      char32_t cp;
      const std::size_t n = lyravale::fuzz::readUtf8(s_, i_, cp);
      check(n > 0 && lyravale::fuzz::xmlChar(cp), "xml: invalid UTF-8 or a character outside XML", rest());
      out.append(s_.substr(i_, n));
      i_ += n;
    }
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads an envelope in the form its Content-Type names.
Envelope readEnvelope(const ReplyView& r, bool json) {
  Envelope env;
  if (json) {
    using lyravale::fuzz::JsonValue;
    check(r.body.ends_with("}\n"), "JSON envelope ends with a line feed", r.body);
    const JsonValue doc = lyravale::fuzz::JsonReader(std::string_view(r.body).substr(0, r.body.size() - 1)).document();
    check(doc.kind == JsonValue::Kind::Object && doc.names.size() == 1 && doc.names[0] == "subsonic-response",
          "JSON envelope is one subsonic-response", r.body);
    const JsonValue& top = doc.items[0];
    const JsonValue* status = top.member("status");
    check(status != nullptr && (status->text == "ok" || status->text == "failed"), "envelope status", r.body);
    check(top.member("version") != nullptr && top.member("openSubsonic") != nullptr, "envelope attributes", r.body);
    env.ok = status->text == "ok";
    const JsonValue* error = top.member("error");
    check((error != nullptr) == !env.ok, "an error exactly when failed", r.body);
    if (error != nullptr) {
      const JsonValue* code = error->member("code");
      const JsonValue* message = error->member("message");
      check(code != nullptr && code->kind == JsonValue::Kind::Number, "error code", r.body);
      check(message != nullptr && message->kind == JsonValue::Kind::String, "error message", r.body);
      env.code = decimal(code->text);
    }
  } else {
    check(!r.body.ends_with("\n"), "XML envelope has no final line feed", r.body);
    const XmlDocReader::Element root = XmlDocReader(r.body).document();
    check(root.name == "subsonic-response", "XML root element", r.body);
    const std::string* status = root.attribute("status");
    check(status != nullptr && (*status == "ok" || *status == "failed"), "envelope status", r.body);
    const std::string* ns = root.attribute("xmlns");
    check(ns != nullptr && *ns == "http://subsonic.org/restapi", "envelope namespace", r.body);
    check(root.attribute("version") != nullptr && root.attribute("openSubsonic") != nullptr, "envelope attributes",
          r.body);
    env.ok = *status == "ok";
    if (!env.ok) {
      check(root.children.size() == 1 && root.children[0].name == "error", "a failed envelope holds one error",
            r.body);
      const std::string* code = root.children[0].attribute("code");
      check(code != nullptr && root.children[0].attribute("message") != nullptr, "error code and message", r.body);
      env.code = decimal(*code);
    } else {
      for (const auto& child : root.children) check(child.name != "error", "an ok envelope holds no error", r.body);
    }
  }
  return env;
}

// Checks a reply of stream or download that is the audio itself.
void checkAudio(const ReplyView& r, const Built& b) {
  check(r.status == 200 || r.status == 206 || r.status == 416, "audio reply status", r.head);
  if (b.head || b.track == nullptr) return;
  const std::string& bytes = b.track->bytes;
  const std::string* type = r.field("content-type");
  if (r.status == 200) {
    check(r.body == bytes, "the audio is the track's bytes", r.head);
  } else if (r.status == 206 && type != nullptr && !type->starts_with("multipart/byteranges; boundary=")) {
    const std::string* range = r.field("content-range");
    check(range != nullptr && range->starts_with("bytes "), "206 carries a Content-Range", r.head);
    long long first = 0, last = 0, total = 0;
    char tail = 0;
    check(std::sscanf(range->c_str() + 6, "%lld-%lld/%lld%c", &first, &last, &total, &tail) == 3, "Content-Range",
          *range);
    check(total == static_cast<long long>(bytes.size()) && 0 <= first && first <= last && last < total,
          "Content-Range within the track", *range);
    check(r.body == bytes.substr(first, last - first + 1), "the range is the track's bytes", r.head);
  } else if (r.status == 206) {
    const std::string boundary = type->substr(31);
    check(r.body.starts_with("--" + boundary + "\r\n") && r.body.ends_with("\r\n--" + boundary + "--\r\n"),
          "multipart framing", r.head);
  }
}

void checkReply(const ReplyView& r, const Built& b) {
  const std::string* type = r.field("content-type");
  const bool xml = type != nullptr && *type == "text/xml";
  const bool json = type != nullptr && *type == "application/json";
  const bool audioMethod = b.name == "stream" || b.name == "download";
  const bool pictureMethod = b.name == "getCoverArt" || b.name == "getAvatar";
  if (!xml && !json) {
    // Only the audio and the pictures come other than as an envelope.
    check(audioMethod || pictureMethod, "an envelope over HTTP 200", r.head);
    check(!b.bodyRefused || pictureMethod, "a refused body gets an envelope", r.head);
    if (audioMethod) {
      check(b.freeform || b.creds == Creds::Good, "audio only for the passcode", r.head);
      checkAudio(r, b);
    } else {
      check(r.status == 404 || (r.status == 200 && type != nullptr && type->starts_with("image/")),
            "a picture or 404", r.head);
    }
    return;
  }
  check(r.status == 200, "an envelope over HTTP 200", r.head);
  if (b.json) check(json == *b.json, "the form that f asks for", r.head);
  if (b.head) return;
  const Envelope env = readEnvelope(r, json);
  if (!env.ok) check(documentedCode(env.code), "a documented error code", r.body);
  if (b.bodyRefused) {
    check(!env.ok, "a refused body fails", r.body);
    return;
  }
  const bool open = b.name == "getOpenSubsonicExtensions" || pictureMethod;
  if (b.freeform || open) return;
  switch (b.creds) {
    case Creds::Missing: check(!env.ok && env.code == 10, "no credentials: error 10", r.body); break;
    case Creds::Wrong: check(!env.ok && env.code == 40, "wrong credentials: error 40", r.body); break;
    case Creds::Conflict: check(!env.ok && env.code == 43, "apiKey beside u, p or t: error 43", r.body); break;
    case Creds::Good: check(env.ok || (env.code != 40 && env.code != 43), "the passcode is accepted", r.body); break;
  }
}

// The call number a reply carries, or -1 for a reply made before any handler ran
// (a request refused by the server's own checks).
long callOf(const ReplyView& r) {
  const std::string* call = r.field("x-fuzz-call");
  return call == nullptr ? -1 : static_cast<long>(decimal(*call));
}

// Requests built from the input, each with what its reply must show.
void runBuilt(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<Built> requests;
  std::string raw;
  while (in.remaining_bytes() > 0 && requests.size() < 8) {
    requests.push_back(buildRequest(in));
    raw += requests.back().bytes;
  }
  const std::string out = web::respondToBytes(handler, raw);
  std::string_view rest = out;
  std::size_t answered = 0;
  for (const Built& b : requests) {
    check(!rest.empty(), "a request got no reply", raw);
    const ReplyView r = readReply(rest, b.head);
    check(callOf(r) == static_cast<long>(answered), "one reply per request, in order", r.head);
    ++answered;
    checkReply(r, b);
    if (b.closes) check(r.close, "a request that closes gets a reply that closes", r.head);
    if (r.close) break;
  }
  check(rest.empty(), "bytes after the last reply", rest);
  check(calls.size() == answered, "one handler call per reply");
}

// The input itself as the bytes of a connection (it starts like a request line):
// the replies to "/rest/" requests are checked as those of requests whose
// parameters are not known.
void runRaw(std::string_view raw) {
  const std::string out = web::respondToBytes(handler, raw);
  std::string_view rest = out;
  std::size_t next = 0;
  while (!rest.empty()) {
    // Which request a reply answers is known only from its head: read it first.
    const std::size_t headEnd = rest.find("\r\n\r\n");
    check(headEnd != std::string_view::npos, "reply head is not terminated", rest);
    std::string_view peek = rest.substr(0, headEnd + 4);
    const ReplyView h = readReply(peek, true);
    const long call = callOf(h);
    if (call < 0) {
      // Refused before routing: the last reply, and one that closes.
      const ReplyView r = readReply(rest, false);
      check(r.close && rest.empty(), "a refusal closes the connection", out);
      break;
    }
    check(call == static_cast<long>(next) && next < calls.size(), "replies answer the handler calls in order", h.head);
    const auto& [method, path] = calls[next++];
    const ReplyView r = readReply(rest, method == "HEAD");
    if (path.starts_with("/rest/")) {
      if (r.status == 307) {
        check(r.field("location") != nullptr, "a redirect names its target", r.head);
      } else if (method == "OPTIONS") {
        check(r.status == 204, "OPTIONS is answered 204", r.head);
      } else {
        Built b;
        b.name = path.substr(6);
        if (b.name.ends_with(".view")) b.name.resize(b.name.size() - 5);
        b.head = method == "HEAD";
        b.freeform = true;
        checkReply(r, b);
      }
    }
    if (r.close) {
      check(rest.empty(), "bytes after a reply that closes", rest);
      break;
    }
  }
  check(next == calls.size(), "a handler call got no reply");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  calls.clear();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view verb : {"GET ", "POST ", "HEAD ", "OPTIONS "}) {
    if (text.starts_with(verb)) {
      runRaw(text);
      return 0;
    }
  }
  runBuilt(data, size);
  return 0;
}
