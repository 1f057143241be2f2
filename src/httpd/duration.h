#pragma once

#include <chrono>
#include <string>

namespace httpd {

// A duration as log lines write it: "5ms", "640ms", "1s", "1.5s", "2m30s", "1h0m0s", "1.5µs",
// "0s"; the largest unit below a second, or hours, minutes and seconds from a second on, with a
// fraction only when it is not zero.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace httpd
