#pragma once

#include <string>

namespace httpd {

// The system's reason for an error number as the server's errors show it: the C library's
// English text with a lower-case first letter, e.g. "address already in use"; numbers without a
// text read as "errno N". Does not depend on the locale.
std::string errnoText(int err);

}  // namespace httpd
