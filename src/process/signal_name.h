#pragma once

#include <string>

namespace process {

// The name shown for a signal that ended a child, e.g. "killed"; numbers outside 1..31 read as
// "signal N".
std::string signalName(int sig);

}  // namespace process
