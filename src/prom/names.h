#pragma once

#include <string_view>

namespace prom {

// Classic metric name: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool validMetricName(std::string_view name) noexcept;
// Classic label name: [a-zA-Z_][a-zA-Z0-9_]*.
bool validLabelName(std::string_view name) noexcept;
// Label names beginning with "__" are kept for the server's own use.
bool reservedLabelName(std::string_view name) noexcept;

}  // namespace prom
