#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace prom {

// The end of a gzip stream deflated ahead of time: text compressed on its own at the default
// level, ending in the stream's last block, with what the trailer needs of it. Any gzip stream
// flushed to a byte boundary may end with it; it refers to nothing before it.
struct DeflatedTail {
  std::string bytes;
  std::uint32_t crc = 0;  // CRC-32 of the text
  std::uint64_t length = 0;

  base::Result<void> assign(std::string_view text);
};

// Compresses chunks into a gzip stream at zlib's default level, appended to a string the caller
// owns. One writer per body; not for use from several threads at once. A writer ends by handing
// its zlib stream to the thread it ends on, for that thread's next writer.
// REQUIRES: one thread at a time per writer.
class GzipWriter {
 public:
  explicit GzipWriter(std::string& out);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::Result<void> write(std::string_view chunk);
  // Completes the stream (trailer with CRC and length). Further writes fail.
  base::Result<void> finish();
  // Completes the stream with a tail deflated ahead of time: what was written so far is flushed
  // to a byte boundary, the tail's blocks follow, and the trailer covers both texts.
  base::Result<void> finishWith(const DeflatedTail& tail);

  struct State;  // zlib's stream; each thread keeps one for reuse

 private:
  std::unique_ptr<State> state_;
  std::string& out_;
};

}  // namespace prom
