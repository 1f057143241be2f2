#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "prom/family.h"

namespace prom {

// One figure a standard collector reports: a family of one series, its name, help text, type
// and labels fixed. The family is stamped with the count of changes of its value, so that while
// the value stays the same, bit for bit, a gather keeps the family in place and a kept encoding
// of it is copied. Safe to add from several threads at once.
class SingleSeries {
 public:
  // The texts are constants (string literals): they are referred to, not copied.
  SingleSeries(std::string_view name, std::string_view help, MetricType type, Labels labels = {});

  std::string_view name() const noexcept { return name_; }
  // Appends the family with this value.
  void add(FamilyList& out, double value) const;

 private:
  struct Last;

  std::string_view name_, help_;
  MetricType type_;
  Labels labels_;
  std::shared_ptr<Last> last_;
  std::shared_ptr<const void> stampSource_;  // last_, held as such: a collect converts nothing
};

}  // namespace prom
