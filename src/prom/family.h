#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace prom {

// The gathered data model: what one scrape sees. Plain values, refilled at every gather.
enum class MetricType { counter, gauge, summary, untyped, histogram };

// The type's name as the text format and error texts write it ("counter", "gauge", ...).
constexpr std::string_view typeName(MetricType t) noexcept {
  switch (t) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::summary:
      return "summary";
    case MetricType::untyped:
      break;
    case MetricType::histogram:
      return "histogram";
  }
  return "untyped";
}

// One label of a series: views of characters that the label set holding it owns.
struct LabelPair {
  std::string_view name;
  std::string_view value;
};

// The label pairs of one series, in the family's label-name order. Immutable and shared: a
// collector makes them once per series, and every gather refers to them instead of copying
// strings, as a scrape of a thousand series would otherwise allocate thousands of times. The
// pairs and their characters lie in one block (a vec's lie in its series arena).
class Labels {
 public:
  Labels() = default;
  // Copies the pairs and the characters they view into a block of its own.
  Labels(const std::vector<LabelPair>& pairs)  // implicit: a list of pairs is a label set
      : Labels(std::span<const LabelPair>(pairs)) {}
  Labels(std::initializer_list<LabelPair> pairs)
      : Labels(std::span<const LabelPair>(pairs.begin(), pairs.size())) {}
  explicit Labels(std::span<const LabelPair> pairs);
  // Pairs laid out by layOut in a block that owner keeps alive.
  Labels(std::shared_ptr<const void> owner, const LabelPair* pairs, std::size_t size) noexcept
      : pairs_(std::move(owner), pairs), size_(size) {}
  Labels(const Labels&) = default;
  Labels(Labels&&) noexcept = default;
  Labels& operator=(Labels&&) noexcept = default;
  // A series refilled with the label set it already holds, as at every gather, touches no
  // reference count: that is an atomic operation per series.
  Labels& operator=(const Labels& other) noexcept {
    if (pairs_ != other.pairs_) {
      pairs_ = other.pairs_;
      size_ = other.size_;
    }
    return *this;
  }

  // The bytes a block of these names and values takes, and their layout in it: the pairs, then
  // the characters they view. block is blockSize bytes, aligned for LabelPair.
  static std::size_t blockSize(std::span<const std::string_view> names,
                               std::span<const std::string_view> values) noexcept;
  static const LabelPair* layOut(void* block, std::span<const std::string_view> names,
                                 std::span<const std::string_view> values) noexcept;

  // The very same label set, not merely equal pairs.
  bool sameAs(const Labels& other) const noexcept { return pairs_ == other.pairs_; }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const LabelPair* begin() const noexcept { return pairs_.get(); }
  const LabelPair* end() const noexcept { return pairs_.get() + size_; }
  const LabelPair& operator[](std::size_t i) const noexcept { return pairs_.get()[i]; }

 private:
  std::shared_ptr<const LabelPair> pairs_;  // the first pair, the rest after it
  std::size_t size_ = 0;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Metric {
  Labels labels;
  double value = 0;  // counter, gauge, untyped
  // Summary only.
  std::uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Quantile> quantiles;

  // Makes this a series of one value, whatever it held before.
  void set(const Labels& l, double v) {
    labels = l;
    value = v;
    sampleCount = 0;
    sampleSum = 0;
    quantiles.clear();
  }
};

// Who made a family, and at which of its versions. A collector whose families change only when
// written to stamps them, so that a gather refilling the same place, or an encoding kept from an
// earlier scrape, can tell the family is as it was without comparing it. Version 0: no stamp.
struct Stamp {
  // Held, so that no other source takes its address while a stamp names it.
  std::shared_ptr<const void> source;
  std::uint64_t version = 0;

  // The same source at the same version: no write to the source was counted between the two
  // reads, so the family is as the first read found it. (A write meanwhile that was not counted
  // yet may show in either read; its count makes the next read a new version.)
  bool sameAs(const Stamp& other) const noexcept { return sameAs(other.source, other.version); }
  bool sameAs(const std::shared_ptr<const void>& s, std::uint64_t v) const noexcept {
    return version != 0 && version == v && source == s;
  }
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::untyped;
  std::vector<Metric> metrics;
  Stamp stamp = {};
};

// The families a gather collects, in a list that keeps its elements when cleared: the next
// gather fills the same names, help texts and series lists again, in place, without allocating.
// REQUIRES: one thread at a time (each gather fills its own).
class FamilyList {
 public:
  // Appends a family with this name, help text and type. Its series list is the one the family
  // that last stood at this place left, kept for its room: size it and set every series. The
  // reference holds until the next add.
  MetricFamily& add(std::string_view name, std::string_view help, MetricType type) {
    MetricFamily& f = next(name, help, type);
    f.stamp.version = 0;
    // Rarely held here (a stamped family stood at this place): dropped, so no source is claimed.
    if (f.stamp.source) f.stamp.source.reset();
    return f;
  }
  // The same for a family with a stamp. If the family that stood at this place has that stamp
  // already, it stays as it was, series included, and is kept; else it is added as by add() and
  // given the stamp, its series for the caller to set.
  // REQUIRES: a source (not null) stands for one name, help text and type while it lives, so
  // that a family of the same source at this place has them already and is not renamed.
  struct Added {
    MetricFamily& family;
    bool kept;
  };
  Added addStamped(std::string_view name, std::string_view help, MetricType type,
                   const std::shared_ptr<const void>& source, std::uint64_t version) {
    if (size_ < items_.size() && items_[size_].stamp.source == source && source) {
      MetricFamily& f = items_[size_++];
      const bool kept = f.stamp.sameAs(source, version);
      f.stamp.version = version;
      return {f, kept};
    }
    MetricFamily& f = next(name, help, type);
    if (f.stamp.source != source) f.stamp.source = source;
    f.stamp.version = version;
    return {f, false};
  }
  // Keeps the family that stood at this place if it has this stamp, as addStamped() would;
  // else adds nothing and returns false.
  bool keepStamped(const std::shared_ptr<const void>& source, std::uint64_t version) noexcept {
    if (size_ == items_.size() || !items_[size_].stamp.sameAs(source, version)) return false;
    ++size_;
    return true;
  }
  void clear() noexcept {
    size_ = 0;
    namedAnew_ = false;
  }
  // Whether every family added since clear() took the place of one of its own source, and so
  // has the name that stood there: a list filled as before is named as before.
  bool namesKept() const noexcept { return !namedAnew_; }
  // Makes room for n families in all, so that adding up to there moves none.
  void reserve(std::size_t n) {
    if (items_.size() < n) items_.resize(n);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  MetricFamily& operator[](std::size_t i) noexcept { return items_[i]; }
  const MetricFamily& operator[](std::size_t i) const noexcept { return items_[i]; }
  MetricFamily* begin() noexcept { return items_.data(); }
  MetricFamily* end() noexcept { return items_.data() + size_; }
  const MetricFamily* begin() const noexcept { return items_.data(); }
  const MetricFamily* end() const noexcept { return items_.data() + size_; }

 private:
  MetricFamily& next(std::string_view name, std::string_view help, MetricType type) {
    if (size_ == items_.size()) items_.emplace_back();
    MetricFamily& f = items_[size_++];
    namedAnew_ = true;
    f.name.assign(name);
    f.help.assign(help);
    f.type = type;
    return f;
  }

  std::vector<MetricFamily> items_;  // the first size_ are in the list; the rest wait for reuse
  std::size_t size_ = 0;
  bool namedAnew_ = false;  // a family was named since clear()
};

}  // namespace prom
