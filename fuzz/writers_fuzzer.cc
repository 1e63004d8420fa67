// The JSON and XML writers: appendJsonString, JsonWriter and the Subsonic
// envelope in both forms, with texts taken from the input.
//
// Every output must be well formed: JSON is read back by a strict reader, XML by a
// reader of the subset our replies use (see fuzz_check.h). Beyond that, every text
// must read back as the input with invalid UTF-8 (and, in XML, characters outside
// the XML range) replaced by U+FFFD, in the member and attribute order the
// envelope declares.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pc-library/subsonic/envelope.h"
#include "pc-library/web/json.h"

namespace {

using lyravale::fuzz::check;
using lyravale::fuzz::JsonReader;
using lyravale::fuzz::JsonValue;
using lyravale::fuzz::repaired;
using lyravale::fuzz::XmlElement;
using lyravale::fuzz::XmlReader;
namespace web = lyravale::web;
namespace ss = lyravale::subsonic;

using Kind = JsonValue::Kind;

// The returned reference points into v, so v must outlive its use. The dereference relies on check
// not returning when the member is missing.
const JsonValue& member(const JsonValue& v, std::string_view name) {
  check(v.kind == Kind::Object, "json: object expected", name);
  const JsonValue* m = v.member(name);
  check(m != nullptr, "json: member missing", name);
  return *m;
}

// The reader has already undone the escapes, so v.text is compared with the plain input after
// repair. The false argument selects the JSON repair; the XML checks pass true.
void checkJsonText(const JsonValue& v, std::string_view original, const char* what) {
  check(v.kind == Kind::String, what);
  check(v.text == repaired(original, false), what, original);
}

// Compares names by position, so a changed member order fails as well as a wrong name. The sizes
// are compared first, which keeps names[k++] in bounds, and callers then rely on items[k] being
// the value of names[k].
void checkNames(const JsonValue& v, std::initializer_list<std::string_view> names, const char* what) {
  check(v.kind == Kind::Object && v.names.size() == names.size(), what);
  std::size_t k = 0;
  for (std::string_view n : names) check(v.names[k++] == n, what, n);
}

// The same ordered comparison for attributes, which are name and value pairs. After it, callers
// read a value by its fixed index, as in attributes[7].second for isDir.
void checkNames(const XmlElement& e, std::initializer_list<std::string_view> names, const char* what) {
  check(e.attributes.size() == names.size(), what, e.name);
  std::size_t k = 0;
  for (std::string_view n : names) check(e.attributes[k++].first == n, what, n);
}

// One generated song. The seven texts stand in the order id, title, artist, album, suffix,
// contentType, path; makeResp and the name lists of both song checks depend on it, so a new field
// has to be added in all of them.
struct Song {
  std::string fields[7];
  bool isDir = false;
};

// Object i is compared with songs[i], so the order of the songs must be kept too. Members 0 to 6
// line up with Song::fields, and member 7 is isDir.
void checkJsonSongs(const JsonValue& list, const std::vector<Song>& songs) {
  check(list.kind == Kind::Array && list.items.size() == songs.size(), "json: one object per song");
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const JsonValue& o = list.items[i];
    checkNames(o, {"id", "title", "artist", "album", "suffix", "contentType", "path", "isDir"}, "json: song members");
    for (int f = 0; f < 7; ++f) checkJsonText(o.items[f], songs[i].fields[f], "json: song text");
    check(o.items[7].kind == Kind::Bool && o.items[7].text == (songs[i].isDir ? "true" : "false"),
          "json: isDir");
  }
}

// An empty song vector demands a parent without children. Each song must be a leaf element with
// its data in attributes only.
void checkXmlSongs(const XmlElement& parent, const std::vector<Song>& songs) {
  check(parent.children.size() == songs.size(), "xml: one element per song", parent.name);
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const XmlElement& e = parent.children[i];
    check(e.name == "song" && e.children.empty(), "xml: song element", e.name);
    checkNames(e, {"id", "title", "artist", "album", "suffix", "contentType", "path", "isDir"}, "xml: song attributes");
    for (int f = 0; f < 7; ++f) {
      check(e.attributes[f].second == repaired(songs[i].fields[f], true), "xml: song text", songs[i].fields[f]);
    }
    check(e.attributes[7].second == (songs[i].isDir ? "true" : "false"), "xml: isDir");
  }
}

}  // namespace

// The shape byte steers the run: bits 0 and 1 give the song count, bits 2 and 3 the envelope
// child, bit 4 the boolean and bit 5 an absent search list. For example, 37 gives 37 % 4 = 1 song,
// (37 >> 2) & 3 = 1 for Search, and 37 & 32 is set, so the list is left out. Changing the order of
// the Consume calls gives stored inputs another meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  const int64_t number = in.ConsumeIntegral<int64_t>();
  std::vector<Song> songs(shape % 4);
  for (Song& s : songs) {
    for (std::string& f : s.fields) f = in.ConsumeRandomLengthString(64);
    s.isDir = in.ConsumeBool();
  }
  const std::string a = in.ConsumeRandomLengthString(256);
  // Takes all that is left, so it has to be the last text read from the input.
  const std::string b = in.ConsumeRemainingBytesAsString();

  // appendJsonString alone, after some earlier text.
  std::string out = "x";
  web::appendJsonString(out, b);
  check(out.front() == 'x', "appendJsonString appends");
  checkJsonText(JsonReader(std::string_view(out).substr(1)).document(), b, "appendJsonString text");

  // A JsonWriter document of every kind of value.
  {
    web::JsonWriter w;
    w.beginObject();
    w.key(a);
    w.beginArray();
    w.string(b);
    w.integer(number);
    w.boolean((shape & 16) != 0);
    w.null();
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.endArray();
    w.plainKey("k");
    w.string(a);
    w.endObject();
    web::Reply reply;
    web::jsonReply(reply, std::move(w));
    // The second half finds the first line feed and requires it to be the last byte, so line feeds
    // within a or b must come out escaped. The reader then gets the body without that byte.
    check(reply.body.ends_with("\n") && reply.body.find('\n') == reply.body.size() - 1,
          "jsonReply ends with its only line feed", reply.body);
    const JsonValue doc = JsonReader(std::string_view(reply.body).substr(0, reply.body.size() - 1)).document();
    // Names are checked by position, not looked up, because a may itself be "k" and the object
    // then holds two members of the same name.
    check(doc.names.size() == 2 && doc.names[0] == repaired(a, false) && doc.names[1] == "k",
          "JsonWriter member names");
    const JsonValue& arr = doc.items[0];
    check(arr.kind == Kind::Array && arr.items.size() == 6, "JsonWriter array");
    checkJsonText(arr.items[0], b, "JsonWriter string");
    // Comparing the digits as text keeps the full 64-bit range exact; a double could not hold
    // every such integer.
    check(arr.items[1].kind == Kind::Number && arr.items[1].text == std::to_string(number), "JsonWriter integer");
    check(arr.items[2].kind == Kind::Bool && arr.items[3].kind == Kind::Null, "JsonWriter boolean and null");
    check(arr.items[4].kind == Kind::Object && arr.items[4].names.empty(), "JsonWriter empty object");
    check(arr.items[5].kind == Kind::Array && arr.items[5].items.empty(), "JsonWriter empty array");
    checkJsonText(doc.items[1], a, "JsonWriter string after plainKey");
  }

  // The Subsonic envelope with one child chosen by the input, in both forms.
  auto makeResp = [&] {
    // Built afresh for each format, because list is moved into the response. The songs themselves
    // are copied and stay available for the checks.
    ss::ssResp resp;
    std::vector<ss::ssSong> list;
    for (const Song& s : songs) {
      list.push_back(ss::ssSong{s.fields[0], s.fields[1], s.fields[2], s.fields[3], s.fields[4], s.fields[5],
                                s.fields[6], s.isDir});
    }
    switch ((shape >> 2) & 3) {
      case 0: resp.Random = ss::ssSongs{std::move(list), nullptr}; break;
      case 1:
        resp.Search = ss::ssSearch{};
        // With bit 5 set, Song stays unset, which JSON shows as null. With it clear and no songs,
        // Song holds an empty list, which JSON shows as an array without items.
        if (!(shape & 32)) resp.Search->Song = std::move(list);
        break;
      case 2: resp.Indexes = ss::ssIdx{{ss::ssIndex{a, {ss::ssArtist{b, a}}}}}; break;
      default: resp.Folders = ss::ssFolders{{ss::ssFolder{number, b}}}; break;
    }
    return resp;
  };
  // Has to repeat the choice made in makeResp, since it picks both the expected child name and the
  // branch of checks.
  const int child = (shape >> 2) & 3;
  const bool absentSearch = child == 1 && (shape & 32);

  {
    web::Reply reply;
    ss::writeSS(reply, web::makeRequest("GET", "/rest/search3.view?f=json"), makeResp());
    check(reply.headers.get("Content-Type") == "application/json", "json content type");
    check(reply.body.ends_with("\n"), "json envelope ends with a line feed");
    const JsonValue doc = JsonReader(std::string_view(reply.body).substr(0, reply.body.size() - 1)).document();
    checkNames(doc, {"subsonic-response"}, "json: one outer member");
    const JsonValue& env = doc.items[0];
    // The names stand in the order of the cases in makeResp, so child serves as the index.
    static constexpr std::string_view kChild[] = {"randomSongs", "searchResult3", "indexes", "musicFolders"};
    checkNames(env, {"status", "version", kChild[child]}, "json: envelope members");
    check(env.items[0].text == "ok" && env.items[1].text == "1.16.1", "json: status and version");
    const JsonValue& body = env.items[2];
    switch (child) {
      case 0:
      case 1:
        checkNames(body, {"song"}, "json: song list member");
        // Songs may have been generated even when the list is left out, so the song check has to
        // be skipped then.
        if (absentSearch) {
          check(body.items[0].kind == Kind::Null, "json: an absent list is null");
        } else {
          checkJsonSongs(body.items[0], songs);
        }
        break;
      case 2: {
        const JsonValue& index = member(body, "index");
        // The count is checked before items[0] is read, so a missing entry is reported instead of
        // read past the end.
        check(index.items.size() == 1, "json: one index");
        checkNames(index.items[0], {"name", "artist"}, "json: index members");
        checkJsonText(index.items[0].items[0], a, "json: index name");
        const JsonValue& artist = index.items[0].items[1];
        check(artist.items.size() == 1, "json: one artist");
        checkNames(artist.items[0], {"id", "name"}, "json: artist members");
        checkJsonText(artist.items[0].items[0], b, "json: artist id");
        checkJsonText(artist.items[0].items[1], a, "json: artist name");
        break;
      }
      default: {
        const JsonValue& folders = member(body, "musicFolder");
        check(folders.items.size() == 1, "json: one folder");
        checkNames(folders.items[0], {"id", "name"}, "json: folder members");
        check(folders.items[0].items[0].text == std::to_string(number), "json: folder id is a number");
        checkJsonText(folders.items[0].items[1], b, "json: folder name");
      }
    }
  }

  {
    web::Reply reply;
    ss::writeSS(reply, web::makeRequest("GET", "/rest/search3.view?f=xml"), makeResp());
    check(reply.headers.get("Content-Type") == "text/xml", "xml content type");
    const XmlElement root = XmlReader(reply.body).document();
    check(root.name == "subsonic-response", "xml: root name", root.name);
    checkNames(root, {"status", "version", "xmlns"}, "xml: root attributes");
    check(root.attributes[0].second == "ok" && root.attributes[1].second == "1.16.1", "xml: status and version");
    check(root.children.size() == 1, "xml: one child");
    const XmlElement& body = root.children[0];
    static constexpr std::string_view kChild[] = {"randomSongs", "searchResult3", "indexes", "musicFolders"};
    check(body.name == kChild[child] && body.attributes.empty(), "xml: child element", body.name);
    switch (child) {
      case 0:
      case 1:
        // The XML form cannot tell an absent list from an empty one: both leave the child without
        // elements. Only the JSON form above distinguishes them.
        if (absentSearch) {
          check(body.children.empty(), "xml: an absent list writes nothing");
        } else {
          checkXmlSongs(body, songs);
        }
        break;
      case 2: {
        check(body.children.size() == 1 && body.children[0].name == "index", "xml: one index");
        const XmlElement& index = body.children[0];
        checkNames(index, {"name"}, "xml: index attributes");
        check(index.attributes[0].second == repaired(a, true), "xml: index name", a);
        check(index.children.size() == 1 && index.children[0].name == "artist", "xml: one artist");
        const XmlElement& artist = index.children[0];
        checkNames(artist, {"id", "name"}, "xml: artist attributes");
        check(artist.attributes[0].second == repaired(b, true), "xml: artist id", b);
        check(artist.attributes[1].second == repaired(a, true), "xml: artist name", a);
        check(artist.children.empty(), "xml: artist has no children");
        break;
      }
      default: {
        check(body.children.size() == 1 && body.children[0].name == "musicFolder", "xml: one folder");
        const XmlElement& folder = body.children[0];
        checkNames(folder, {"id", "name"}, "xml: folder attributes");
        check(folder.attributes[0].second == std::to_string(number), "xml: folder id");
        check(folder.attributes[1].second == repaired(b, true), "xml: folder name", b);
      }
    }
  }
  return 0;
}
