// The option parser: FlagSet::parse of the input split at NUL bytes into
// arguments, with the four options start-up registers; and quote() of every
// argument.
//
// Checks: a stop is either the help listing (status 0, exactly the listing) or an
// option error (status 2, one of the three messages, then the listing); a parse
// that goes on has every option, each with its default or a value that an argument
// supplied, and leaves a suffix of the arguments. quote() gives valid UTF-8 without
// control characters, between double quotes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "pc-library/main/flags.h"

namespace {

using lyravale::fuzz::check;
namespace main = lyravale::main;

void checkQuote(const std::string& arg) {
  const std::string q = main::quote(arg);
  check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted text is in double quotes", q);
  check(lyravale::fuzz::validUtf8(q), "quoted text is valid UTF-8", q);
  for (std::size_t i = 0; i < q.size();) {
    char32_t cp;
    const std::size_t n = lyravale::fuzz::readUtf8(q, i, cp);
    check(cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F), "quoted text holds no control character", q);
    // Inside the quotes every quotation mark is escaped.
    if (cp == '\\') {
      i += 2;
      continue;
    }
    check(cp != '"' || i == 0 || i == q.size() - 1, "a quotation mark inside is escaped", q);
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = lyravale::fuzz::splitAtNul(data, size);
  main::FlagSet flags("pc-library");
  const std::string defaults[] = {"C:\\Users\\u\\Music\\Lyravale", "127.0.0.1:4535", "secret", ""};
  flags.add("music", defaults[0], "music folder");
  flags.add("listen", defaults[1], "listen address (localhost only)");
  flags.add("token", defaults[2], "passcode", /*showDefault=*/false);
  flags.add("config", defaults[3], "optional config.json with music, listen, token");
  const std::string usage = flags.usage();

  const main::FlagResult result = flags.parse(args);
  if (const auto* stop = std::get_if<main::FlagStop>(&result)) {
    check(stop->text.ends_with(usage), "a stop ends with the usage listing", stop->text);
    if (stop->exitStatus == 0) {
      check(stop->text == usage, "help is the listing alone", stop->text);
    } else {
      check(stop->exitStatus == 2, "option errors exit with status 2");
      const std::string_view msg = std::string_view(stop->text).substr(0, stop->text.size() - usage.size());
      check(msg.starts_with("flag provided but not defined: -") || msg.starts_with("flag needs an argument: -") ||
                msg.starts_with("bad flag syntax: "),
            "an option error is one of the three messages", msg);
      check(msg.ends_with("\n"), "the message is a line of its own", msg);
    }
  } else {
    const auto& parsed = std::get<main::ParsedFlags>(result);
    check(parsed.values.size() == 4, "every registered option has a value");
    const char* names[] = {"music", "listen", "token", "config"};
    for (int k = 0; k < 4; ++k) {
      const std::string& v = parsed.value(names[k]);
      bool supplied = v == defaults[k];
      for (const std::string& a : args) supplied = supplied || a == v || a.ends_with("=" + v);
      check(supplied, "an option's value is its default or came from an argument", v);
    }
    check(parsed.rest.size() <= args.size(), "rest is no longer than the arguments");
    for (std::size_t k = 0; k < parsed.rest.size(); ++k) {
      check(parsed.rest[k] == args[args.size() - parsed.rest.size() + k], "rest is a suffix of the arguments");
    }
    if (!parsed.rest.empty() && args.size() > parsed.rest.size()) {
      const std::string& before = args[args.size() - parsed.rest.size() - 1];
      const std::string& stopper = parsed.rest.front();
      // Options end before a word or a lone "-", or after "--".
      check(stopper.size() < 2 || stopper[0] != '-' || before == "--",
            "options stopped at an option", stopper);
    }
  }
  for (const std::string& a : args) checkQuote(a);
  return 0;
}
