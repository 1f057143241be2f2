#include "base/clean_path.h"

#include <vector>

namespace base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';

  // Elements kept so far; a leading run of ".." is kept only in a relative path.
  std::vector<std::string_view> kept;
  std::size_t leadingUp = 0;  // how many of the first kept elements are ".."
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (kept.size() > leadingUp) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
        ++leadingUp;
      }
      continue;
    }
    kept.push_back(elem);
  }

  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (out.empty()) return std::string(".");
  return out;
}

}  // namespace base
