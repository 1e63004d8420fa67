// The envelope writer of the compatible mode: one reply written straight into
// text, as XML or as JSON, from one sequence of calls. A record is an element
// whose scalar fields are its attributes (JSON members), in the order written;
// an element that can occur many times is written inside a list, which XML does
// not mark at all and JSON writes as an array named after the element, [] when
// it holds nothing. A writer belongs to one request and is not shared.
//
// The envelope carries the attributes of the strict form (status, version, and
// in XML the namespace) and then type, serverVersion and openSubsonic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pc-library/web/http.h"
#include "pc-library/web/json.h"
#if __has_include("pc-library/version.h")
#include "pc-library/version.h"
#endif

namespace lyravale::subsonic {

// The server's name and the program's version, as the envelope names them. The
// version comes from the header that CMake makes from project(... VERSION); a build
// that compiles these sources without it (the fuzz targets) says 0.0.0.
inline constexpr std::string_view kServerType = "lyravale";
#ifdef LYRAVALE_VERSION
inline constexpr std::string_view kServerVersion = LYRAVALE_VERSION;
#else
inline constexpr std::string_view kServerVersion = "0.0.0";
#endif

enum class Form { Xml, Json };

class SSWriter {
 public:
  // Starts an envelope with `status` ("ok" or "failed").
  SSWriter(Form form, std::string_view status);

  Form form() const { return form_; }

  // A child element that occurs once: XML <name ...>, JSON "name":{...}.
  void begin(std::string_view name);
  // A list of elements named `name`; each is started with item(). JSON "name":[.
  void beginList(std::string_view name);
  // The next element of the list opened last.
  void item();
  // Closes what begin(), beginList() or item() opened last.
  void end();

  // Attributes of the element opened last; they must come before its children.
  void text(std::string_view name, std::string_view value);
  // Like text(), for a value that needs no escaping in either form (plain ASCII
  // without quotes, "<", ">", "&" or backslashes: a time, a hexadecimal ID),
  // copied without being scanned.
  void plainText(std::string_view name, std::string_view value);
  void number(std::string_view name, int64_t value);
  void flag(std::string_view name, bool value);
  // A decimal number in its shortest exact form (e.g. -6.5): XML attribute, JSON number.
  void real(std::string_view name, float value);
  // The text content of the element opened last, after its attributes: XML
  // <name ...>text</name>, JSON member "value".
  void content(std::string_view text);

  // A list element that holds only a number: XML <name>5</name>, JSON 5.
  void value(int64_t v);

  // Writes item i of a later list: item(), its fields, end(), on a writer of
  // its own.
  using ItemWriter = std::function<void(SSWriter& w, std::size_t i)>;
  // A whole list of `count` elements named `name` whose items are written only
  // while the reply is sent, for a list that may be as long as the library. At
  // most one in a reply; `item` keeps alive what it reads.
  void laterList(std::string_view name, std::size_t count, ItemWriter item);

  // Closes the envelope and answers `reply` with it: Content-Type "text/xml" or
  // "application/json", status 200; the JSON form ends with a line feed.
  void finish(web::Reply& reply) &&;

 private:
  struct Frame {
    std::string_view name;
    bool list = false;
  };
  // A writer of items of the list `name` alone, for laterList().
  struct ItemsOf {
    std::string_view name;
  };
  SSWriter(Form form, ItemsOf list);
  std::string& text() { return form_ == Form::Json ? json_.raw() : xml_; }

  // The later list: where its items go in the text, how many, and who writes them.
  struct Later {
    std::string name;
    std::size_t at = 0;
    std::size_t count = 0;
    ItemWriter item;
  };
  std::optional<Later> later_;
  // XML: ends the start tag of the element opened last, if still open.
  void closeTag();

  Form form_;
  std::string xml_;
  web::JsonWriter json_;
  std::vector<Frame> stack_;
  bool tagOpen_ = false;  // XML: the last start tag may still take attributes
};

}  // namespace lyravale::subsonic
