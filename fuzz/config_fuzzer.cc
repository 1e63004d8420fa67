// The configuration reader: loadConfig on a file holding the input bytes.
//
// The file is rewritten for every input at one path per process, below
// $LYRAVALE_FUZZ_TMP (or /tmp), and removed at exit.
//
// Checks: a failure leaves the settings unchanged and says why; a success changes
// a setting only to a non-empty text without NUL characters, only when the file is
// null or an object of strings and nulls, and only for the members "music",
// "listen" and "token". The DOM parse that serves as the reference keeps only the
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

  const main::Settings before{"music-before", "listen-before", "token-before"};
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
    for (const char* name : {"music", "listen", "token"}) {
      usedNul = usedNul || expected(doc.get_object(), name).value_or("").find('\0') != std::string::npos;
    }
  }

  if (!status.ok()) {
    check(!status.error->empty(), "a failure has a text");
    check(s.musicDir == before.musicDir && s.listenAddr == before.listenAddr && s.passcode == before.passcode,
          "a failure leaves the settings unchanged", *status.error);
    check(!acceptable || usedNul || status.error->find("into member \"") != std::string::npos,
          "an acceptable file was refused", *status.error);
    return 0;
  }
  check(acceptable, "an unacceptable file was accepted", text);
  check(!usedNul, "a NUL inside a used member was accepted", text);
  if (doc.is_null()) {
    check(s.musicDir == before.musicDir && s.listenAddr == before.listenAddr && s.passcode == before.passcode,
          "null changes nothing");
    return 0;
  }
  const auto& obj = doc.get_object();
  check(s.musicDir == expected(obj, "music").value_or(before.musicDir), "music applied wrongly", s.musicDir);
  check(s.listenAddr == expected(obj, "listen").value_or(before.listenAddr), "listen applied wrongly", s.listenAddr);
  check(s.passcode == expected(obj, "token").value_or(before.passcode), "token applied wrongly", s.passcode);
  return 0;
}
