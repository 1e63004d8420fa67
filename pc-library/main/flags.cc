/*
 * Turns an argument list into option values, or into a text and exit status that end the run.
 * add() fills a map keyed by option name; parse() copies the defaults from it into a fresh result
 * and overwrites them from left to right. An error goes through fail() and a help request returns
 * directly, both carrying the listing that usage() builds from the same map. Options must
 * therefore be added before parse() is called.
 */
#include "pc-library/main/flags.h"

#include "pc-library/library/text.h"

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <utility>

namespace lyravale::main {

namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      // A length of 0 marks a byte that starts no valid sequence. Just that byte is escaped and
      // decoding resumes at the next one, so a cut-short E2 99 becomes \xe2\x99.
      const size_t len = library::decodeUtf8(text.substr(i), cp);
      if (len == 0) {
        appendHex(out, "\\x%02x", c);
        ++i;
      } else if (cp <= 0x9F) {  // C1 control characters
        appendHex(out, "\\u%04x", static_cast<unsigned>(cp));
        i += len;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHex(out, "\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

const std::string& ParsedFlags::value(std::string_view name) const {
  // Static, because the function returns a reference and a missing name has no map entry to refer
  // to.
  static const std::string kEmpty;
  const auto it = values.find(name);
  return it == values.end() ? kEmpty : it->second;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::add(std::string name, std::string defaultValue, std::string usage, bool showDefault) {
  options_.insert_or_assign(std::move(name), Option{std::move(defaultValue), std::move(usage), showDefault});
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {  // std::map: ascending byte order
    out += "  -" + name + " string\n    \t" + option.usage;
    if (option.showDefault && !option.defaultValue.empty()) {
      out += " (default " + quote(option.defaultValue) + ")";
    }
    out += '\n';
  }
  return out;
}

FlagStop FlagSet::fail(std::string message) const {
  return FlagStop{2, std::move(message) + "\n" + usage()};
}

FlagResult FlagSet::parse(std::span<const std::string> args) const {
  ParsedFlags parsed;
  // Seeding every default also makes this map the list of known names that the lookup below checks
  // against.
  for (const auto& [name, option] : options_) parsed.values.emplace(name, option.defaultValue);

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word, or a lone "-": options end
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    // Stepping past the option here lets the code below find a separate value at args[i], or see
    // from i == args.size() that none follows.
    ++i;

    std::optional<std::string_view> value;
    // Search from the second character: the first cannot be "=" here.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      // The value must be cut out before name is shortened: "music=a=b" first gives the value
      // "a=b", then the name "music".
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = parsed.values.find(name);
    if (it == parsed.values.end()) {
      // Reached only when the lookup failed, so a registered "h" or "help" keeps its ordinary
      // meaning.
      if (name == "h" || name == "help") return FlagStop{0, usage()};
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    it->second = std::string(*value);
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

}  // namespace lyravale::main
