#pragma once

// Builds small TZif files for tests, so that a case shows exactly the zone it needs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clock/zone.h"

namespace clk::tzif_for_tests {

struct TzifContent {
  char version = '2';  // 0 for version 1, '2' or '3'
  std::vector<ZoneType> types;
  std::vector<std::pair<std::int64_t, std::uint8_t>> transitions;  // time, type index
  std::string footer;                                              // without the line feeds
  std::uint32_t leapCount = 0;  // leap second records (all zero) to be skipped by a reader
  bool indicators = false;      // write standard/UT indicator arrays
};

inline void putBe32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

inline void putBe64(std::string& out, std::uint64_t v) {
  putBe32(out, static_cast<std::uint32_t>(v >> 32));
  putBe32(out, static_cast<std::uint32_t>(v));
}

// Overwrites the big-endian 32-bit value at pos, to make a file lie about its counts.
inline void patchBe32(std::string& file, std::size_t pos, std::uint32_t v) {
  std::string b;
  putBe32(b, v);
  file.replace(pos, 4, b);
}

// Offsets of the counts in a header.
enum HeaderField : std::size_t {
  isutcntAt = 20,
  isstdcntAt = 24,
  leapcntAt = 28,
  timecntAt = 32,
  typecntAt = 36,
  charcntAt = 40,
};

// The file. For versions 2 and 3 the 32-bit block is written without transitions (as a "slim"
// file is), so a reader that used it instead of the 64-bit block would be seen to.
inline std::string writeTzif(const TzifContent& c) {
  std::string chars;
  std::vector<std::uint8_t> abbrIndex;
  for (const ZoneType& t : c.types) {
    abbrIndex.push_back(static_cast<std::uint8_t>(chars.size()));
    chars += t.abbr;
    chars.push_back('\0');
  }
  auto block = [&](char version, bool wide, bool withTransitions) {
    const std::uint32_t timecnt =
        withTransitions ? static_cast<std::uint32_t>(c.transitions.size()) : 0;
    const auto typecnt = static_cast<std::uint32_t>(c.types.size());
    const std::uint32_t ind = c.indicators ? typecnt : 0;
    std::string out = "TZif";
    out.push_back(version);
    out.append(15, '\0');
    putBe32(out, ind);
    putBe32(out, ind);
    putBe32(out, c.leapCount);
    putBe32(out, timecnt);
    putBe32(out, typecnt);
    putBe32(out, static_cast<std::uint32_t>(chars.size()));
    for (std::uint32_t i = 0; i < timecnt; ++i) {
      const auto t = static_cast<std::uint64_t>(c.transitions[i].first);
      if (wide) {
        putBe64(out, t);
      } else {
        putBe32(out, static_cast<std::uint32_t>(t));
      }
    }
    for (std::uint32_t i = 0; i < timecnt; ++i) {
      out.push_back(static_cast<char>(c.transitions[i].second));
    }
    for (std::size_t i = 0; i < c.types.size(); ++i) {
      putBe32(out, static_cast<std::uint32_t>(c.types[i].offset));
      out.push_back(c.types[i].isDst ? 1 : 0);
      out.push_back(static_cast<char>(abbrIndex[i]));
    }
    out += chars;
    out.append(std::size_t{c.leapCount} * (wide ? 12 : 8), '\0');
    out.append(std::size_t{ind} * 2, '\0');
    return out;
  };
  if (c.version == 0) return block(0, false, true);
  return block(c.version, false, false) + block(c.version, true, true) + "\n" + c.footer + "\n";
}

}  // namespace clk::tzif_for_tests
