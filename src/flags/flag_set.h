#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

// What reading the arguments came to. On `error`, `message` is the one message line (without its
// line feed); the caller writes it, a line feed and the usage text, and exits with status 2. On
// `help` the caller writes the usage text alone and exits with status 0.
struct ParseOutcome {
  enum class Kind { ok, help, error };
  Kind kind = Kind::ok;
  std::string message;
};

// A set of named options read from a command line: one or two leading hyphens, the value after
// "=" or in the next argument, reading stops at an empty argument, "-", a non-hyphen argument or
// a consumed "--"; the last value given wins. "h" and "help" ask for the usage text.
// Not safe for concurrent use: define and parse on one thread, then share only the values.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option. The returned pointer stays valid for the set's life and holds the default
  // until parse() sets it. A name must be non-empty and defined once (violations abort).
  std::int64_t* defineInt64(std::string name, std::int64_t defaultValue, std::string usage);
  std::string* defineString(std::string name, std::string defaultValue, std::string usage);

  // Read the arguments that follow the zeroth argument. Values set before an error stay set.
  ParseOutcome parse(const std::vector<std::string>& args);

  // The whole usage text, every line ended by a line feed: the "Usage of NAME:" header, then per
  // option in bytewise name order "  -NAME TYPE", a line break, four spaces and a tab, the usage
  // and " (default V)" when the default is not the type's zero value.
  std::string usage(std::string_view programName) const;

 private:
  struct Flag {
    enum class Type { int64, string };
    Type type = Type::string;
    std::int64_t intValue = 0;
    std::string stringValue;
    std::string usage;
    std::string defaultText;  // empty when the default is the zero value
  };

  Flag& add(std::string name, Flag flag);

  // std::map keeps the names in bytewise order and its nodes (hence the value pointers) stable.
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace flags
