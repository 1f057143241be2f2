/*
 * Builds errors as a chain: wrap links a new error to its cause, and has follows those links
 * inward.
 */
#include "base/error.h"

#include <utility>

namespace base {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + cause.text().size());
  text.append(prefix).append(cause.text());
  Error wrapped(std::move(text));
  // Moving cause must come last, because its text is read above.
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Error::has(ErrorKind kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace base
