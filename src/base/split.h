#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace base {

// The pieces of a text between separators, in order, for a range-for: "a,,b" at ',' is "a", "",
// "b"; "" is one empty piece and "a," ends with one. The pieces view the text, which must outlive
// them.
class Split {
 public:
  Split(std::string_view text, char separator) noexcept : text_(text), separator_(separator) {}

  class Iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(std::string_view text, char separator) noexcept : rest_(text), separator_(separator) {
      ++*this;
    }
    std::string_view operator*() const noexcept { return piece_; }
    Iterator& operator++() noexcept {
      if (last_) {
        done_ = true;
        return *this;
      }
      const std::size_t at = rest_.find(separator_);
      piece_ = rest_.substr(0, at);
      if (at == std::string_view::npos) {
        last_ = true;
      } else {
        rest_.remove_prefix(at + 1);
      }
      return *this;
    }
    void operator++(int) noexcept { ++*this; }
    bool operator==(std::default_sentinel_t) const noexcept { return done_; }

   private:
    std::string_view rest_;
    std::string_view piece_;
    char separator_ = 0;
    bool last_ = false;  // piece_ is the last one
    bool done_ = false;  // past the last one
  };

  Iterator begin() const noexcept { return Iterator(text_, separator_); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  std::string_view text_;
  char separator_;
};

}  // namespace base
