#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "clock/time.h"

namespace clk {

// One local-time type of a zone.
struct ZoneType {
  std::string abbr;
  std::int32_t offset = 0;  // seconds east of UTC
  bool isDst = false;
};

// What a zone says about one instant. The abbreviation points into the zone, so it is valid only
// while the zone lives.
struct ZoneInfo {
  std::string_view abbr;  // empty for a zone without abbreviations
  std::int32_t offset = 0;
  bool isDst = false;
};

// The largest zone file read.
inline constexpr std::size_t maxTzifSize = 10 << 20;

// A time zone: local-time types, transitions and an optional footer rule for instants after the
// last transition. Immutable after construction; safe to share between threads.
class Zone {
 public:
  // UTC without a zone file: no types, so no abbreviations; shows as "UTC", offset 0.
  static ZonePtr utc();
  // A zone with one type of that name and offset.
  static ZonePtr fixed(std::string name, std::int32_t offset);
  // Parses a TZif file (versions 1 to 3; at most 10 MiB). Never reads past data.
  static base::Result<ZonePtr> fromTzif(std::string name, std::string_view data);

  const std::string& name() const { return name_; }
  // The types in the order of the zone file.
  const std::vector<ZoneType>& types() const { return types_; }
  // The type in effect at the instant (unix seconds).
  ZoneInfo lookup(std::int64_t unixSec) const;

  struct Rule;  // parsed footer (POSIX TZ rule)
  Zone(std::string name, std::vector<ZoneType> types, std::vector<std::int64_t> transitionTimes,
       std::vector<std::uint8_t> transitionTypes, std::shared_ptr<const Rule> footer);

 private:
  std::string name_;
  std::vector<ZoneType> types_;
  std::vector<std::int64_t> transitionTimes_;
  std::vector<std::uint8_t> transitionTypes_;
  std::shared_ptr<const Rule> footer_;
  std::size_t firstType_ = 0;  // the type in effect before the first transition
  bool isUtc_ = false;
  friend ZonePtr makeUtc();
};

// The process's local zone, set up once from TZ at first use and kept for the life of the
// process. Safe to call from several threads at once.
ZonePtr localZone();

// The zone TZ would select; tz null means TZ unset. The lookup rules of localZone(), without the
// caching, for tests. A zone read from a file is named as asked ("Asia/Shanghai", or the path for
// an absolute one); the one from /etc/localtime is named "Local"; nothing valid gives utc().
ZonePtr loadZoneFromTz(const char* tz);

}  // namespace clk
