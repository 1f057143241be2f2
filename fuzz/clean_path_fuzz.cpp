// The lexical path cleaning used by the executable lookup and the router: any input gives a clean
// path that cleaning leaves unchanged and that keeps whether the path was absolute.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clean_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = base::cleanPath(in);
  if (out.empty()) std::abort();
  if (base::cleanPath(out) != out) std::abort();
  if ((!in.empty() && in.front() == '/') != (out.front() == '/')) std::abort();
  if (out.size() > 1 && out.back() == '/') std::abort();
  if (out.find("//") != std::string::npos) std::abort();
  if (out.size() > std::max<std::size_t>(in.size(), 1)) std::abort();
  const std::string wrapped = "/" + out + "/";
  if (wrapped.find("/./") != std::string::npos && out != ".") std::abort();
  if (out.front() == '/' && (wrapped.find("/../") != std::string::npos)) std::abort();
  return 0;
}
