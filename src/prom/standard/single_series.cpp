#include "prom/standard/single_series.h"

#include <utility>

#include "prom/same_bits.h"

namespace prom {

SingleSeries::SingleSeries(std::string_view name, std::string_view help, MetricType type,
                           Labels labels)
    : name_(name),
      help_(help),
      type_(type),
      stampSource_(std::make_shared<char>()),
      labels_(std::move(labels)) {}

// An unchanged figure whose family stands kept, as most do from scrape to scrape, takes only
// this path: kept apart from the rest, so that it saves and restores no registers.
void SingleSeries::add(FamilyList& out, double value) const {
  if (version_ != 0 && sameBits(value_, value) && out.keepStamped(stampSource_, version_)) return;
  addChanged(out, value);
}

[[gnu::noinline]] void SingleSeries::addChanged(FamilyList& out, double value) const {
  if (version_ == 0 || !sameBits(value_, value)) {
    value_ = value;
    ++version_;
  }
  const auto [f, kept] = out.addStamped(name_, help_, type_, stampSource_, version_);
  if (kept) return;
  f.metrics.resize(1);
  f.metrics[0].set(labels_, value);
}

}  // namespace prom
