#include "base/errno_text.h"

#include <string.h>

namespace base {

std::string errnoText(int err) {
  // strerrordesc_np, not strerror: the wording must not follow the locale, since users and tests
  // match these texts.
  const char* text = err > 0 ? strerrordesc_np(err) : nullptr;
  if (text == nullptr) return "errno " + std::to_string(err);
  std::string out(text);
  // Keep acronyms such as "RPC ..." as they are.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      (out.size() < 2 || out[1] < 'A' || out[1] > 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error errnoError(std::string_view what, int err) {
  std::string text(what);
  text.append(": ").append(errnoText(err));
  return Error(std::move(text));
}

}  // namespace base
