/*
 * Builds a JSON string literal in one pass over the decoded runes, adding to what out already
 * holds. Runes that need no escape are copied as their source bytes, so they are not encoded
 * again.
 */
#include "httpd/json.h"

#include "base/utf8.h"

namespace httpd {
namespace {

void appendUnicodeEscape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 15]);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const base::Rune r = base::decodeRune(text, i);
    // Advancing here lets every branch below use continue; the copy at the end therefore steps
    // back by the width.
    i += r.width;
    if (!r.valid) {
      out += "\\ufffd";
      continue;
    }
    switch (r.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        appendUnicodeEscape(out, r.value);
        continue;
      default:
        break;
    }
    if (r.value < 0x20) {
      appendUnicodeEscape(out, r.value);
    } else {
      out.append(text.substr(i - r.width, r.width));
    }
  }
  out.push_back('"');
}

}  // namespace httpd
