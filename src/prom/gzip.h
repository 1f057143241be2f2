#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace prom {

// Compresses chunks into a gzip stream at zlib's default level, appended to a string the caller
// owns. One writer per body; not for use from several threads at once.
class GzipWriter {
 public:
  explicit GzipWriter(std::string& out);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::Result<void> write(std::string_view chunk);
  // Completes the stream (trailer with CRC and length). Further writes fail.
  base::Result<void> finish();

  struct State;  // zlib's stream; each thread keeps one for reuse

 private:
  std::unique_ptr<State> state_;
  std::string& out_;
};

}  // namespace prom
