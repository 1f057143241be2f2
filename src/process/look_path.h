#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace process {

// Finds the executable the name stands for, reading PATH afresh on every call. A name without
// "/" is searched in the directories of PATH in order (an empty piece is the current directory;
// unset or empty PATH has none); a candidate counts when it exists, links followed, is not a
// directory and may be executed by the effective user and group. A result found only through a
// relative directory is refused. A name with "/" is checked as it is. Safe to call from several
// threads at once, as long as nothing changes the environment meanwhile.
base::Result<std::string> lookPath(std::string_view file);

}  // namespace process
