#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "prom/family.h"

namespace prom {

// One figure a standard collector reports: a family of one series, its name, help text, type
// and labels fixed. The family is stamped with the count of changes of its value, so that while
// the value stays the same, bit for bit, a gather keeps the family in place and a kept encoding
// of it is copied. The last value is kept in the object itself, so that the figures of a
// collector lie together.
// REQUIRES: adds take turns (the collector's lock).
class SingleSeries {
 public:
  // The texts are constants (string literals): they are referred to, not copied.
  SingleSeries(std::string_view name, std::string_view help, MetricType type, Labels labels = {});

  std::string_view name() const noexcept { return name_; }
  // Appends the family with this value.
  void add(FamilyList& out, double value) const;

 private:
  void addChanged(FamilyList& out, double value) const;

  std::string_view name_, help_;
  MetricType type_;
  // The value of the last add and its version, counted up at every change; 0 before the first.
  mutable std::uint64_t version_ = 0;
  mutable double value_ = 0;
  // What the stamps name: a block of its own, never read, held so that its address stays this
  // series' while any stamp names it.
  std::shared_ptr<const void> stampSource_;
  Labels labels_;  // last: read only when the value changed
};

}  // namespace prom
