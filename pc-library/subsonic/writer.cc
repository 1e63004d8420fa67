#include "pc-library/subsonic/writer.h"

#include <charconv>
#include <utility>

#include "pc-library/subsonic/envelope.h"

namespace lyravale::subsonic {
namespace {

std::string_view decimal(char (&buf)[24], int64_t v) {
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, res.ptr - buf);
}

}  // namespace

SSWriter::SSWriter(Form form, std::string_view status) : form_(form) {
  if (form_ == Form::Json) {
    json_.beginObject();
    json_.plainKey("subsonic-response");
    json_.beginObject();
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

void SSWriter::closeTag() {
  if (tagOpen_) {
    xml_.push_back('>');
    tagOpen_ = false;
  }
}

void SSWriter::begin(std::string_view name) {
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

void SSWriter::number(std::string_view name, int64_t value) {
  if (form_ == Form::Json) {
    json_.plainKey(name);
    json_.integer(value);
    return;
  }
  char buf[24];
  xml_.push_back(' ');
  xml_.append(name);
  xml_.append("=\"");
  xml_.append(decimal(buf, value));
  xml_.push_back('"');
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
  if (form_ == Form::Json) {
    json_.endObject();  // the object around "subsonic-response"
    reply.headers.set("Content-Type", "application/json");
    web::jsonReply(reply, std::move(json_));
    return;
  }
  reply.headers.set("Content-Type", "text/xml");
  reply.body = std::move(xml_);
}

}  // namespace lyravale::subsonic
