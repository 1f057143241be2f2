#include <string_view>

#include "base/space.h"
#include "monitor/service.h"
#include "process/look_path.h"
#include "process/run_combined.h"
#include "utils/timeparse.h"

namespace monitor {
namespace {

// The program is looked up afresh for every query, so a systemctl that appears or moves on PATH
// is picked up at the next one.
process::RunResult query(std::vector<std::string> args, const ProbeOptions& options) {
  auto path = process::lookPath("systemctl");
  if (!path.ok()) return {"", path.error()};
  args.insert(args.begin(), "systemctl");
  return process::runCombined(*path, args, {.openFilesSoftLimit = options.childOpenFiles});
}

ServiceStatus failed(std::string_view prefix, const base::Error& cause) {
  ServiceStatus status;
  status.error = base::Error::wrap(prefix, cause);
  return status;
}

}  // namespace

ServiceStatus getServiceStatus(const std::string& service, const ProbeOptions& options) {
  // is-active reports an inactive unit through its exit status: only the output counts.
  const auto active = query({"is-active", service}, options);
  if (active.error && !active.error->has(base::ErrorKind::exit)) {
    return failed("执行 systemctl is-active 失败: ", *active.error);
  }
  const bool running = base::trimSpace(active.output) == "active";

  const auto shown = query({"show", service, "-p", "ActiveEnterTimestamp"}, options);
  if (shown.error) return failed("获取 ActiveEnterTimestamp 失败: ", *shown.error);

  auto parsed = utils::ParseSystemdTime(shown.output);
  if (!parsed.ok()) return failed("时间解析失败: ", parsed.error());
  return {running, std::move(parsed).value(), std::nullopt};
}

}  // namespace monitor
