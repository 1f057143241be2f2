#pragma once

#include <string>

namespace base {

// The system's reason for an error number as our messages show it: the C library's English text
// with a lower-case first letter, e.g. "no such file or directory", "address already in use".
// Numbers without a text read as "errno N". Does not depend on the locale.
std::string errnoText(int err);

}  // namespace base
