#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace prom {

// Small readers for the proc file system; a failure is "no value", the callers drop what depends
// on it.

// A decimal integer with nothing else around it.
// What a limit of "unlimited" (or cgroup "max") counts as.
inline constexpr double kUnlimited = 18446744073709551615.0;

std::optional<std::int64_t> parseInt(std::string_view text);
std::optional<std::uint64_t> parseUint(std::string_view text);

// The number of entries of a directory, "." and ".." not counted.
std::optional<std::size_t> countDirEntries(const std::string& path);

}  // namespace prom
