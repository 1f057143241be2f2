/*
 * Builds a JSON snapshot of the running process and serves it over HTTP. A request reaches
 * serveVars, which has processVars gather the argument vector and the memory figures as compact
 * JSON texts; varsDocument then frames them under their keys. Nothing is kept between calls, so
 * each answer is read afresh.
 */
#include "httpd/vars.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "base/read_file.h"
#include "httpd/json.h"

namespace httpd {
namespace {

std::string cmdlineJson() {
  const std::string raw = base::readFile("/proc/self/cmdline").value_or("");
  std::string out = "[";
  // Arguments end with a NUL each; a rewritten argument area may lack the last one.
  std::size_t start = 0;
  bool first = true;
  while (start < raw.size()) {
    // An empty argument still yields an entry: "a\0\0" gives ["a",""]. Without a last NUL, end
    // becomes raw.size() and the next start lies past it, which ends the loop.
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, std::string_view(raw).substr(start, end - start));
    start = end + 1;
  }
  out.push_back(']');
  return out;
}

std::string memstatsJson() {
  const struct mallinfo2 m = mallinfo2();
  std::map<std::string, std::uint64_t> stats = {
      {"arena_bytes", m.arena},          {"in_use_bytes", m.uordblks},
      {"free_bytes", m.fordblks},        {"free_chunks", m.ordblks},
      {"fastbin_free_chunks", m.smblks}, {"fastbin_free_bytes", m.fsmblks},
      {"mmap_regions", m.hblks},         {"mmap_bytes", m.hblkhd},
      {"releasable_bytes", m.keepcost},
  };
  unsigned long long size = 0, resident = 0, shared = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto statm = base::readFile("/proc/self/statm");
  // statm counts pages, hence the multiplication: 250 resident pages of 4096 bytes give 1024000.
  // All three fields must parse, so a partial read adds no sizes at all.
  if (page > 0 && statm &&
      std::sscanf(statm->c_str(), "%llu %llu %llu", &size, &resident, &shared) == 3) {
    const auto bytes = static_cast<std::uint64_t>(page);
    stats["virtual_bytes"] = size * bytes;
    stats["resident_bytes"] = resident * bytes;
    stats["shared_resident_bytes"] = shared * bytes;
  }
  std::string out = "{";
  for (const auto& [name, value] : stats) {
    // Beyond the opening brace, something has been written, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    appendJsonString(out, name);
    out.push_back(':');
    out += std::to_string(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string varsDocument(const std::map<std::string, std::string>& entries) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ",\n";
    first = false;
    appendJsonString(out, key);
    out += ": ";
    // Appended unescaped: a value that is not valid JSON would break the whole document.
    out += value;
  }
  out += "\n}\n";
  return out;
}

std::string processVars() {
  return varsDocument({{"cmdline", cmdlineJson()}, {"memstats", memstatsJson()}});
}

void serveVars(const Request&, Response& response) {
  response.status = 200;
  response.set("Content-Type", "application/json; charset=utf-8");
  response.body = processVars();
}

void publishVars(Router& router) { router.handleGetHead("/debug/vars", serveVars); }

}  // namespace httpd
