#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace prom {

// Decompresses a whole gzip stream (one member), for tests that read back what the exporter
// compressed; fails on corrupt or truncated input.
inline base::Result<std::string> gunzip(std::string_view compressed) {
  constexpr std::size_t kStep = 16 * 1024;
  const auto zlibError = [](const z_stream& z, int code) {
    return base::Error(std::string("gunzip: ") + (z.msg ? z.msg : zError(code)));
  };
  z_stream z{};
  int rc = inflateInit2(&z, 15 + 16);  // a 15-bit window, gzip wrapper
  if (rc != Z_OK) return zlibError(z, rc);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  for (;;) {
    std::size_t before = out.size();
    out.resize(before + kStep);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(kStep);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(before + kStep - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    base::Error err =
        rc == Z_BUF_ERROR ? base::Error("gunzip: truncated stream") : zlibError(z, rc);
    inflateEnd(&z);
    return err;
  }
  bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) return base::Error("gunzip: data after the end of the stream");
  return out;
}

}  // namespace prom
