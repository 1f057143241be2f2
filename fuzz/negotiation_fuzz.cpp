// Fuzzes the Accept and Accept-Encoding negotiation: any header yields one of the known answers,
// and the answer does not depend on how the Accept-Encoding entries are spread over lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "prom/exposition/negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = prom::negotiateFormat(text);
  const std::string_view e = f.escaping;
  if (e != "underscores" && e != "allow-utf-8" && e != "dots" && e != "values") std::abort();
  std::string_view ct = f.contentType;
  std::string_view want = f.format == prom::Format::text
                              ? "text/plain; version=0.0.4; charset=utf-8; escaping="
                              : "application/vnd.google.protobuf; proto=";
  if (ct.substr(0, want.size()) != want) std::abort();
  if (ct.substr(ct.size() - e.size()) != e) std::abort();

  // Lines are joined with commas, so splitting at commas into lines changes nothing.
  std::vector<std::string_view> lines;
  for (std::string_view rest = text;;) {
    auto comma = rest.find(',');
    lines.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (prom::negotiateEncoding({text}) != prom::negotiateEncoding(lines)) std::abort();
  return 0;
}
