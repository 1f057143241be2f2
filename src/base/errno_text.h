#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's reason for an error number as our messages show it: the C library's English text
// with a lower-case first letter, e.g. "no such file or directory", "address already in use".
// Numbers without a text read as "errno N". Does not depend on the locale.
std::string errnoText(int err);

// A failed call as our errors show it: "what: " and the reason for err, e.g. "bind: address
// already in use", "open /dev/null: too many open files".
Error errnoError(std::string_view what, int err);

}  // namespace base
