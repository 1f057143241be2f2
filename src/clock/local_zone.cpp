#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "clock/zone.h"

namespace clk {
namespace {

// One byte more than a zone file may have, so a larger file is seen as too large.
constexpr std::size_t readLimit = (10 << 20) + 1;

// The file's bytes, at most readLimit of them; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[64 * 1024];
  bool failed = false;
  while (data.size() < readLimit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, readLimit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return data;
}

ZonePtr loadFile(const std::string& name, const std::string& path) {
  auto data = readFile(path);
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
