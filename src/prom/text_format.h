#pragma once

#include <string>

#include "prom/family.h"

namespace prom {

// Appends the family in the text exposition format, version 0.0.4.
void encodeText(const MetricFamily& family, std::string& out);

}  // namespace prom
