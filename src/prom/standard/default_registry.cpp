#include "prom/standard/default_registry.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "prom/standard/process_collector.h"
#include "prom/standard/runtime_collector.h"

namespace prom {
namespace {

void mustRegister(Registry& r, std::shared_ptr<const Collector> c) {
  // The standard collectors' names are fixed and distinct: a failure is a programming error.
  if (auto ok = r.registerCollector(std::move(c)); !ok) {
    std::fprintf(stderr, "default registry: %s\n", ok.error().text().c_str());
    std::abort();
  }
}

Registry& build() {
  static Registry registry;
  mustRegister(registry, std::make_shared<RuntimeCollector>());
  mustRegister(registry, std::make_shared<ProcessCollector>());
  return registry;
}

// Forces creation during static initialisation, so it exists before main.
[[maybe_unused]] Registry& forced = defaultRegistry();

}  // namespace

Registry& defaultRegistry() {
  static Registry& registry = build();
  return registry;
}

}  // namespace prom
