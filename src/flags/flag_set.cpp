/*
 * Keeps a table of typed options, fills it from command-line arguments and prints it as usage
 * text. The define functions build an entry, store it through add() and hand out a pointer to the
 * value inside it; parse() later writes through the same entry, so callers see new values without
 * asking the set again. Options must be defined before parse() runs, or their names are reported
 * as unknown.
 */
#include "flags/flag_set.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/quote.h"
#include "flags/parse_int.h"

namespace flags {
namespace {

bool isHelpName(std::string_view name) { return name == "h" || name == "help"; }

ParseOutcome error(std::string message) {
  return ParseOutcome{ParseOutcome::Kind::error, std::move(message)};
}

}  // namespace

// Both define functions come through here, so the name check holds for the whole table. The
// returned reference points into the map node, which is what lets callers keep a pointer to the
// value.
FlagSet::Flag& FlagSet::add(std::string name, Flag flag) {
  if (name.empty() || flags_.contains(name)) {
    // A programming error in the option table, not a user error: stop before anything runs.
    std::fprintf(stderr, "flag defined twice or without a name: -%s\n", name.c_str());
    std::abort();
  }
  return flags_.emplace(std::move(name), std::move(flag)).first->second;
}

std::int64_t* FlagSet::defineInt64(std::string name, std::int64_t defaultValue, std::string usage) {
  Flag flag;
  flag.type = Flag::Type::int64;
  flag.intValue = defaultValue;
  flag.usage = std::move(usage);
  // Zero leaves defaultText empty, which is how usage() knows to omit the default.
  if (defaultValue != 0) flag.defaultText = std::to_string(defaultValue);
  return &add(std::move(name), std::move(flag)).intValue;
}

std::string* FlagSet::defineString(std::string name, std::string defaultValue, std::string usage) {
  Flag flag;
  flag.type = Flag::Type::string;
  // Copied before the next line moves the string away.
  flag.defaultText = defaultValue;
  flag.stringValue = std::move(defaultValue);
  flag.usage = std::move(usage);
  return &add(std::move(name), std::move(flag)).stringValue;
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a positional argument ends the options silently.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is itself consumed
      hyphens = 2;
    }
    std::string_view rest = std::string_view(arg).substr(hyphens);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') return error("bad flag syntax: " + arg);

    std::string_view name = rest;
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "--server=a=b=c" gives the value "a=b=c".
    if (auto eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      hasValue = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Asked only after the table, so a set that defines "h" or "help" itself gets an ordinary
      // option.
      if (isHelpName(name)) return ParseOutcome{ParseOutcome::Kind::help, ""};
      return error("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      // Without "=" the next argument is the value, whatever it looks like.
      if (i + 1 == args.size()) return error("flag needs an argument: -" + std::string(name));
      // Moving i also keeps the loop from reading the value as an option: "--server --port=1" sets
      // server to "--port=1" and leaves port alone.
      value = args[++i];
    }

    Flag& flag = it->second;
    switch (flag.type) {
      case Flag::Type::string:
        flag.stringValue = value;
        break;
      case Flag::Type::int64: {
        auto number = parseInt64(value);
        // Returns before the assignment, so a bad number leaves the earlier value in place.
        if (!number.ok()) {
          return error("invalid value " + base::quote(value) + " for flag -" + std::string(name) +
                       ": " + number.error().text());
        }
        flag.intValue = number.value();
        break;
      }
    }
  }
  return ParseOutcome{};
}

std::string FlagSet::usage(std::string_view programName) const {
  std::string text = "Usage of ";
  text += programName;
  text += ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -";
    text += name;
    text += flag.type == Flag::Type::int64 ? " int" : " string";
    text += "\n    \t";
    text += flag.usage;
    if (!flag.defaultText.empty()) {
      text += " (default ";
      text += flag.defaultText;
      text += ")";
    }
    text += "\n";
  }
  return text;
}

}  // namespace flags
