#pragma once

#include <string>

#include "prom/family.h"

namespace prom {

// Protocol-buffer encodings of one family in the client data model (io.prometheus.client).
// Names go out unchanged; escaping schemes never rewrite them here.

// The wire form preceded by its length as a base-128 varint.
void encodeDelimited(const MetricFamily& family, std::string& out);

// The protocol-buffer library's text form: multi-line, or on one line followed by a line feed.
void encodeProtoText(const MetricFamily& family, std::string& out);
void encodeProtoCompactText(const MetricFamily& family, std::string& out);

}  // namespace prom
