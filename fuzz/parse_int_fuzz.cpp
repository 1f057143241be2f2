// Fuzzes the option integer reader against a second opinion where one exists.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flags/parse_int.h"

namespace {

// Plain decimal without a superfluous leading zero: the forms std::from_chars reads alike.
bool plainDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = flags::parseInt64(text);
  if (got.ok()) {
    // Every accepted value reads back the same from its decimal form.
    auto again = flags::parseInt64(std::to_string(got.value()));
    if (!again.ok() || again.value() != got.value()) std::abort();
  } else if (got.error().text() != "parse error" && got.error().text() != "value out of range") {
    std::abort();
  }
  if (plainDecimal(text)) {
    std::int64_t want = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    if (ec == std::errc::result_out_of_range) {
      if (got.ok() || got.error().text() != "value out of range") std::abort();
    } else if (ec != std::errc() || end != text.data() + text.size() || !got.ok() ||
               got.value() != want) {
      std::abort();
    }
  }
  return 0;
}
