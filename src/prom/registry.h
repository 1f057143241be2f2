#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/shared_mutex.h"
#include "prom/collector.h"
#include "prom/family.h"

namespace prom {

// The collectors a scrape gathers. Safe to call from several threads at once.
class Registry {
 public:
  // Fails, registering nothing, when one of the collector's family names is already registered
  // or given twice: "duplicate metrics collector registration attempted".
  base::Result<void> registerCollector(std::shared_ptr<const Collector> collector);

  class Gathered;
  // Collects every collector, checks the samples' consistency, merges families of the same name
  // (when help and type agree), sorts the families by name and each family's series by label
  // values, and drops families without series.
  Gathered gather() const;

  struct Storage;  // what a gather fills; each thread keeps one for its next gather

 private:
  mutable base::SharedMutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_ GUARDED_BY(mu_);
  std::set<std::string> names_ GUARDED_BY(mu_);
};

// The families of one gather, by name in byte order, none without series. They live in storage
// the Gathered owns and, when it ends, hands back to its thread for the next gather to refill in
// place, so that gathering allocates almost nothing. Moves but does not copy; its families are
// valid while it lives.
class Registry::Gathered {
 public:
  Gathered();
  Gathered(Gathered&&) noexcept;
  Gathered& operator=(Gathered&&) noexcept;
  ~Gathered();

  // A view of the families; iterates as const MetricFamily&.
  class Families {
   public:
    class iterator {
     public:
      using value_type = MetricFamily;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      explicit iterator(const MetricFamily* const* at) : at_(at) {}
      const MetricFamily& operator*() const noexcept { return **at_; }
      const MetricFamily* operator->() const noexcept { return *at_; }
      iterator& operator++() noexcept {
        ++at_;
        return *this;
      }
      iterator operator++(int) noexcept { return iterator(at_++); }
      bool operator==(const iterator&) const = default;

     private:
      const MetricFamily* const* at_ = nullptr;
    };
    iterator begin() const noexcept { return iterator(items_->data()); }
    iterator end() const noexcept { return iterator(items_->data() + items_->size()); }
    std::size_t size() const noexcept { return items_->size(); }
    bool empty() const noexcept { return items_->empty(); }
    const MetricFamily& operator[](std::size_t i) const noexcept { return *(*items_)[i]; }

   private:
    friend class Registry;
    const std::vector<const MetricFamily*>* items_ = nullptr;
  };

  Families families;
  std::vector<base::Error> errors;  // inconsistent samples, left out of families

 private:
  friend class Registry;
  std::unique_ptr<Storage> storage_;
};

}  // namespace prom
