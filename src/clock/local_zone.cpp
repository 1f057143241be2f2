#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/read_file.h"
#include "clock/zone.h"

namespace clk {
namespace {

// One byte more than a zone file may have, so a larger file is seen as too large.
constexpr std::size_t readLimit = maxTzifSize + 1;

ZonePtr loadFile(const std::string& name, const std::string& path) {
  auto data = base::readFile(path, readLimit);
  if (!data) return nullptr;
  auto zone = Zone::fromTzif(name, *data);
  if (!zone.ok()) return nullptr;
  return zone.value();
}

}  // namespace

ZonePtr loadZoneFromTz(const char* tz) {
  if (tz == nullptr) {
    if (ZonePtr z = loadFile("Local", "/etc/localtime")) return z;
    return Zone::utc();
  }
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return Zone::utc();
  const std::string n(name);
  if (n.front() == '/') {
    if (ZonePtr z = loadFile(n, n)) return z;
    return Zone::utc();
  }
  static constexpr std::array<const char*, 4> dirs{
      "/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/", "/etc/zoneinfo/"};
  for (const char* dir : dirs) {
    if (ZonePtr z = loadFile(n, dir + n)) return z;
  }
  return Zone::utc();
}

ZonePtr localZone() {
  // Set up once; later changes to TZ do not move the process's clock.
  static const ZonePtr zone = loadZoneFromTz(std::getenv("TZ"));
  return zone;
}

}  // namespace clk
