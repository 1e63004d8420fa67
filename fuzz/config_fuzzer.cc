// The configuration reader: loadConfig on a file holding the input bytes.
//
// The file is rewritten for every input at one path per process, below
// $LYRAVALE_FUZZ_TMP (or /tmp), and removed at exit.
//
// Checks: a failure leaves the settings unchanged and says why; a success changes
// a setting only to a non-empty text without NUL characters, only when the file is
// null or an object of strings and nulls, and only for the members the reader's
// own table (kConfigMembers) names, each to its member's value. The DOM parse that serves as the reference keeps only the
// later of two members with the same name, so a refusal it cannot explain must
// name a member (an earlier duplicate of the wrong kind) or a NUL.
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "pc-library/main/settings.h"

namespace {

using lyravale::fuzz::check;
namespace main = lyravale::main;

const std::string& configPath() {
  static const std::string path = [] {
    const char* base = std::getenv("LYRAVALE_FUZZ_TMP");
    std::string p = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/config-fuzz-" +
                    std::to_string(::getpid()) + ".json";
    std::atexit([] { std::remove(configPath().c_str()); });
    return p;
  }();
  return path;
}

// Settings with a distinct text in every member, so that a wrong change shows.
main::Settings marked() {
  main::Settings s;
  for (const main::ConfigMember& m : main::kConfigMembers) s.*m.setting = std::string(m.name) + "-before";
  return s;
}

// The first member whose setting differs between `a` and `b`, or nullptr.
const main::ConfigMember* firstDifference(const main::Settings& a, const main::Settings& b) {
  for (const main::ConfigMember& m : main::kConfigMembers) {
    if (a.*m.setting != b.*m.setting) return &m;
  }
  return nullptr;
}

// What the file's member `name` must set a setting to, or nullopt for no change.
std::optional<std::string> expected(const boost::json::object& doc, std::string_view name) {
  const boost::json::value* v = doc.if_contains(name);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string& path = configPath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot write the config file", path);
  check(std::fwrite(data, 1, size, f) == size || size == 0, "short write of the config file");
  std::fclose(f);

  const main::Settings before = marked();
  main::Settings s = before;
  const main::Status status = main::loadConfig(path, s);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text, ec);
  bool acceptable = !ec && (doc.is_null() || doc.is_object());
  if (acceptable && doc.is_object()) {
    for (const auto& m : doc.get_object()) acceptable = acceptable && (m.value().is_string() || m.value().is_null());
  }

  bool usedNul = false;
  if (acceptable && doc.is_object()) {
    for (const main::ConfigMember& m : main::kConfigMembers) {
      usedNul = usedNul || expected(doc.get_object(), m.name).value_or("").find('\0') != std::string::npos;
    }
  }

  if (!status.ok()) {
    check(!status.error->empty(), "a failure has a text");
    check(firstDifference(s, before) == nullptr, "a failure leaves the settings unchanged", *status.error);
    check(!acceptable || usedNul || status.error->find("into member \"") != std::string::npos,
          "an acceptable file was refused", *status.error);
    return 0;
  }
  check(acceptable, "an unacceptable file was accepted", text);
  check(!usedNul, "a NUL inside a used member was accepted", text);
  if (doc.is_null()) {
    check(firstDifference(s, before) == nullptr, "null changes nothing");
    return 0;
  }
  const auto& obj = doc.get_object();
  for (const main::ConfigMember& m : main::kConfigMembers) {
    check(s.*m.setting == expected(obj, m.name).value_or(before.*m.setting), "member applied wrongly", m.name);
  }
  return 0;
}
