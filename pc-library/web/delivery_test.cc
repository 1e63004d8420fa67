/*
 * Runs serveID() and stream() against a real temporary folder and checks status, headers and body
 * bytes together. The fixture writes files with fixed dates and installs a snapshot that names
 * them, get() sends one request through serveID(), and sentBody() rebuilds the bytes a client
 * would receive from the reply's file and spans. Many cases are table rows run in a loop, with a
 * trace naming the row that failed. The expected numbers follow from the files' sizes and dates,
 * so a change to the fixture changes them too.
 */
#include "pc-library/web/delivery.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "pc-library/library/track.h"
#include "pc-library/web/file_testing.h"

namespace lyravale::web {
namespace {

using library::Track;

constexpr int64_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr int kSongSize = 1000;

// Steps of 7 modulo the prime 251 visit 251 different values before repeating, so a span read from
// a slightly wrong offset gives different bytes. Byte 10 is 70, and byte 36 is 252 % 251 = 1.
std::string songBytes() {
  std::string out;
  for (int i = 0; i < kSongSize; ++i) out += static_cast<char>(i * 7 % 251);
  return out;
}

// The date is set after the bytes, because writing would move the modification time again.
bool writeFile(const std::string& path, const std::string& bytes, int64_t mtime, int64_t nanoseconds = 0) {
  return testing_files::writeFile(path, bytes) && testing_files::setModifiedTime(path, mtime, nanoseconds);
}

// The body bytes exactly as the server sends them: framing from the FileBody,
// span bytes read from the reply's own open file.
std::string sentBody(const Reply& reply) {
  if (!reply.file) return reply.body;
  const FileBody& fb = *reply.file;
  std::string out;
  for (std::size_t i = 0; i < fb.spans.size(); ++i) {
    out += fb.partHeader(i);
    std::string chunk(static_cast<std::size_t>(fb.spans[i].length), '\0');
    // EXPECT and not ASSERT, since a GoogleTest ASSERT works only in functions that return void. A
    // short read is reported here and not just seen as zero bytes in the chunk.
    EXPECT_EQ(fb.file->readAt(fb.spans[i].first, chunk.data(), chunk.size()), chunk.size());
    out += chunk;
  }
  out += fb.closing();
  return out;
}

// A temporary library: song.mp3 (1000 bytes, dated kNov1994), empty.mp3,
// epoch.mp3 (dated exactly the Unix epoch), fraction.mp3 (half a second after
// it), a track whose file was deleted and a track whose path is a folder.
class DeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(writeFile(dir_.path("song.mp3"), songBytes(), kNov1994));
    ASSERT_TRUE(writeFile(dir_.path("empty.mp3"), "", kNov1994));
    ASSERT_TRUE(writeFile(dir_.path("epoch.mp3"), "abc", 0));
    ASSERT_TRUE(writeFile(dir_.path("fraction.mp3"), "abc", 0, 500000000));
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::path(dir_.path("folder.mp3")), ec));

    std::vector<Track> tracks;
    // All six get a track, though gone.mp3 has no file and folder.mp3 is a directory: being in the
    // index does not mean that a file can be opened.
    for (const char* rel : {"song.mp3", "empty.mp3", "epoch.mp3", "fraction.mp3", "gone.mp3", "folder.mp3"}) {
      tracks.push_back(Track::make(rel, dir_.path(rel), "audio/mpeg"));
    }
    lib_.install(library::makeSnapshot(std::move(tracks)));
  }

  static std::string id(const char* rel) { return library::trackID(rel); }

  // Calls serveID() directly, so the path in the request has no part in finding the track; `id`
  // alone decides.
  Reply get(std::string_view id, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string_view method = "GET") {
    Reply reply;
    serveID(lib_, reply, makeRequest(method, "/rest/stream.view", std::move(headers)), id);
    return reply;
  }

  testing_files::TempFolder dir_;
  library::Library lib_{"unused"};
};

void expectNotFound(const Reply& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.file.has_value());
}

TEST_F(DeliveryTest, StreamTakesTheIDFromThePath) {
  const std::string song = id("song.mp3");
  // The 404 rows miss the index in different ways: `//` leaves one slash on the ID, a second
  // `library:` survives the single removal, and a shortened, lengthened or space-led ID is not an
  // exact match.
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/api/stream/" + song, 200},
      {"/api/stream/" + song + "/", 200},
      {"/api/stream/library:" + song, 200},
      {"/api/stream/library:" + song + "/", 200},
      {"/api/stream/" + song + "//", 404},  // only one "/" is dropped
      {"/api/stream/library:library:" + song, 404},
      {"/api/stream/", 404},
      {"/api/stream/" + song.substr(0, 15), 404},
      {"/api/stream/" + song + "0", 404},
      {"/api/stream/ " + song, 404},
  };
  std::string upper = song;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An ID made of digits alone would stay the same in upper case, and the last check would then
  // expect 404 for a valid ID.
  ASSERT_NE(upper, song);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply;
    stream(lib_, reply, makeRequest("GET", c.path));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) expectNotFound(reply);
  }
  Reply reply;
  stream(lib_, reply, makeRequest("GET", "/api/stream/" + upper));
  expectNotFound(reply);
}

TEST_F(DeliveryTest, UnservableTracksAreNotFound) {
  // The empty ID and the bare prefix both look up the empty string; the others find a track whose
  // file cannot be served. The client sees the same 404 for both kinds.
  for (const std::string& which : {std::string(), std::string("library:"), id("gone.mp3"), id("folder.mp3"),
                                   "library:" + id("gone.mp3")}) {
    SCOPED_TRACE(which);
    expectNotFound(get(which));
  }
}

TEST_F(DeliveryTest, WholeFile) {
  const Reply r = get(id("song.mp3"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.get("Content-Length"), "1000");
  EXPECT_EQ(r.headers.get("Last-Modified"), kLastModified);
  EXPECT_FALSE(r.headers.has("Content-Range"));
  EXPECT_FALSE(r.headers.has("ETag"));
  ASSERT_TRUE(r.file.has_value());
  EXPECT_EQ(r.file->fileSize, kSongSize);
  EXPECT_EQ(r.file->length(), kSongSize);
  EXPECT_EQ(sentBody(r), songBytes());
}

TEST_F(DeliveryTest, RangeReplies) {
  const std::string song = songBytes();
  // A suffix of 500 starts at 1000 - 500 = 500, and an end of 5000 is cut to 999. `0-,0-` asks for
  // 2000 bytes of a 1000-byte file and so gets it whole. Of the 416 rows, the well-formed ones
  // that miss the file state its size in Content-Range and the malformed ones do not.
  const struct {
    const char* range;
    int status;
    const char* contentRange;  // nullptr: no such header
    std::string body;
  } cases[] = {
      {"bytes=0-", 206, "bytes 0-999/1000", song},
      {"bytes=10-19", 206, "bytes 10-19/1000", song.substr(10, 10)},
      {"bytes=-500", 206, "bytes 500-999/1000", song.substr(500)},
      {"bytes=990-5000", 206, "bytes 990-999/1000", song.substr(990)},
      {"bytes=0-,0-", 200, nullptr, song},  // more bytes than the file: whole file
      {"bytes=", 200, nullptr, song},
      {"bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"items=0-1", 416, nullptr, "invalid range\n"},
      {"bytes=5-1", 416, nullptr, "invalid range\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = get(id("song.mp3"), {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.find("Content-Range"), c.contentRange ? std::optional<std::string_view>(c.contentRange)
                                                              : std::nullopt);
    EXPECT_EQ(sentBody(r), c.body);
    if (c.status == 416) {
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
      // failServing() has to take off what serveFile() had set before the range was parsed.
      EXPECT_FALSE(r.headers.has("Last-Modified"));
      EXPECT_FALSE(r.headers.has("Content-Length"));
      EXPECT_FALSE(r.file.has_value());
    } else {
      EXPECT_EQ(r.headers.get("Content-Type"), "audio/mpeg");
      EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(r.headers.get("Last-Modified"), kLastModified);
    }
  }
}

TEST_F(DeliveryTest, TooManyRangeElementsSendTheWholeFile) {
  // 201 elements of one byte ask for 201 bytes, well below the 1000 of the file, so the whole file
  // is sent because of the number of elements and not their total size.
  std::string range = "bytes=0-0";
  for (int i = 0; i < 200; ++i) range += ",0-0";
  const Reply r = get(id("song.mp3"), {{"Range", range}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Length"), "1000");
}

TEST_F(DeliveryTest, MultipartBodyMatchesItsAnnouncedLength) {
  const std::string song = songBytes();
  // The parts come back in the order asked for, with the repeated `0-0` sent twice and the space
  // before `5-7` accepted. They total 10 + 1 + 3 + 1 = 15 bytes, below the file size, so the reply
  // stays multipart.
  const Reply r = get(id("song.mp3"), {{"Range", "bytes=990-,0-0, 5-7,0-0"}});
  ASSERT_EQ(r.status, 206);
  const std::string type(r.headers.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  ASSERT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  EXPECT_FALSE(r.headers.has("Content-Range"));
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");

  auto part = [&](const char* range, const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Range: bytes " + range + "/1000\r\nContent-Type: audio/mpeg\r\n\r\n" + bytes;
  };
  // A CRLF stands before every delimiter but the first, and the last delimiter ends in two more
  // dashes.
  const std::string want = part("990-999", song.substr(990)) + "\r\n" + part("0-0", song.substr(0, 1)) + "\r\n" +
                           part("5-7", song.substr(5, 3)) + "\r\n" + part("0-0", song.substr(0, 1)) + "\r\n--" +
                           boundary + "--\r\n";
  const std::string body = sentBody(r);
  EXPECT_EQ(body, want);
  ASSERT_TRUE(r.file.has_value());
  // The announced length has to cover the framing as well as the 15 span bytes; a different number
  // would cut the body short or leave the client waiting.
  EXPECT_EQ(r.file->length(), static_cast<int64_t>(want.size()));
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(want.size()));

  const Reply again = get(id("song.mp3"), {{"Range", "bytes=0-0,1-1"}});
  EXPECT_NE(again.headers.get("Content-Type"), r.headers.get("Content-Type"));  // a fresh boundary each time
}

TEST_F(DeliveryTest, EmptyFileIsSentWhole) {
  // On a file of no bytes none of these ranges gives 206 or 416: the reply is 200 with length 0. A
  // file is still attached, with nothing to read from it.
  for (const char* range : {"", "bytes=0-", "bytes=-5", "bytes=0-0,5-"}) {
    SCOPED_TRACE(range);
    const Reply r = get(id("empty.mp3"), {{"Range", range}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Length"), "0");
    EXPECT_FALSE(r.headers.has("Content-Range"));
    ASSERT_TRUE(r.file.has_value());
    EXPECT_EQ(r.file->length(), 0);
  }
}

// A file dated exactly the epoch has no Last-Modified and no date conditions, but
// If-Range still compares its time; half a second later is a time like any other.
TEST_F(DeliveryTest, EpochIsLeftOutExceptByIfRange) {
  const std::string epochDate = "Thu, 01 Jan 1970 00:00:00 GMT";
  // If the epoch counted as a date, the two If-Modified-Since rows of epoch.mp3 would give 304 and
  // the 1969 row 412. For fraction.mp3 the half second is dropped in the comparison, so the epoch
  // date means not modified. `bytes=0-9` on 3 bytes becomes 0-2.
  const struct {
    const char* rel;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* lastModified;  // nullptr: no such header
  } cases[] = {
      {"epoch.mp3", {}, 200, nullptr},
      {"epoch.mp3", {{"If-Modified-Since", epochDate}}, 200, nullptr},
      {"epoch.mp3", {{"If-Modified-Since", kLastModified}}, 200, nullptr},
      {"epoch.mp3", {{"If-Unmodified-Since", "Wed, 31 Dec 1969 23:59:59 GMT"}}, 200, nullptr},
      {"epoch.mp3", {{"Range", "bytes=0-9"}, {"If-Range", epochDate}}, 206, nullptr},
      {"epoch.mp3", {{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 200, nullptr},
      {"fraction.mp3", {}, 200, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"fraction.mp3", {{"If-Modified-Since", epochDate}}, 304, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"fraction.mp3", {{"Range", "bytes=0-9"}, {"If-Range", epochDate}}, 206, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rel << " " << (c.headers.empty() ? "" : c.headers.back().first));
    const Reply r = get(id(c.rel), c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.find("Last-Modified"),
              c.lastModified ? std::optional<std::string_view>(c.lastModified) : std::nullopt);
    if (c.status == 206) {
      EXPECT_EQ(r.headers.get("Content-Range"), "bytes 0-2/3");
      EXPECT_EQ(sentBody(r), "abc");
    } else if (c.status == 200) {
      EXPECT_FALSE(r.headers.has("Content-Range"));
      EXPECT_EQ(sentBody(r), "abc");
    }
  }
}

TEST_F(DeliveryTest, ConditionalRequests) {
  // HTTP dates count whole seconds, so one second either side of the file's date is the nearest
  // miss.
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
  // The file has no ETag, so a named tag matches nothing and `*` is what matches. A matching
  // If-None-Match gives 304 for GET but 412 for POST. When If-None-Match is present,
  // If-Modified-Since is not consulted: the row with the `later` date would otherwise be 304.
  // If-Range needs the exact date, so an earlier one gives the whole file.
  const struct {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", kLastModified}}, 304},
      {"GET", {{"If-Modified-Since", earlier}}, 200},
      {"POST", {{"If-Modified-Since", kLastModified}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", later}}, 200},
      {"GET", {{"If-None-Match", "\"a\"*"}}, 304},  // no separator is needed before the star
      {"GET", {{"If-None-Match", "*x"}}, 304},
      {"GET", {{"If-None-Match", "\"a\"x, *"}}, 200},  // reading stops at "x"
      {"GET", {{"If-Match", "\"a\"*"}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"GET", {{"If-Unmodified-Since", kLastModified}}, 200},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", earlier}}, 200},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}, 200},
      {"POST", {{"Range", "bytes=0-9"}, {"If-Range", earlier}}, 206},  // If-Range is for GET and HEAD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.headers[0].first << ": " << c.headers[0].second);
    const Reply r = get(id("song.mp3"), c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Last-Modified"), kLastModified);
    switch (c.status) {
      case 304:
        EXPECT_FALSE(r.headers.has("Content-Type"));
        EXPECT_FALSE(r.headers.has("Content-Length"));
        EXPECT_FALSE(r.file.has_value());
        EXPECT_EQ(r.body, "");
        break;
      case 412:
        // Unlike 304, a 412 reply keeps the Content-Type set before the conditions were evaluated.
        EXPECT_EQ(r.headers.get("Content-Type"), "audio/mpeg");
        EXPECT_FALSE(r.file.has_value());
        EXPECT_EQ(r.body, "");
        break;
      case 200:
        EXPECT_EQ(r.headers.get("Content-Length"), "1000");
        break;
      case 206:
        EXPECT_EQ(r.headers.get("Content-Range"), "bytes 0-9/1000");
        break;
    }
  }
}

TEST_F(DeliveryTest, HeadAndOtherMethodsGetTheHeadersOfGet) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> requests = {
      {},
      {{"Range", "bytes=10-19"}},
      {{"Range", "bytes=1000-"}},
      {{"If-Modified-Since", kLastModified}},
  };
  for (const auto& headers : requests) {
    const Reply want = get(id("song.mp3"), headers);
    for (const char* method : {"HEAD", "PUT"}) {
      SCOPED_TRACE(testing::Message() << method << " " << (headers.empty() ? "" : headers[0].second));
      const Reply r = get(id("song.mp3"), headers, method);
      if (std::string_view(method) == "PUT" && want.status == 304) {
        EXPECT_EQ(r.status, 200);  // If-Modified-Since is for GET and HEAD only
        continue;
      }
      EXPECT_EQ(r.status, want.status);
      // ASSERT, because the loop below indexes both lists and a shorter one would be read past its
      // end. The order of the fields is compared as well as their values.
      ASSERT_EQ(r.headers.fields().size(), want.headers.fields().size());
      for (std::size_t i = 0; i < r.headers.fields().size(); ++i) {
        EXPECT_EQ(r.headers.fields()[i].name, want.headers.fields()[i].name);
        EXPECT_EQ(r.headers.fields()[i].value, want.headers.fields()[i].value);
      }
    }
  }
}

TEST_F(DeliveryTest, EveryReplyClosesItsFile) {
  const std::string song = dir_.path("song.mp3");
  // The ranges cover the whole file, one span, several spans, a start past the end and a malformed
  // header. Each reply is a temporary destroyed at the end of its statement, so a file still open
  // afterwards would be held by something other than the reply.
  for (const char* range : {"", "bytes=0-1", "bytes=0-1,3-4", "bytes=1000-", "bad"}) {
    (void)get(id("song.mp3"), {{"Range", range}});
    EXPECT_FALSE(testing_files::fileIsOpen(song)) << range;
  }
  (void)get(id("song.mp3"), {{"If-None-Match", "*"}});
  (void)get(id("song.mp3"), {{"If-Match", "\"a\""}});
  (void)get(id("folder.mp3"));
  // The requests just above end before a file is attached to a reply, so the early returns must
  // close what was opened as well.
  EXPECT_FALSE(testing_files::fileIsOpen(song));
  EXPECT_FALSE(testing_files::fileIsOpen(dir_.path("folder.mp3")));
  {
    const Reply held = get(id("song.mp3"));
    EXPECT_TRUE(testing_files::fileIsOpen(song));  // the reply owns the open file until it is sent
  }
  EXPECT_FALSE(testing_files::fileIsOpen(song));
}

}  // namespace
}  // namespace lyravale::web
