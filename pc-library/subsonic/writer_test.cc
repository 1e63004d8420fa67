#include "pc-library/subsonic/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "pc-library/version.h"

namespace lyravale::subsonic {
namespace {

constexpr std::string_view kXmlRoot =
    R"(<subsonic-response status="ok" version="1.16.1" xmlns="http://subsonic.org/restapi" type="lyravale" )"
    R"(serverVersion=")" LYRAVALE_VERSION R"(" openSubsonic="true">)";
constexpr std::string_view kJsonRoot =
    R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"lyravale","serverVersion":")"
    LYRAVALE_VERSION R"(",)"
    R"("openSubsonic":true)";

// One reply that uses every kind of call: a single child with attributes, lists
// with none, one and two elements, nested lists and bare numbers.
web::Reply sample(Form form) {
  SSWriter w(form, "ok");
  w.begin("artist");
  w.text("id", "ar-1");
  w.text("name", "A&B \"<x>\"");
  w.number("albumCount", 2);
  w.flag("starred", false);
  w.beginList("album");
  w.item();
  w.text("id", "al-1");
  w.beginList("versions");
  // value() follows beginList() directly, with no item() between, since it takes the element name
  // from the list's frame.
  w.value(1);
  w.value(-2);
  w.end();
  w.end();
  w.item();
  w.text("id", "al-2");
  w.end();
  w.end();
  // Stays empty: the XML text has no trace of it, while the JSON text has `"song":[]`.
  w.beginList("song");
  w.end();
  w.end();
  web::Reply reply;
  std::move(w).finish(reply);
  return reply;
}

TEST(SSWriterTest, BothFormsByteForByte) {
  const web::Reply xml = sample(Form::Xml);
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.headers.get("Content-Type"), "text/xml");
  EXPECT_EQ(xml.body, std::string(kXmlRoot) +
                          R"(<artist id="ar-1" name="A&amp;B &#34;&lt;x&gt;&#34;" albumCount="2" starred="false">)"
                          R"(<album id="al-1"><versions>1</versions><versions>-2</versions></album>)"
                          R"(<album id="al-2"></album></artist></subsonic-response>)");

  const web::Reply json = sample(Form::Json);
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json.body, std::string(kJsonRoot) +
                           R"(,"artist":{"id":"ar-1","name":"A\u0026B \"\u003cx\u003e\"","albumCount":2,)"
                           R"("starred":false,"album":[{"id":"al-1","versions":[1,-2]},{"id":"al-2"}],"song":[]}}})"
                           "\n");
}

TEST(SSWriterTest, FinishClosesWhatIsStillOpenAndFailuresCarryTheirStatus) {
  SSWriter w(Form::Xml, "failed");
  w.begin("error");
  w.number("code", 40);
  w.text("message", "bad\x01\xff");  // a control character and a stray byte are repaired
  web::Reply reply;
  std::move(w).finish(reply);
  EXPECT_EQ(reply.body, R"(<subsonic-response status="failed" version="1.16.1" xmlns="http://subsonic.org/restapi" )"
                        R"(type="lyravale" serverVersion=")" LYRAVALE_VERSION R"(" openSubsonic="true">)"
                        "<error code=\"40\" message=\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"></error></subsonic-response>");

  SSWriter j(Form::Json, "ok");
  j.beginList("index");
  j.item();
  j.beginList("artist");
  web::Reply open;
  std::move(j).finish(open);
  EXPECT_EQ(open.body, std::string(kJsonRoot) + R"(,"index":[{"artist":[]}]}})" "\n");
}

}  // namespace
}  // namespace lyravale::subsonic
