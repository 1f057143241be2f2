#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prom {

// The exposition formats a scrape can ask for.
enum class Format {
  text,              // text version 0.0.4
  delimited,         // protocol buffers, length-delimited wire form
  protoText,         // protocol buffers, multi-line text form
  protoCompactText,  // protocol buffers, single-line text form
};

// Views of texts that live as long as the program.
struct NegotiatedFormat {
  Format format = Format::text;
  std::string_view escaping;     // "underscores", "allow-utf-8", "dots" or "values"
  std::string_view contentType;  // the Content-Type header of a successful answer
};

// Chooses the format from the first Accept header line (nullopt when there is none).
NegotiatedFormat negotiateFormat(std::optional<std::string_view> firstAcceptLine);

enum class ContentCoding { identity, gzip };

// Chooses the content coding from all Accept-Encoding header lines, in header order.
ContentCoding negotiateEncoding(const std::vector<std::string_view>& acceptEncodingLines);

}  // namespace prom
