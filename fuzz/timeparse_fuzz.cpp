// Random text after the property prefix, resolved against one of a few zones picked by the first
// byte: the parser must not crash, read out of bounds or return an impossible time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clock/zone.h"
#include "utils/timeparse.h"

namespace {

const clk::ZonePtr& pickZone(std::uint8_t selector) {
  static const clk::ZonePtr zones[] = {
      clk::loadZoneFromTz(""),  // UTC without a zone file
      clk::loadZoneFromTz("Asia/Shanghai"),
      clk::loadZoneFromTz("America/New_York"),
      clk::loadZoneFromTz("Europe/London"),
      clk::loadZoneFromTz("Australia/Lord_Howe"),  // half-hour daylight saving
  };
  return zones[selector % (sizeof zones / sizeof zones[0])];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const clk::ZonePtr& zone = pickZone(data[0]);
  const std::string text =
      "ActiveEnterTimestamp=" + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto got = utils::ParseSystemdTimeIn(text, zone);
  if (got.ok()) {
    const clk::Time& t = got.value();
    if (t.nsec < 0 || t.nsec >= 1000000000 || !t.zone) std::abort();
    // Four-digit years and offsets of a day at most keep the instant within these bounds.
    if (!t.steadyNs && (t.sec < -62167219200 - 2 * 86400 || t.sec > 253402300799 + 2 * 86400)) {
      std::abort();
    }
    (void)clk::formatTime(t);
  } else if (got.error().text().empty()) {
    std::abort();
  }
  return 0;
}
