#include "pc-library/subsonic/writer.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "pc-library/subsonic/envelope.h"

namespace lyravale::subsonic {
namespace {

// The longest int64_t, -9223372036854775808, takes 20 characters, so 24 are enough and the error
// code needs no test. The view points into `buf` and lives no longer than it.
std::string_view decimal(char (&buf)[24], int64_t v) {
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, res.ptr - buf);
}

// Appends ` name="value"` in one piece, for a value that needs no escaping.
void appendAttribute(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  *p++ = ' ';
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = '=';
  *p++ = '"';
  std::memcpy(p, value.data(), value.size());
  p[value.size()] = '"';
}

}  // namespace

SSWriter::SSWriter(Form form, std::string_view status) : form_(form) {
  if (form_ == Form::Json) {
    json_.beginObject();
    json_.plainKey("subsonic-response");
    json_.beginObject();
    // The frame stands for the inner object. The outer one has none, so finish() closes it by hand
    // once the stack is empty.
    stack_.push_back({"subsonic-response"});
    text("status", status);
    text("version", kSubsonicVersion);
  } else {
    xml_.reserve(1024);
    xml_.append("<subsonic-response");
    stack_.push_back({"subsonic-response"});
    tagOpen_ = true;
    text("status", status);
    text("version", kSubsonicVersion);
    text("xmlns", kSubsonicNamespace);
  }
  text("type", kServerType);
  text("serverVersion", kServerVersion);
  flag("openSubsonic", true);
}

// Writes nothing: the list frame just gives item() and value() a name, so the text ends up holding
// the item alone, without brackets.
SSWriter::SSWriter(Form form, ItemsOf list) : form_(form) { stack_.push_back({list.name, true}); }

void SSWriter::laterList(std::string_view name, std::size_t count, ItemWriter item) {
  beginList(name);
  Later later{std::string(name), 0, count, std::move(item)};
  // Taken between opening and closing the list: in JSON the offset falls between '[' and ']', in
  // XML after the '>' that beginList() gave the parent.
  later.at = text().size();
  later_ = std::move(later);
  end();
}

void SSWriter::closeTag() {
  if (tagOpen_) {
    xml_.push_back('>');
    tagOpen_ = false;
  }
}

void SSWriter::begin(std::string_view name) {
  // The frame keeps a view, not a copy, so the caller's name must stay valid until the matching
  // end().
  stack_.push_back({name});
  if (form_ == Form::Json) {
    json_.plainKey(name);
    json_.beginObject();
    return;
  }
  closeTag();
  xml_.push_back('<');
  xml_.append(name);
  tagOpen_ = true;
}

void SSWriter::beginList(std::string_view name) {
  stack_.push_back({name, true});
  if (form_ == Form::Json) {
    json_.plainKey(name);
    json_.beginArray();
    return;
  }
  closeTag();
}

void SSWriter::item() {
  const std::string_view name = stack_.back().name;
  stack_.push_back({name});
  if (form_ == Form::Json) {
    json_.beginObject();
    return;
  }
  closeTag();
  xml_.push_back('<');
  xml_.append(name);
  tagOpen_ = true;
}

void SSWriter::end() {
  const Frame frame = stack_.back();
  stack_.pop_back();
  if (form_ == Form::Json) {
    if (frame.list) {
      json_.endArray();
    } else {
      json_.endObject();
    }
    return;
  }
  if (frame.list) return;
  closeTag();
  xml_.append("</");
  xml_.append(frame.name);
  xml_.push_back('>');
}

void SSWriter::text(std::string_view name, std::string_view value) {
  if (form_ == Form::Json) {
    json_.plainKey(name);
    json_.string(value);
    return;
  }
  xml_.push_back(' ');
  xml_.append(name);
  xml_.append("=\"");
  appendXmlText(xml_, value);
  xml_.push_back('"');
}

void SSWriter::plainText(std::string_view name, std::string_view value) {
  if (form_ == Form::Json) {
    json_.plainKey(name);
    json_.plainString(value);
    return;
  }
  appendAttribute(xml_, name, value);
}

void SSWriter::number(std::string_view name, int64_t value) {
  if (form_ == Form::Json) {
    json_.plainKey(name);
    json_.integer(value);
    return;
  }
  char buf[24];
  appendAttribute(xml_, name, decimal(buf, value));
}

void SSWriter::flag(std::string_view name, bool value) {
  if (form_ == Form::Json) {
    json_.plainKey(name);
    json_.boolean(value);
    return;
  }
  xml_.push_back(' ');
  xml_.append(name);
  xml_.append(value ? "=\"true\"" : "=\"false\"");
}

void SSWriter::real(std::string_view name, float value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view digits(buf, res.ptr - buf);
  if (form_ == Form::Json) {
    json_.plainKey(name);
    json_.rawValue(digits);
    return;
  }
  xml_.push_back(' ');
  xml_.append(name);
  xml_.append("=\"");
  xml_.append(digits);
  xml_.push_back('"');
}

void SSWriter::content(std::string_view value) {
  if (form_ == Form::Json) {
    text("value", value);
    return;
  }
  closeTag();
  appendXmlText(xml_, value);
}

void SSWriter::value(int64_t v) {
  if (form_ == Form::Json) {
    json_.integer(v);
    return;
  }
  const std::string_view name = stack_.back().name;
  char buf[24];
  closeTag();
  xml_.push_back('<');
  xml_.append(name);
  xml_.push_back('>');
  xml_.append(decimal(buf, v));
  xml_.append("</");
  xml_.append(name);
  xml_.push_back('>');
}

void SSWriter::finish(web::Reply& reply) && {
  while (!stack_.empty()) end();
  reply.status = 200;
  std::string body;
  if (form_ == Form::Json) {
    json_.endObject();  // the object around "subsonic-response"
    reply.headers.set("Content-Type", "application/json");
    body = json_.take();
    body.push_back('\n');
  } else {
    reply.headers.set("Content-Type", "text/xml");
    body = std::move(xml_);
  }
  if (!later_ || later_->count == 0) {
    reply.write(body);
    return;
  }
  // The envelope around the later list, and its items written one by one as the
  // body is sent.
  std::string tail = body.substr(later_->at);
  // The tail was copied out before this cut. In JSON the head now ends in `[`, and the tail starts
  // with `]` and carries the closing braces and the line feed.
  body.resize(later_->at);
  const std::size_t count = later_->count;
  // Runs after this writer is gone, so it owns the form, the list's name and the callback.
  auto item = [form = form_, later = std::make_shared<Later>(std::move(*later_))](std::string& out, std::size_t i) {
    SSWriter w(form, ItemsOf{later->name});
    later->item(w, i);
    // Each item comes from a fresh writer that knows no neighbours, so the comma is added here:
    // items 0 and 1 give `{...}` and `,{...}`.
    if (form == Form::Json && i > 0) out.push_back(',');
    out.append(w.text());
  };
  reply.setSource(std::make_unique<web::ListSource>(std::move(body), count, std::move(item), std::move(tail)));
}

}  // namespace lyravale::subsonic
