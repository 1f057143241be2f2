// Reading TZif files (RFC 8536), versions 1 to 3. Every count is checked against the bytes left
// before anything is read, so a truncated or lying file is refused without reading past the data.
#include <cstring>

#include "clock/posix_rule.h"
#include "clock/zone.h"

namespace clk {
namespace {

// 4 bytes of magic, 1 of version, 15 that are not read, and six 4-byte counts: 4 + 1 + 15 + 24.
constexpr std::size_t headerSize = 44;

// A cursor over bytes it does not own: pointers from take() and the view from rest() stay valid
// only while the caller's data does. pos_ never passes the end, so left() cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::size_t left() const { return data_.size() - pos_; }
  // The next n bytes, or nullptr (and nothing consumed) when fewer are left.
  const unsigned char* take(std::uint64_t n) {
    // Comparing with what is left, rather than adding n to pos_, keeps a huge n from wrapping.
    if (n > left()) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + pos_;
    pos_ += static_cast<std::size_t>(n);
    return p;
  }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Works byte by byte, so neither alignment nor host byte order matters. The casts come before the
// shifts because a byte promoted to int could be shifted into the sign bit.
std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

std::uint64_t be64(const unsigned char* p) {
  return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4);
}

struct Header {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Bytes of the data block that follows, for 4- or 8-byte times.
  std::uint64_t dataSize(std::uint64_t timeSize) const {
    // Counts are below 2^32 and their factors sum to at most 30, so 64 bits cannot overflow. With
    // 8-byte times, 2 transitions, 2 types and 8 characters need 16 + 2 + 12 + 8 = 38 bytes.
    return std::uint64_t{timecnt} * timeSize + timecnt + std::uint64_t{typecnt} * 6 + charcnt +
           std::uint64_t{leapcnt} * (timeSize + 4) + isstdcnt + isutcnt;
  }
};

base::Result<Header> readHeader(Reader& r) {
  const unsigned char* p = r.take(headerSize);
  if (p == nullptr) return base::Error("zone file truncated in its header");
  if (std::memcmp(p, "TZif", 4) != 0) return base::Error("not a zone file: bad magic");
  Header h;
  h.version = static_cast<char>(p[4]);
  if (h.version != 0 && h.version != '2' && h.version != '3') {
    return base::Error("zone file of an unknown version");
  }
  h.isutcnt = be32(p + 20);
  h.isstdcnt = be32(p + 24);
  h.leapcnt = be32(p + 28);
  h.timecnt = be32(p + 32);
  h.typecnt = be32(p + 36);
  h.charcnt = be32(p + 40);
  if (h.typecnt == 0 || h.charcnt == 0) return base::Error("zone file without types");
  // The indicator arrays are either absent or hold one entry per type.
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    return base::Error("zone file with inconsistent counts");
  }
  return h;
}

// times and indices run in parallel: from times[i] on, types[indices[i]] applies.
struct Data {
  std::vector<ZoneType> types;
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> indices;
};

base::Result<Data> readData(Reader& r, const Header& h, std::size_t timeSize) {
  // This one check covers the take() calls below, so none returns nullptr, and it bounds the
  // reserve() sizes by the data.
  if (h.dataSize(timeSize) > r.left()) return base::Error("zone file truncated in its data");
  const unsigned char* times = r.take(std::uint64_t{h.timecnt} * timeSize);
  const unsigned char* indices = r.take(h.timecnt);
  const unsigned char* types = r.take(std::uint64_t{h.typecnt} * 6);
  const unsigned char* chars = r.take(h.charcnt);
  // Leap seconds and the standard/UT indicators do not change local time.
  r.take(std::uint64_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt);

  Data d;
  d.times.reserve(h.timecnt);
  d.indices.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const unsigned char* p = times + std::size_t{i} * timeSize;
    // 32-bit times are signed: the cast turns 0xFFFFFFFF into -1 before widening.
    const std::int64_t t =
        timeSize == 8 ? static_cast<std::int64_t>(be64(p)) : static_cast<std::int32_t>(be32(p));
    // Strictly ascending: equal times are refused as well.
    if (!d.times.empty() && t <= d.times.back()) {
      return base::Error("zone file with transitions out of order");
    }
    if (indices[i] >= h.typecnt) return base::Error("zone file with a type index out of range");
    d.times.push_back(t);
    d.indices.push_back(indices[i]);
  }
  d.types.reserve(h.typecnt);
  for (std::uint32_t i = 0; i < h.typecnt; ++i) {
    // A record is a 4-byte offset, a daylight flag and an abbreviation index.
    const unsigned char* p = types + std::size_t{i} * 6;
    const auto offset = static_cast<std::int32_t>(be32(p));
    // INT32_MIN has no positive counterpart in 32 bits, so it could not be negated.
    if (offset == INT32_MIN) return base::Error("zone file with an offset out of range");
    const std::uint8_t abbrIndex = p[5];
    if (abbrIndex >= h.charcnt) {
      return base::Error("zone file with an abbreviation index out of range");
    }
    const char* abbr = reinterpret_cast<const char*>(chars) + abbrIndex;
    // The search stops at the end of the characters; without a NUL the abbreviation runs to there.
    // In "EST\0EDT\0", index 4 gives "EDT".
    const std::size_t maxLen = h.charcnt - abbrIndex;
    const void* nul = std::memchr(abbr, '\0', maxLen);
    const std::size_t len = nul ? static_cast<const char*>(nul) - abbr : maxLen;
    d.types.push_back(ZoneType{std::string(abbr, len), offset, p[4] != 0});
  }
  return d;
}

}  // namespace

base::Result<ZonePtr> Zone::fromTzif(std::string name, std::string_view data) {
  if (data.size() > maxTzifSize) return base::Error("zone file too large");
  Reader r(data);
  auto header = readHeader(r);
  if (!header.ok()) return header.error();
  std::size_t timeSize = 4;
  if (header->version != 0) {
    // Skip the 32-bit block: the 64-bit one after it says the same with a wider range.
    if (header->dataSize(4) > r.left()) return base::Error("zone file truncated in its data");
    r.take(header->dataSize(4));
    // From here on header describes the second block, whose counts may differ from the first.
    header = readHeader(r);
    if (!header.ok()) return header.error();
    if (header->version == 0) return base::Error("zone file with mismatched versions");
    timeSize = 8;
  }
  auto parsed = readData(r, *header, timeSize);
  if (!parsed.ok()) return parsed.error();

  std::shared_ptr<const Rule> footer;
  if (timeSize == 8) {
    const std::string_view rest = r.rest();
    // The search starts after the opening line feed. In "\nEST5\n" close is 5 and the text is the
    // 4 characters between; "\n\n" gives an empty text. With nothing left, find yields npos and
    // the file is refused.
    const std::size_t close = rest.find('\n', 1);
    if (rest.empty() || rest[0] != '\n' || close == std::string_view::npos) {
      return base::Error("zone file truncated in its footer");
    }
    const std::string_view text = rest.substr(1, close - 1);
    // An empty or unreadable rule leaves the zone at its last transition, as if absent.
    if (!text.empty()) {
      if (auto rule = parsePosixRule(text)) footer = std::make_shared<const Rule>(*rule);
    }
  }
  Data& d = parsed.value();
  // footer is null for version 1 and when the rule is empty or unreadable.
  return ZonePtr(std::make_shared<Zone>(std::move(name), std::move(d.types), std::move(d.times),
                                        std::move(d.indices), std::move(footer)));
}

}  // namespace clk
