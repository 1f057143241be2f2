#pragma once

#include <string>
#include <string_view>

namespace httpd {

// Appends text as a JSON string. Always valid JSON: ill-formed UTF-8 bytes become U+FFFD,
// control characters are escaped, and so are "<", ">", "&", U+2028 and U+2029, so that the
// document is also safe to embed in a page.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace httpd
