#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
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

struct LabelPair {
  std::string name;
  std::string value;
};

// The label pairs of one series, in the family's label-name order. Immutable and shared: a
// collector makes them once per series, and every gather refers to them instead of copying
// strings, as a scrape of a thousand series would otherwise allocate thousands of times.
class Labels {
 public:
  Labels() = default;
  Labels(std::vector<LabelPair> pairs)  // implicit: a vector of pairs is a label set
      : pairs_(pairs.empty() ? nullptr
                             : std::make_shared<const std::vector<LabelPair>>(std::move(pairs))) {}
  Labels(std::initializer_list<LabelPair> pairs) : Labels(std::vector<LabelPair>(pairs)) {}
  Labels(const Labels&) = default;
  Labels(Labels&&) noexcept = default;
  Labels& operator=(Labels&&) noexcept = default;
  // A series refilled with the label set it already holds, as at every gather, touches no
  // reference count: that is an atomic operation per series.
  Labels& operator=(const Labels& other) noexcept {
    if (pairs_ != other.pairs_) pairs_ = other.pairs_;
    return *this;
  }

  // The very same label set, not merely equal pairs.
  bool sameAs(const Labels& other) const noexcept { return pairs_ == other.pairs_; }

  std::size_t size() const noexcept { return pairs_ ? pairs_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const LabelPair* begin() const noexcept { return pairs_ ? pairs_->data() : nullptr; }
  const LabelPair* end() const noexcept { return begin() + size(); }
  const LabelPair& operator[](std::size_t i) const noexcept { return (*pairs_)[i]; }

 private:
  std::shared_ptr<const std::vector<LabelPair>> pairs_;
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

  // The same source at the same version: the same name, help, type and series, bit for bit.
  bool sameAs(const Stamp& other) const noexcept { return is(other.source, other.version); }
  bool is(const std::shared_ptr<const void>& s, std::uint64_t v) const noexcept {
    return version != 0 && version == v && source == s;
  }
};

// A family's name, help text and type fixed for the life of the program, as those of the
// standard collectors are. Known by its address: a refill of the same place need not copy the
// texts again, nor a kept encoding compare them. Only for constants.
struct FixedHead {
  std::string_view name;
  std::string_view help;
  MetricType type;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::untyped;
  std::vector<Metric> metrics;
  Stamp stamp = {};
  const FixedHead* fixedHead = nullptr;  // what name, help and type were set from, if fixed
};

// The families a gather collects, in a list that keeps its elements when cleared: the next
// gather fills the same names, help texts and series lists again, in place, without allocating.
class FamilyList {
 public:
  // Appends a family with this name, help text and type. Its series list is the one the family
  // that last stood at this place left, kept for its room: size it and set every series. The
  // reference holds until the next add.
  MetricFamily& add(std::string_view name, std::string_view help, MetricType type) {
    if (size_ == items_.size()) items_.emplace_back();
    MetricFamily& f = items_[size_++];
    f.name.assign(name);
    f.help.assign(help);
    f.type = type;
    f.stamp.version = 0;
    f.fixedHead = nullptr;
    return f;
  }
  // The same for a family of fixed texts, which are copied only if another family stood here.
  MetricFamily& add(const FixedHead& head) {
    if (size_ == items_.size()) items_.emplace_back();
    MetricFamily& f = items_[size_++];
    if (f.fixedHead != &head) {
      f.name.assign(head.name);
      f.help.assign(head.help);
      f.type = head.type;
      f.fixedHead = &head;
    }
    f.stamp.version = 0;
    return f;
  }
  // The same for a family with a stamp. If the family that stood at this place has that stamp
  // already, it stays as it was, series included, and kept is true; else it is added as by add()
  // and given the stamp, its series for the caller to set.
  MetricFamily& addStamped(std::string_view name, std::string_view help, MetricType type,
                           const std::shared_ptr<const void>& source, std::uint64_t version,
                           bool& kept) {
    if (size_ < items_.size()) {
      MetricFamily& f = items_[size_];
      kept = f.stamp.is(source, version);
      if (kept) {
        ++size_;
        return f;
      }
    }
    kept = false;
    MetricFamily& f = add(name, help, type);
    f.stamp.source = source;
    f.stamp.version = version;
    return f;
  }
  void clear() noexcept { size_ = 0; }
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
  std::vector<MetricFamily> items_;  // the first size_ are in the list; the rest wait for reuse
  std::size_t size_ = 0;
};

// Appends a family of one series, as the standard collectors report each of their figures.
inline void addSingleSeries(FamilyList& out, const FixedHead& head, double value,
                            const Labels& labels = {}) {
  MetricFamily& f = out.add(head);
  f.metrics.resize(1);
  f.metrics[0].set(labels, value);
}

}  // namespace prom
