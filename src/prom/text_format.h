#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "prom/family.h"

namespace prom {

// Receives the text output piece by piece; returns false when the piece could not be written.
using TextSink = std::function<bool(std::string_view)>;

// Size of the buffer a family is assembled in before it is handed to the sink.
inline constexpr std::size_t textBufferSize = 4096;

// Appends the family in the text exposition format, version 0.0.4.
void encodeText(const MetricFamily& family, std::string& out);

// Writes the family in the same format to the sink, in pieces of textBufferSize bytes and a last
// shorter piece. Stops at the first failed piece and returns false; true when all was written.
bool encodeText(const MetricFamily& family, const TextSink& sink);

}  // namespace prom
