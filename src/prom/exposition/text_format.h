#pragma once

#include <string>

#include "prom/family.h"

namespace prom {

// Appends the family in the text exposition format, version 0.0.4: its head (the HELP and TYPE
// lines), then its sample lines. The two halves are also to be had alone, for a family whose
// head is already written.
void encodeText(const MetricFamily& family, std::string& out);
void encodeTextHead(const MetricFamily& family, std::string& out);
void encodeTextSamples(const MetricFamily& family, std::string& out);

}  // namespace prom
