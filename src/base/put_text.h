#pragma once

#include <cstring>
#include <string_view>

namespace base {

// Copies text to at, which has room for it, and returns the end of the copy: for writers that
// make room for a whole line first and then fill it without a check a part.
inline char* putText(char* at, std::string_view text) noexcept {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace base
