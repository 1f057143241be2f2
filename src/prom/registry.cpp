#include "prom/registry.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "prom/consistency.h"
#include "prom/names.h"

namespace prom {

base::Result<void> Registry::registerCollector(std::shared_ptr<const Collector> collector) {
  std::vector<std::string> names = collector->describe();
  const base::WriterLock lock(mu_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names_.contains(names[i]) ||
        std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i) {
      return base::Error("duplicate metrics collector registration attempted");
    }
  }
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return {};
}

namespace {

// Sorts a merged family's series and moves each duplicate out, with an error for it.
void sortAndDropDuplicates(MetricFamily& f, std::vector<base::Error>& errors) {
  auto& ms = f.metrics;
  // Collectors usually hand in their series sorted and distinct; checking for that is cheaper
  // than sorting, and strictly ascending series have no duplicate.
  const auto notAscending = [](const Metric& a, const Metric& b) { return !seriesLess(a, b); };
  if (std::adjacent_find(ms.begin(), ms.end(), notAscending) == ms.end()) return;
  std::stable_sort(ms.begin(), ms.end(), seriesLess);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (kept > 0 && sameLabels(ms[kept - 1], ms[i])) {
      errors.push_back(duplicateSample(f.name, ms[i]));
      continue;
    }
    if (kept != i) ms[kept] = std::move(ms[i]);
    ++kept;
  }
  ms.resize(kept);
}

}  // namespace

// What a gather fills, kept from one gather to the next: the families in collection order with,
// for each, whether its collector says they come checked (valid, distinct, sorted); the families
// merged from several or checked here; and the families of the result, in order.
struct Registry::Storage {
  FamilyList collected;
  std::vector<std::uint8_t> checked;  // bytes: a bit vector costs more per access
  FamilyList merged;
  std::vector<const MetricFamily*> result;
  std::vector<std::uint32_t> order;
  bool sharedNames = false;  // whether two of the families in order share a name
};

namespace {

// One storage per thread waits here for that thread's next gather.
thread_local std::unique_ptr<Registry::Storage> spareStorage;

const std::vector<const MetricFamily*> kNoFamilies;

// Sets order to the indexes of the families with series, by name; those of one name stay in the
// order collected, so each run of one name merges in that order. The last gather's order comes
// first: between two scrapes the families are the same ones, and checking that an order still
// holds costs one comparison a family where sorting costs several, and none where every family
// stands where one of its name stood. Returns whether two of them share a name; sharedBefore is
// what it returned for the last gather, whose order this is, of the same list.
bool orderByName(const FamilyList& families, std::vector<std::uint32_t>& order, bool sharedBefore) {
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const int c = families[a].name.compare(families[b].name);
    return c < 0 || (c == 0 && a < b);
  };
  std::size_t withSeries = 0;
  for (const MetricFamily& f : families) withSeries += f.metrics.empty() ? 0 : 1;
  // The kept indexes are distinct; so if each names a family with series and there are as many
  // as such families, they are those families, and ascending they are in order.
  const bool sameFamilies =
      order.size() == withSeries && std::all_of(order.begin(), order.end(), [&](std::uint32_t i) {
        return i < families.size() && !families[i].metrics.empty();
      });
  if (sameFamilies && families.namesKept()) return sharedBefore;
  bool shared = false;
  const bool stillHolds =
      sameFamilies &&
      std::adjacent_find(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = families[a].name.compare(families[b].name);
        shared = shared || c == 0;
        return !(c < 0 || (c == 0 && a < b));
      }) == order.end();
  if (stillHolds) return shared;
  order.clear();
  for (std::uint32_t i = 0; i < families.size(); ++i) {
    if (!families[i].metrics.empty()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), before);
  return std::adjacent_find(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
           return families[a].name == families[b].name;
         }) != order.end();
}

// Merges the families of one name (indexes into the collected ones, in collection order) into
// one family of the result, checking what did not come checked; a family left without series is
// dropped. For several families of one name, or one whose collector does not check its series.
void mergeRun(Registry::Storage& s, std::span<const std::uint32_t> run,
              std::vector<base::Error>& errors) {
  MetricFamily& first = s.collected[run.front()];
  MetricFamily& merged = s.merged.add(first.name, first.help, first.type);
  merged.metrics.clear();
  const bool nameValid = validMetricName(merged.name);
  for (const std::uint32_t index : run) {
    MetricFamily& f = s.collected[index];
    const bool isFirst = index == run.front();
    for (auto& m : f.metrics) {
      std::optional<base::Error> bad;
      if (!nameValid || !s.checked[index]) bad = checkSample(merged.name, nameValid, m);
      if (bad) {
        errors.push_back(std::move(*bad));
      } else if (!isFirst && f.help != merged.help) {
        errors.push_back(helpMismatch(merged.name, m, f.help, merged.help));
      } else if (f.type != merged.type) {
        errors.push_back(typeMismatch(merged.name, m, f.type, merged.type));
      } else {
        merged.metrics.push_back(m);
      }
    }
  }
  sortAndDropDuplicates(merged, errors);
  if (!merged.metrics.empty()) s.result.push_back(&merged);
}

}  // namespace

Registry::Gathered::Gathered() : storage_(std::move(spareStorage)) {
  if (!storage_) storage_ = std::make_unique<Storage>();
  storage_->result.clear();
  families.items_ = &storage_->result;
}

Registry::Gathered::Gathered(Gathered&& other) noexcept
    : families(other.families),
      errors(std::move(other.errors)),
      storage_(std::move(other.storage_)) {
  other.families.items_ = &kNoFamilies;
}

Registry::Gathered& Registry::Gathered::operator=(Gathered&& other) noexcept {
  if (this != &other) {
    if (storage_ && !spareStorage) spareStorage = std::move(storage_);
    families = other.families;
    errors = std::move(other.errors);
    storage_ = std::move(other.storage_);
    other.families.items_ = &kNoFamilies;
  }
  return *this;
}

Registry::Gathered::~Gathered() {
  if (storage_ && !spareStorage) spareStorage = std::move(storage_);
}

// Collect from every collector, order the families by name, merge each run of one name.
Registry::Gathered Registry::gather() const {
  Gathered g;
  Storage& s = *g.storage_;
  s.collected.clear();
  s.checked.clear();
  s.merged.clear();
  {
    // Held while collecting: a registration waits for the gather, and no collector list is
    // copied per scrape.
    const base::ReaderLock lock(mu_);
    for (const auto& c : collectors_) {
      c->collect(s.collected);
      s.checked.resize(s.collected.size(), c->seriesChecked());
    }
  }
  s.sharedNames = orderByName(s.collected, s.order, s.sharedNames);
  const bool sharedNames = s.sharedNames;
  // Room for every family to be merged, so none moves once the result points at it.
  s.merged.reserve(s.order.size());
  for (auto run = s.order.begin(); run != s.order.end();) {
    // Each run of one name is a single family, unless two share a name.
    auto end = run + 1;
    if (sharedNames) {
      const std::string& name = s.collected[*run].name;
      end = std::find_if(run + 1, s.order.end(),
                         [&](std::uint32_t i) { return s.collected[i].name != name; });
    }
    // Families that come checked are valid, distinct and sorted already: taken whole,
    // as nearly every family is.
    if (end == run + 1 && s.checked[*run]) {
      s.result.push_back(&s.collected[*run]);
    } else {
      mergeRun(s, {run, end}, g.errors);
    }
    run = end;
  }
  return g;
}

}  // namespace prom
