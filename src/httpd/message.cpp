/*
 * Looks up and edits header lines held in a plain vector, by linear search with one shared name
 * comparison. Order and repeated names are therefore kept.
 */
#include "httpd/message.h"

#include <algorithm>

namespace httpd {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The result points into headers and holds only while they are unchanged. A header with an empty
// value looks the same as a missing one.
std::string_view firstValue(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (sameHeaderName(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace

bool sameHeaderName(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Request::header(std::string_view name) const { return firstValue(headers, name); }

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Header& h : headers) {
    if (sameHeaderName(h.name, name)) values.push_back(h.value);
  }
  return values;
}

void Response::set(std::string_view name, std::string_view value) {
  // The new line goes to the end, not to the place of the old one. Neither argument may view a
  // header that is removed here.
  remove(name);
  add(name, value);
}

void Response::add(std::string_view name, std::string_view value) {
  headers.push_back(Header{std::string(name), std::string(value)});
}

void Response::remove(std::string_view name) {
  std::erase_if(headers, [name](const Header& h) { return sameHeaderName(h.name, name); });
}

std::size_t Response::bodySize() const {
  std::size_t size = body.size();
  // The pointers are followed unchecked, so none may be null.
  for (const auto& text : sharedBody) size += text->size();
  return size;
}

}  // namespace httpd
