#pragma once

#include <string>

#include "prom/family.h"

namespace prom {

// Protocol-buffer encodings of one family in the client data model (io.prometheus.client),
// appended to `out`. Written without the protocol-buffer library, byte for byte as it writes
// them. Names go out unchanged; escaping schemes never rewrite them here. Pure: any thread.

// The wire form preceded by its length as a base-128 varint.
void encodeDelimited(const MetricFamily& family, std::string& out);

// The library's text form with UTF-8 left readable: multi-line, or on one line followed by a
// line feed.
void encodeProtoText(const MetricFamily& family, std::string& out);
void encodeProtoCompactText(const MetricFamily& family, std::string& out);

}  // namespace prom
