// Zone file loader: any bytes must either parse or be refused, without reading past them; a parsed
// zone must answer lookups anywhere in the range, footer rule included.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "clock/time.h"
#include "clock/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto zone = clk::Zone::fromTzif("Fuzz", bytes);
  if (!zone.ok()) return 0;
  const clk::ZonePtr& z = zone.value();

  // Fixed instants at the ends and in the middle, and one taken from the input itself, so the
  // fuzzer can steer lookups onto the transitions it wrote.
  std::int64_t fromInput = 0;
  std::memcpy(&fromInput, data + size - (size >= 8 ? 8 : size), size >= 8 ? 8 : size);
  const std::int64_t instants[] = {
      INT64_MIN,    -(std::int64_t{1} << 40), -2147483648LL, -1,       0, 1700000000,
      4102444800LL, std::int64_t{1} << 40,    INT64_MAX,     fromInput};
  for (std::int64_t at : instants) {
    const clk::ZoneInfo info = z->lookup(at);
    if (info.abbr.size() > size) __builtin_trap();  // an abbreviation comes from the input
    (void)clk::formatTime(clk::Time{at, 0, z, {}});
  }
  return 0;
}
