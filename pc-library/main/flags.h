// The command-line option parser and its usage listing. Every option takes a text
// value. parse() is a pure function: it never writes or exits, it returns either
// the parsed values or the text to write to standard error with the exit status,
// and the caller does the writing. A FlagSet is built and used on one thread.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lyravale::main {

// The result of a parse that let the program go on.
struct ParsedFlags {
  // Every registered option: the last value given, or its default.
  std::map<std::string, std::string, std::less<>> values;
  // The arguments left after the options stopped (not interpreted).
  std::vector<std::string> rest;

  // The value of the registered option `name`; the empty text for a name never
  // registered.
  const std::string& value(std::string_view name) const;
};

// The parse ended option handling: a help request (exitStatus 0, text is the usage
// listing) or an option error (exitStatus 2, text is one message line followed by
// the usage listing). `text` goes to standard error as it is.
struct FlagStop {
  int exitStatus = 2;
  std::string text;
};

using FlagResult = std::variant<ParsedFlags, FlagStop>;

class FlagSet {
 public:
  // `program` is the program path as invoked (argv[0]), named by the usage listing.
  explicit FlagSet(std::string program);

  // Registers an option taking a text value. `name` must be non-empty and must not
  // begin with "-" or hold "="; registering a name again replaces the earlier
  // option. The listing shows `defaultValue` only when `showDefault` and non-empty.
  void add(std::string name, std::string defaultValue, std::string usage, bool showDefault = true);

  // The usage listing: "Usage of PROGRAM:" then, per option in ascending name
  // order, "  -NAME string" and "    \tUSAGE" with " (default %q)" where shown.
  // Every line ends in "\n".
  std::string usage() const;

  // Parses the arguments after the program name. Options take one or two dashes
  // and a value after "=" or as the next argument (even one beginning with a dash);
  // the last value given wins. Parsing stops before the first argument that does
  // not begin with a dash or is a lone "-", and after "--", which is consumed.
  // "-h" and "-help" (one or two dashes, unless registered) ask for the listing.
  [[nodiscard]] FlagResult parse(std::span<const std::string> args) const;

 private:
  struct Option {
    std::string defaultValue;
    std::string usage;
    bool showDefault;
  };
  FlagStop fail(std::string message) const;

  std::string program_;
  std::map<std::string, Option, std::less<>> options_;
};

// Quotes a text for the usage listing: double quotes around it, a backslash before
// each backslash and double quote; control characters and bytes that are not valid
// UTF-8 are written as escapes (\n, \t, \xNN, \u0085, ...).
std::string quote(std::string_view text);

}  // namespace lyravale::main
