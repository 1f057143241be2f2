#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace base {

// The file's bytes, at most limit of them; nullopt when it cannot be opened or read. Reads until
// end of file, so it suits files whose size stat() does not tell (/proc).
std::optional<std::string> readFile(const std::string& path,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace base
