#pragma once

#include <string>

namespace process {

// The lower-case text shown for a system error number when starting or running a child, e.g.
// "no such file or directory"; numbers without a text read as "errno N".
std::string errnoText(int err);

// The name shown for a signal that ended a child, e.g. "killed"; numbers outside 1..31 read as
// "signal N".
std::string signalName(int sig);

}  // namespace process
