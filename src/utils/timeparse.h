#pragma once

#include <string_view>

#include "base/result.h"
#include "clock/time.h"
#include "clock/zone.h"

namespace utils {

// Parses the output of `systemctl show NAME -p ActiveEnterTimestamp`:
// "ActiveEnterTimestamp=" and a time as "2006-01-02 15:04:05 MST" or "Mon 2006-01-02 15:04:05
// MST". An empty value or "n/a" (systemd has none) gives a reading of the clock. Zone
// abbreviations are resolved against the local zone; one it does not know leaves the time read
// as UTC. Safe to call from several threads at once.
base::Result<clk::Time> ParseSystemdTime(std::string_view text);

// The same, resolving abbreviations against the given zone (not null) instead of the local one.
base::Result<clk::Time> ParseSystemdTimeIn(std::string_view text, const clk::ZonePtr& local);

}  // namespace utils
