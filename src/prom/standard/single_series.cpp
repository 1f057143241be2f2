#include "prom/standard/single_series.h"

#include <utility>

#include "base/mutex.h"
#include "prom/same_bits.h"

namespace prom {

// The value of the last add and its version, counted up at every change; taken together, so
// that one version never stands for two values.
struct SingleSeries::Last {
  base::Mutex mu;
  double value GUARDED_BY(mu) = 0;
  std::uint64_t version GUARDED_BY(mu) = 0;  // 0 before the first add
};

SingleSeries::SingleSeries(std::string_view name, std::string_view help, MetricType type,
                           Labels labels)
    : name_(name),
      help_(help),
      type_(type),
      labels_(std::move(labels)),
      last_(std::make_shared<Last>()),
      stampSource_(last_) {}

void SingleSeries::add(FamilyList& out, double value) const {
  std::uint64_t version;
  {
    const base::MutexLock lock(last_->mu);
    if (last_->version == 0 || !sameBits(last_->value, value)) {
      last_->value = value;
      ++last_->version;
    }
    version = last_->version;
  }
  const auto [f, kept] = out.addStamped(name_, help_, type_, stampSource_, version);
  if (kept) return;
  f.metrics.resize(1);
  f.metrics[0].set(labels_, value);
}

}  // namespace prom
