/*
 * Creates, looks up and gathers the series of one labelled family. create() checks the names
 * before anything is built, withLabelValues() finds a series under the reader lock and makes a
 * missing one under the writer lock, and collect() copies the values into a FamilyList. The change
 * count ties them together: every series is handed a pointer to it, and its value is the version
 * collect() stamps the family with, so an unmoved count lets the family stay as it is.
 */
#include "prom/metric_vec.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/quote.h"
#include "base/utf8.h"
#include "prom/names.h"

namespace prom {
namespace {

std::optional<base::Error> checkNames(const std::string& name,
                                      const std::vector<std::string>& labelNames) {
  if (!validMetricName(name))
    return base::Error("metric name " + base::quote(name) + " is not valid");
  // Views into labelNames, which outlives the set, so no name is copied.
  std::set<std::string_view> seen;
  for (const auto& l : labelNames) {
    if (!validLabelName(l)) return base::Error("label name " + base::quote(l) + " is not valid");
    if (reservedLabelName(l)) return base::Error("label name " + base::quote(l) + " is reserved");
    if (!seen.insert(l).second) {
      return base::Error("label name " + base::quote(l) + " is given twice");
    }
  }
  return std::nullopt;
}

// One overload for a stored key's pairs and one for a caller's bare values, so that KeyLess can
// compare either kind with the other.
std::string_view valueOf(const LabelPair& l) noexcept { return l.value; }
std::string_view valueOf(std::string_view v) noexcept { return v; }

}  // namespace

template <class Value>
template <class A, class B>
bool MetricVec<Value>::KeyLess::operator()(const A& a, const B& b) const noexcept {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const auto& x, const auto& y) { return valueOf(x) < valueOf(y); });
}

template <class Value>
base::Result<std::shared_ptr<MetricVec<Value>>> MetricVec<Value>::create(
    std::string name, std::string help, std::vector<std::string> labelNames) {
  if (std::optional<base::Error> invalid = checkNames(name, labelNames)) return *invalid;
  // Not make_shared, which cannot reach the private constructor.
  return std::shared_ptr<MetricVec>(
      new MetricVec(std::move(name), std::move(help), std::move(labelNames)));
}

template <class Value>
MetricVec<Value>::MetricVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      labelNames_(std::move(labelNames)),
      arena_(SeriesArena::create(labelNames_)),
      series_(KeyLess{}, SeriesAllocator<std::pair<const Labels, Value>>(arena_.get())) {
  if (labelNames_.empty()) series_.try_emplace({}, changes_.get());
}

template <class Value>
base::Result<Value*> MetricVec<Value>::withLabelValues(
    const std::vector<std::string_view>& values) {
  if (values.size() != labelNames_.size()) {
    return base::Error("metric " + base::quote(name_) + " has " +
                       std::to_string(labelNames_.size()) + " label name(s) but got " +
                       std::to_string(values.size()) + " label value(s)");
  }
  {
    const base::ReaderLock lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) return &it->second;
  }
  // Checked only on a miss: a value found in the map passed this when its series was made.
  for (auto v : values) {
    if (!base::validUtf8(v)) {
      return base::Error("label value " + base::quote(v) + " is not valid UTF-8");
    }
  }
  const base::WriterLock lock(mu_);
  // Searched again, as another thread may have made the series between the two locks. lower_bound
  // gives the first key not less than values, so it is the same key unless values is less than it;
  // then it is the hint for the insert.
  auto it = series_.lower_bound(values);
  if (it == series_.end() || KeyLess{}(values, it->first)) {
    // Built in place, since a Gauge holds atomics and can be neither copied nor moved.
    it = series_.emplace_hint(it, std::piecewise_construct,
                              std::forward_as_tuple(arena_->labels(values)),
                              std::forward_as_tuple(changes_.get()));
    // Making a series writes no value, so it is counted here; otherwise collect() would keep a
    // family that lacks it.
    changes_->fetch_add(1, std::memory_order_release);
  }
  return &it->second;
}

template <class Value>
void MetricVec<Value>::collect(FamilyList& out) const {
  // Unwritten since this place was filled with it, as the service families are between polls:
  // nothing of the series is read, so the lock is not taken.
  if (out.keepStamped(stampSource_, changes_->load(std::memory_order_acquire))) return;
  const base::ReaderLock lock(mu_);
  // Read before the values: a write meanwhile shows as a later version.
  const std::uint64_t version = changes_->load(std::memory_order_acquire);
  const auto [f, kept] = out.addStamped(name_, help_, Value::type, stampSource_, version);
  if (kept) return;
  // The lock held since before this keeps the map from growing, so m cannot run past the size set
  // here.
  f.metrics.resize(series_.size());
  auto m = f.metrics.begin();
  for (const auto& [labels, value] : series_) (m++)->set(labels, value.value());
}

// The member templates are defined in this file alone, so a further Value needs a line here and
// its extern twin in the header.
template class MetricVec<Gauge>;
template class MetricVec<Counter>;

}  // namespace prom
