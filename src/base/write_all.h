#pragma once

#include <string_view>

namespace base {

// Writes all of text to fd, going on after partial writes and EINTR; false when a write failed
// (the rest is then dropped). A text the kernel takes at once goes out in one write().
bool writeAll(int fd, std::string_view text);

}  // namespace base
