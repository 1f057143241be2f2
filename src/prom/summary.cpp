/*
 * Keeps running totals of all observations and a bounded ring of recent ones, from which quantiles
 * are worked out at collect time. The constructor records the first bad setting instead of
 * throwing; check then reports it and collect yields nothing. One mutex guards the ring and the
 * totals, while the settings stay fixed after construction.
 */
#include "prom/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/quote.h"
#include "prom/names.h"

namespace prom {

Summary::Summary(std::string name, std::string help, std::vector<double> quantiles,
                 std::size_t window)
    : name_(std::move(name)),
      help_(std::move(help)),
      quantiles_(std::move(quantiles)),
      window_(window) {
  if (!validMetricName(name_)) {
    invalid_ = base::Error("metric name " + base::quote(name_) + " is not valid");
  } else if (window_ == 0) {
    invalid_ = base::Error("summary " + base::quote(name_) + " needs a window of at least one");
  } else {
    for (double q : quantiles_) {
      // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
      if (!(q >= 0 && q <= 1)) {
        invalid_ = base::Error("summary " + base::quote(name_) + " has a quantile outside [0, 1]");
        break;
      }
    }
  }
  std::sort(quantiles_.begin(), quantiles_.end());
  // A very large window does not claim its memory up front; the ring grows past 1024 as values
  // arrive.
  recent_.reserve(std::min<std::size_t>(window_, 1024));
}

void Summary::observe(double v) {
  std::lock_guard lock(mu_);
  ++count_;
  sum_ += v;
  if (recent_.size() < window_) {
    recent_.push_back(v);
  } else {
    // Once the ring is full, next_ is the slot of the oldest value.
    recent_[next_] = v;
    next_ = (next_ + 1) % window_;
  }
}

void Summary::collect(std::vector<MetricFamily>& out) const {
  if (invalid_) return;
  std::vector<double> sorted;
  Metric m;
  {
    // Copies under the lock and sorts after releasing it, so observers wait only for the copy.
    std::lock_guard lock(mu_);
    sorted = recent_;
    m.sampleCount = count_;
    m.sampleSum = sum_;
  }
  std::sort(sorted.begin(), sorted.end());
  for (double q : quantiles_) {
    // Nearest rank: the smallest observation with at least q of the window at or below it.
    double v = std::numeric_limits<double>::quiet_NaN();
    if (!sorted.empty()) {
      // With 2, 3, 4, 5 and q = 0.5 the rank is 2, giving 3. For q = 0 the rank is 0 and the
      // smallest value is taken.
      auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
      v = sorted[rank == 0 ? 0 : rank - 1];
    }
    m.quantiles.push_back({q, v});
  }
  MetricFamily& f = out.emplace_back();
  f.name = name_;
  f.help = help_;
  f.type = MetricType::summary;
  f.metrics.push_back(std::move(m));
}

base::Result<void> Summary::check() const {
  if (invalid_) return *invalid_;
  return {};
}

}  // namespace prom
