#include "base/clean_path.h"

#include <vector>

#include "base/split.h"

namespace base {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';

  // Elements kept so far; a leading run of ".." is kept only in a relative path.
  std::vector<std::string_view> kept;
  std::size_t leadingUp = 0;  // how many of the first kept elements are ".."
  for (const std::string_view elem : Split(path, '/')) {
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
