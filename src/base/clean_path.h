#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same file by purely lexical processing: repeated slashes become
// one, "." elements go, each ".." removes the element before it (at the root it is dropped, in a
// relative path with nothing left to remove it stays), a trailing slash goes. The empty path
// becomes ".". The file system is not consulted, so links are not followed.
std::string cleanPath(std::string_view path);

}  // namespace base
