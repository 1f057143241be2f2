#include "prom/family.h"

#include <cstring>
#include <new>

namespace prom {
namespace {

std::size_t charsOf(std::span<const std::string_view> texts) noexcept {
  std::size_t n = 0;
  for (std::string_view t : texts) n += t.size();
  return n;
}

// Copies text to at; the view of the copy, and at moved past it. An empty copy views at too,
// never null: the encoders copy from every view, and a copy from null is undefined even when
// empty.
std::string_view copyTo(char*& at, std::string_view text) noexcept {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  const std::string_view copy(at, text.size());
  at += text.size();
  return copy;
}

}  // namespace

std::size_t Labels::blockSize(std::span<const std::string_view> names,
                              std::span<const std::string_view> values) noexcept {
  return names.size() * sizeof(LabelPair) + charsOf(names) + charsOf(values);
}

const LabelPair* Labels::layOut(void* block, std::span<const std::string_view> names,
                                std::span<const std::string_view> values) noexcept {
  auto* pairs = static_cast<LabelPair*>(block);
  char* chars = static_cast<char*>(block) + names.size() * sizeof(LabelPair);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = copyTo(chars, names[i]);
    new (pairs + i) LabelPair{name, copyTo(chars, values[i])};
  }
  return pairs;
}

Labels::Labels(std::span<const LabelPair> pairs) {
  if (pairs.empty()) return;
  std::vector<std::string_view> names, values;
  names.reserve(pairs.size());
  values.reserve(pairs.size());
  for (const LabelPair& p : pairs) {
    names.push_back(p.name);
    values.push_back(p.value);
  }
  // operator new[] aligns for any fundamental type, LabelPair's views among them.
  std::shared_ptr<char[]> block(new char[blockSize(names, values)]);
  const LabelPair* first = layOut(block.get(), names, values);
  *this = Labels(std::move(block), first, pairs.size());
}

}  // namespace prom
