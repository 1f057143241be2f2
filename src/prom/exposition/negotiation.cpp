/*
 * Picks the format and the compression of a scrape answer from the request's headers. For Accept,
 * one line is cut into media ranges, the ranges are sorted by preference, and the first that names
 * a known format decides; text is the fallback. For Accept-Encoding, the entries of the given
 * lines are pooled and the offered codings compete on weight. The two paths share no state and
 * treat bad weights differently: in Accept such a weight counts as 0, in Accept-Encoding it drops
 * the entry.
 */
#include "prom/exposition/negotiation.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/space.h"
#include "base/split.h"

namespace prom {
namespace {

struct Param {
  std::string_view name;
  std::string_view value;
};

// The type, subtype and parameters are views into the Accept line, so a range is valid only as
// long as that text. An entry without q keeps the weight 1.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  std::vector<Param> params;
  double q = 1;

  // A parameter given twice counts with its last value.
  std::optional<std::string_view> param(std::string_view name) const {
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->name == name) return it->value;
    }
    return std::nullopt;
  }
};

// A weight that does not read as a number counts as 0, so it ranks last.
double parseQ(std::string_view text) {
  // One leading sign is allowed; from_chars takes "-" only, so a "+" is taken off here ("+-1"
  // stays no number).
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-1" would go on as "-1" and read as a number.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
  }
  double q = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The end check refuses trailing text: "0.5x" stops at the x and counts as 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return q == q ? q : 0;  // NaN would break the ranking order
}

// An entry found to have no subtype is still read to its end, then dropped whole, so its
// parameters, escaping included, have no effect.
std::vector<MediaRange> parseAccept(std::string_view line) {
  std::vector<MediaRange> ranges;
  for (const std::string_view entry : base::Split(line, ',')) {
    MediaRange range;
    bool first = true;
    bool skip = false;
    for (std::string_view part : base::Split(entry, ';')) {
      part = base::trimSpace(part);
      if (first) {
        first = false;
        auto slash = part.find('/');
        if (slash == std::string_view::npos) {
          if (part != "*") {
            skip = true;
            continue;
          }
          range.type = range.subtype = "*";
          continue;
        }
        range.type = base::trimSpace(part.substr(0, slash));
        range.subtype = base::trimSpace(part.substr(slash + 1));
        skip = range.subtype.empty();  // "text/" has no subtype either
        continue;
      }
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      Param p{base::trimSpace(part.substr(0, eq)), base::trimSpace(part.substr(eq + 1))};
      // A repeated q overwrites the earlier weight, in line with param(), which takes the last
      // value too.
      if (p.name == "q") range.q = parseQ(p.value);
      range.params.push_back(p);
    }
    if (!skip) ranges.push_back(std::move(range));
  }
  return ranges;
}

// Ranking key: higher weight first, then a concrete type, then a concrete subtype.
bool ranksBefore(const MediaRange& a, const MediaRange& b) {
  if (a.q != b.q) return a.q > b.q;
  bool aType = a.type == "*", bType = b.type == "*";
  if (aType != bType) return !aType;
  bool aSub = a.subtype == "*", bSub = b.subtype == "*";
  if (aSub != bSub) return !aSub;
  // Equal in rank: the stable sort then leaves the two in header order.
  return false;
}

// Comparisons are exact, case included, and wildcards are not expanded. For protocol buffers both
// proto and encoding must be present, as an empty optional never equals a text.
std::optional<Format> match(const MediaRange& r) {
  if (r.type == "text" && r.subtype == "plain") {
    auto version = r.param("version");
    if (!version || *version == "0.0.4") return Format::text;
    return std::nullopt;
  }
  if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
      r.param("proto") == "io.prometheus.client.MetricFamily") {
    auto encoding = r.param("encoding");
    if (encoding == "delimited") return Format::delimited;
    if (encoding == "text") return Format::protoText;
    if (encoding == "compact-text") return Format::protoCompactText;
  }
  return std::nullopt;
}

// A weight is "0" or "1", optionally followed by "." and digits; anything else is malformed.
std::optional<double> parseWeight(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  double q = text[0] - '0';
  text.remove_prefix(1);
  if (text.empty()) return q;
  if (text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  double scale = 0.1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each digit weighs a tenth of the one before: "0.51" gives 0 + 5 * 0.1 + 1 * 0.01.
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q;
}

struct CodingEntry {
  std::string_view token;
  double q;
};

// Gives nullopt for an entry to be ignored. All that follows the first semicolon is read as one q
// parameter, so "gzip;q=1;x=2" has the weight text "1;x=2", which parseWeight refuses.
std::optional<CodingEntry> parseCodingEntry(std::string_view entry) {
  auto semi = entry.find(';');
  CodingEntry e{base::trimSpace(entry.substr(0, semi)), 1};
  if (e.token.empty()) return std::nullopt;
  if (semi == std::string_view::npos) return e;
  std::string_view param = entry.substr(semi + 1);
  auto eq = param.find('=');
  if (eq == std::string_view::npos || base::trimSpace(param.substr(0, eq)) != "q") {
    return std::nullopt;
  }
  auto q = parseWeight(base::trimSpace(param.substr(eq + 1)));
  if (!q) return std::nullopt;
  e.q = *q;
  return e;
}

// The position here is the escaping's index into the table of contentType; 0, "underscores", is
// the default.
constexpr std::string_view kEscapings[] = {"underscores", "allow-utf-8", "dots", "values"};

// Every Content-Type a successful answer can have, by format and escaping: made once, as each
// scrape names one.
std::string_view contentType(Format format, std::size_t escaping) {
  static const std::vector<std::string> kTypes = [] {
    std::vector<std::string> types;
    // This order must follow the values of the enum Format, since the lookup below computes the
    // index from them.
    for (Format f :
         {Format::text, Format::delimited, Format::protoText, Format::protoCompactText}) {
      for (std::string_view e : kEscapings) {
        std::string t = f == Format::text ? "text/plain; version=0.0.4; charset=utf-8"
                                          : "application/vnd.google.protobuf; "
                                            "proto=io.prometheus.client.MetricFamily; encoding=";
        if (f == Format::delimited) t += "delimited";
        if (f == Format::protoText) t += "text";
        if (f == Format::protoCompactText) t += "compact-text";
        t += "; escaping=";
        t += e;
        types.push_back(std::move(t));
      }
    }
    return types;
  }();
  // Format::delimited (1) with "dots" (2) is entry 1 * 4 + 2 = 6. The table does not change once
  // built, so the returned view stays valid.
  return kTypes[static_cast<std::size_t>(format) * std::size(kEscapings) + escaping];
}

}  // namespace

NegotiatedFormat negotiateFormat(std::optional<std::string_view> firstAcceptLine) {
  NegotiatedFormat out;
  std::size_t escaping = 0;
  if (firstAcceptLine) {
    auto ranges = parseAccept(*firstAcceptLine);
    std::stable_sort(ranges.begin(), ranges.end(), ranksBefore);
    for (const auto& r : ranges) {
      // Read before the match is tried, so a range that matches no format still sets the escaping,
      // and a later examined range can replace it. An unknown name leaves the earlier choice in
      // place.
      if (auto e = r.param("escaping")) {
        const auto* known = std::find(std::begin(kEscapings), std::end(kEscapings), *e);
        if (known != std::end(kEscapings)) escaping = static_cast<std::size_t>(known - kEscapings);
      }
      if (auto f = match(r)) {
        out.format = *f;
        break;
      }
    }
  }
  out.escaping = kEscapings[escaping];
  out.contentType = contentType(out.format, escaping);
  return out;
}

ContentCoding negotiateEncoding(const std::vector<std::string_view>& acceptEncodingLines) {
  std::vector<CodingEntry> entries;
  for (auto line : acceptEncodingLines) {
    for (const std::string_view entry : base::Split(line, ',')) {
      if (auto e = parseCodingEntry(entry)) entries.push_back(*e);
    }
  }
  // Offers in order; only a strictly higher weight displaces an earlier offer.
  ContentCoding best = ContentCoding::identity;
  // Below the weight 0, so that even an entry with q=0 is taken up here and settled at the end.
  double bestQ = -1;
  const std::pair<std::string_view, ContentCoding> offers[] = {
      {"identity", ContentCoding::identity}, {"gzip", ContentCoding::gzip}};
  for (const auto& [name, coding] : offers) {
    for (const auto& e : entries) {
      if (e.q > bestQ && (e.token == name || e.token == "*")) {
        best = coding;
        bestQ = e.q;
      }
    }
  }
  // With "gzip;q=0" alone, gzip wins the loop at weight 0 and is turned back into identity here.
  // With no usable entry bestQ is still -1 and best is still identity.
  return bestQ == 0 ? ContentCoding::identity : best;
}

}  // namespace prom
