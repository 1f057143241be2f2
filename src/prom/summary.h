#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "prom/collector.h"

namespace prom {

// A summary family of one series without labels: count and sum of every observation, and the
// requested quantiles (each in [0, 1]) over the most recent `window` observations. Safe to observe
// and collect from several threads at once.
class Summary : public Collector {
 public:
  Summary(std::string name, std::string help, std::vector<double> quantiles,
          std::size_t window = 1024);

  void observe(double v);

  std::vector<std::string> describe() const override { return {name_}; }
  void collect(std::vector<MetricFamily>& out) const override;
  base::Result<void> check() const override;

 private:
  std::string name_;
  std::string help_;
  std::vector<double> quantiles_;
  std::size_t window_;
  std::optional<base::Error> invalid_;
  mutable std::mutex mu_;
  std::vector<double> recent_;  // ring of the last window_ observations; guarded by mu_
  std::size_t next_ = 0;        // guarded by mu_
  std::uint64_t count_ = 0;     // guarded by mu_
  double sum_ = 0;              // guarded by mu_
};

}  // namespace prom
