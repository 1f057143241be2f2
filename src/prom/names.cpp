/*
 * Tests names byte by byte against fixed ASCII ranges, so the locale plays no part and UTF-8
 * letters fail.
 */
#include "prom/names.h"

namespace prom {
namespace {

bool letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool validMetricName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit fails only in first place: "9a" is refused, "a9" passes.
    if (!(letter(c) || c == '_' || c == ':' || (i > 0 && digit(c)))) return false;
  }
  return true;
}

bool validLabelName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(letter(c) || c == '_' || (i > 0 && digit(c)))) return false;
  }
  return true;
}

// Looks at the prefix alone: "__a-b" is reserved though validLabelName refuses it.
bool reservedLabelName(std::string_view name) noexcept { return name.starts_with("__"); }

}  // namespace prom
