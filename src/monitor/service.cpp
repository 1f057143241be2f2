#include "monitor/service.h"

#include <string_view>
#include <utility>

#include "base/space.h"
#include "logging/logger.h"
#include "monitor/metrics.h"
#include "process/look_path.h"
#include "process/run_combined.h"
#include "utils/timeparse.h"

namespace monitor {

// The probe.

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

// The poll cycle.

namespace {

double boolToFloat(bool b) { return b ? 1.0 : 0.0; }

// A reading of the clock stands in for an activation time systemd did not report.
bool isStandIn(const clk::Time& t) { return t.steadyNs.has_value(); }

}  // namespace

PollCycle::PollCycle(Families families, Probe probe, Clock clock, Log log)
    : families_(families),
      probe_(std::move(probe)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

void PollCycle::run(const std::vector<std::string>& services) {
  const clk::Time now = clock_();
  for (const std::string& name : services) update(name, now);
}

// Service names reach the poll cycle only after start-up has checked that they are valid label
// values, so a series lookup cannot fail here.
void PollCycle::setGauge(prom::GaugeVec* vec, const std::string& name, double value) {
  labelValues_.assign(1, name);
  if (auto gauge = vec->withLabelValues(labelValues_); gauge.ok()) (*gauge)->set(value);
}

void PollCycle::remember(TimeByName& map, const std::string& name, const clk::Time& t) {
  // Not insert_or_assign: the key it would build for a known name would stay in the room.
  if (auto it = map.find(std::string_view(name)); it != map.end()) {
    it->second = t;
  } else {
    map.emplace(std::string_view(name), t);
  }
}

void PollCycle::update(const std::string& name, const clk::Time& now) {
  const ServiceStatus status = probe_(name);
  if (status.error) {
    log_("获取服务 " + name + " 状态失败: " + status.error->text() + "\n");
    setGauge(families_.status, name, 0);
    setGauge(families_.lastChange, name, static_cast<double>(clk::unixSeconds(now)));
    setGauge(families_.restarted, name, 0);
    return;
  }
  setGauge(families_.status, name, boolToFloat(status.running));
  // For a unit that never ran, or that systemd has unloaded, systemd reports no activation time;
  // our rule: the time of the probe stands in for it, and is the last change shown.
  setGauge(families_.lastChange, name, static_cast<double>(clk::unixSeconds(status.lastChange)));

  // Our rule too: only activation times that systemd reported are compared and remembered. The
  // stand-in for a missing one is a fresh clock reading each cycle and would look like a restart
  // every time, so a unit without an activation time is never restarted.
  const bool reported = !isStandIn(status.lastChange);
  if (reported) {
    // One lookup compares and remembers; nothing below reads this memory.
    const auto prev = lastChangeCache.find(std::string_view(name));
    if (prev == lastChangeCache.end()) {
      lastChangeCache.emplace(std::string_view(name), status.lastChange);
    } else {
      if (clk::laterThan(status.lastChange, prev->second)) {
        remember(restartDetectedAt, name, now);
        log_("服务 " + name + " 检测到重启 (上次: " + clk::formatTime(prev->second) +
             ", 当前: " + clk::formatTime(status.lastChange) + ")");
      }
      prev->second = status.lastChange;
    }
  }

  const auto detected = restartDetectedAt.find(std::string_view(name));
  const bool standing = detected != restartDetectedAt.end() &&
                        clk::elapsedNs(detected->second, now) <= restartNotifyTTL.count();
  setGauge(families_.restarted, name, boolToFloat(standing));
}

void UpdateServiceStatus(const std::vector<std::string>& services, const ProbeOptions& probe) {
  // The restart memory lives as long as the process, and only the poll task gets here.
  static PollCycle cycle(
      {serviceStatus.get(), serviceLastChange.get(), serviceRestarted.get()},
      [probe](const std::string& name) { return getServiceStatus(name, probe); }, clk::now,
      [](std::string_view line) { logging::print(line); });
  cycle.run(services);
}

}  // namespace monitor
