#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "prom/family.h"

namespace prom {

// The checks a gathering makes on each collected sample, and the order of series. Pure functions.

// "collected metric "NAME" {a="x",b="y"}": how an error names a sample.
std::string describeSample(const std::string& family, const Metric& m);

// An invalid metric or label name, a label name given twice, or a label value that is not valid
// UTF-8; nullopt when the sample is sound.
// familyNameValid: validMetricName(family), worked out once per family by the caller.
std::optional<base::Error> checkSample(const std::string& family, bool familyNameValid,
                                       const Metric& m);

// The sample's help text or type differs from those of the family already collected.
base::Error helpMismatch(const std::string& family, const Metric& m, const std::string& help,
                         const std::string& want);
base::Error typeMismatch(const std::string& family, const Metric& m, MetricType type,
                         MetricType want);
base::Error duplicateSample(const std::string& family, const Metric& m);

// Series order within a family: fewer labels first, then the label values compared label by
// label in byte order; label names break the remaining ties so the order is total.
bool seriesLess(const Metric& a, const Metric& b) noexcept;
// Same label names and values.
bool sameLabels(const Metric& a, const Metric& b) noexcept;

}  // namespace prom
