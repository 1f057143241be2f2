/*
 * Hands out memory by advancing a pointer through a list of blocks, and lays label sets out in it.
 * Creation copies the label names in first; each later set is built from those views and its own
 * values.
 */
#include "prom/series_arena.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace prom {
namespace {

// Small for a vec of a few series; doubled per block up to the largest, below the size glibc
// would map on its own.
constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kLargestBlock = 64 * 1024;

}  // namespace

std::shared_ptr<SeriesArena> SeriesArena::create(const std::vector<std::string>& labelNames) {
  std::shared_ptr<SeriesArena> arena(new SeriesArena());
  for (const std::string& name : labelNames) {
    char* copy = static_cast<char*>(arena->allocate(name.size(), 1));
    std::copy(name.begin(), name.end(), copy);
    // The view stays good as blocks_ grows, since only the owning pointers move, not the
    // characters.
    arena->names_.emplace_back(copy, name.size());
  }
  return arena;
}

void* SeriesArena::allocate(std::size_t bytes, std::size_t align) {
  const auto padding = [&] {
    return (align - reinterpret_cast<std::uintptr_t>(at_) % align) % align;
  };
  if (blocks_.empty() || padding() + bytes > room_) {
    std::size_t size = blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, lastBlock_ * 2);
    // The extra align covers the worst padding: 70000 bytes at alignment 8 get a block of 70008,
    // and the next doubling is capped again.
    size = std::max(size, bytes + align);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    lastBlock_ = size;
    at_ = blocks_.back().get();
    room_ = size;
  }
  // Computed afresh, as at_ may now be in a new block.
  const std::size_t pad = padding();
  void* p = at_ + pad;
  at_ += pad + bytes;
  room_ -= pad + bytes;
  return p;
}

Labels SeriesArena::labels(std::span<const std::string_view> values) {
  void* block = allocate(Labels::blockSize(names_, values), alignof(LabelPair));
  const LabelPair* pairs = Labels::layOut(block, names_, values);
  return Labels(shared_from_this(), pairs, names_.size());
}

}  // namespace prom
