#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prom/family.h"

namespace prom {

// The room of one vec's series: their map nodes and label sets, carved one after another from
// blocks of up to 64 KiB and freed only with the arena. Series are never removed, so nothing is
// given back one by one; and as nothing else lies between them, thousands of series leave no
// holes in the heap among the freed temporaries of whoever made them, holes which every scrape's
// allocator statistics (mallinfo2) would walk one by one. A label set made here holds the arena,
// so it may outlive the vec like any other.
// REQUIRES: one thread at a time (the vec's writer lock).
class SeriesArena : public std::enable_shared_from_this<SeriesArena> {
 public:
  // The label names of every set made here, copied in.
  static std::shared_ptr<SeriesArena> create(const std::vector<std::string>& labelNames);

  void* allocate(std::size_t bytes, std::size_t align);
  // A label set of the arena's names with these values, one per name.
  Labels labels(std::span<const std::string_view> values);

 private:
  SeriesArena() = default;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;  // the free room of the last block
  std::size_t room_ = 0;
  std::size_t lastBlock_ = 0;            // the size of the last block
  std::vector<std::string_view> names_;  // views of the copy in the first block
};

// Hands a container the arena's room; giving it back is a no-op (the arena frees it all).
template <class T>
struct SeriesAllocator {
  using value_type = T;

  explicit SeriesAllocator(SeriesArena* a) noexcept : arena(a) {}
  template <class U>
  SeriesAllocator(const SeriesAllocator<U>& other) noexcept : arena(other.arena) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) noexcept {}

  template <class U>
  bool operator==(const SeriesAllocator<U>& other) const noexcept {
    return arena == other.arena;
  }

  SeriesArena* arena;
};

}  // namespace prom
