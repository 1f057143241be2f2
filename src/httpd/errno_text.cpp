#include "httpd/errno_text.h"

#include <string.h>

namespace httpd {

std::string errnoText(int err) {
  const char* text = strerrordesc_np(err);
  if (text == nullptr) return "errno " + std::to_string(err);
  std::string out(text);
  // Keep acronyms such as "RPC ..." as they are.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      (out.size() < 2 || out[1] < 'A' || out[1] > 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace httpd
