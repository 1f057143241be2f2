#include "clock/zone.h"

#include <algorithm>

#include "clock/posix_rule.h"

namespace clk {
namespace {

// The type in effect before the first transition: type 0 unless a transition uses it; then, when
// the first transition goes to daylight time, the nearest standard type listed before that one;
// else the first standard type; else type 0.
std::size_t firstTypeOf(const std::vector<ZoneType>& types,
                        const std::vector<std::uint8_t>& transitionTypes) {
  if (types.empty()) return 0;
  if (std::find(transitionTypes.begin(), transitionTypes.end(), 0) == transitionTypes.end()) {
    return 0;
  }
  const std::size_t first = transitionTypes.front();
  if (first < types.size() && types[first].isDst) {
    for (std::size_t i = first; i-- > 0;) {
      if (!types[i].isDst) return i;
    }
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (!types[i].isDst) return i;
  }
  return 0;
}

}  // namespace

ZonePtr makeUtc() {
  auto z = std::make_shared<Zone>("UTC", std::vector<ZoneType>{}, std::vector<std::int64_t>{},
                                  std::vector<std::uint8_t>{}, nullptr);
  z->isUtc_ = true;
  return z;
}

Zone::Zone(std::string name, std::vector<ZoneType> types, std::vector<std::int64_t> transitionTimes,
           std::vector<std::uint8_t> transitionTypes, std::shared_ptr<const Rule> footer)
    : name_(std::move(name)),
      types_(std::move(types)),
      transitionTimes_(std::move(transitionTimes)),
      transitionTypes_(std::move(transitionTypes)),
      footer_(std::move(footer)) {
  // Keep the two lists in step and every index in range, whoever built them.
  transitionTypes_.resize(transitionTimes_.size(), 0);
  for (std::uint8_t& t : transitionTypes_) {
    if (t >= types_.size()) t = 0;
  }
  firstType_ = firstTypeOf(types_, transitionTypes_);
}

ZonePtr Zone::utc() {
  static const ZonePtr zone = makeUtc();
  return zone;
}

ZonePtr Zone::fixed(std::string name, std::int32_t offset) {
  std::vector<ZoneType> types{ZoneType{name, offset, false}};
  return std::make_shared<Zone>(std::move(name), std::move(types), std::vector<std::int64_t>{},
                                std::vector<std::uint8_t>{}, nullptr);
}

ZoneInfo Zone::lookup(std::int64_t unixSec) const {
  if (isUtc_ || types_.empty()) return ZoneInfo{"UTC", 0, false};
  auto typeInfo = [this](std::size_t i) {
    const ZoneType& t = types_[i];
    return ZoneInfo{t.abbr, t.offset, t.isDst};
  };
  if (transitionTimes_.empty()) {
    // A file without transitions but with a rule keeps its local time in the rule.
    if (footer_) return ruleLookup(*footer_, unixSec);
    return typeInfo(firstType_);
  }
  if (unixSec < transitionTimes_.front()) return typeInfo(firstType_);
  if (footer_ && unixSec > transitionTimes_.back()) return ruleLookup(*footer_, unixSec);
  const auto it = std::upper_bound(transitionTimes_.begin(), transitionTimes_.end(), unixSec);
  const auto index = static_cast<std::size_t>(it - transitionTimes_.begin()) - 1;
  return typeInfo(transitionTypes_[index]);
}

}  // namespace clk
