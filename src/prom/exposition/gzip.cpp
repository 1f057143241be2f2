#include "prom/exposition/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace prom {
namespace {

// Window bits for deflateInit2: 15 bits of window, plus 16 for the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kStep = 16 * 1024;
// Less room than this is not worth a call of deflate.
constexpr std::size_t kMinRoom = 1024;

base::Error zlibError(const char* what, int code, const z_stream& z) {
  std::string text = std::string(what) + ": ";
  text += z.msg ? z.msg : zError(code);
  return base::Error(std::move(text));
}

}  // namespace

struct GzipWriter::State {
  z_stream z{};
  int initCode = Z_OK;
  bool finished = false;
  ~State() {
    if (initCode == Z_OK) deflateEnd(&z);
  }
};

namespace {

// deflate's state is about 256 KiB: a fresh one per body grows the heap (brk) and, freed, shrinks
// it again (malloc trims the top), with the page faults of touching it anew, every scrape; strace
// shows the brk calls. So each thread keeps one finished stream for the next writer. (z_stream
// cannot be moved: zlib keeps a pointer back to it, hence the heap-held State.)
thread_local std::unique_ptr<GzipWriter::State> spareState;

}  // namespace

GzipWriter::GzipWriter(std::string& out) : out_(out) {
  if (spareState) {
    state_ = std::move(spareState);
    state_->finished = false;
    state_->initCode = deflateReset(&state_->z);
    if (state_->initCode == Z_OK) return;
    // A stream that does not reset is not reused; deflateEnd is still due.
    state_->initCode = Z_OK;
    state_.reset();
  }
  state_ = std::make_unique<State>();
  state_->initCode = deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                                  Z_DEFAULT_STRATEGY);
}

GzipWriter::~GzipWriter() {
  if (state_->initCode == Z_OK && !spareState) spareState = std::move(state_);
}

namespace {

// Runs deflate over the whole input with the given flush mode, growing out as needed.
base::Result<void> pump(z_stream& z, std::string& out, std::string_view in, int flush) {
  // zlib counts input in uInt; feed very large chunks in pieces.
  do {
    std::size_t take = std::min<std::size_t>(in.size(), UINT_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(take);
    in.remove_prefix(take);
    int mode = in.empty() ? flush : Z_NO_FLUSH;
    for (;;) {
      // The room the caller reserved first: a body sized from the last one is written in place,
      // without growing (and zero-filling) a fresh step it would then carry unused.
      const std::size_t before = out.size();
      const std::size_t room =
          out.capacity() - before >= kMinRoom ? out.capacity() - before : kStep;
      const uInt step = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
      out.resize(before + step);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z.avail_out = step;
      int rc = deflate(&z, mode);
      out.resize(before + step - z.avail_out);
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return zlibError("gzip", rc, z);
      // With room left over, deflate has taken all input and flushed what the mode asks.
      if (z.avail_out != 0 && z.avail_in == 0 && mode != Z_FINISH) break;
    }
  } while (!in.empty());
  return {};
}

}  // namespace

base::Result<void> GzipWriter::write(std::string_view chunk) {
  if (state_->initCode != Z_OK) return zlibError("gzip", state_->initCode, state_->z);
  if (state_->finished) return base::Error("gzip: write after finish");
  if (chunk.empty()) return {};
  return pump(state_->z, out_, chunk, Z_NO_FLUSH);
}

base::Result<void> GzipWriter::finishWith(const DeflatedTail& tail) {
  if (state_->initCode != Z_OK) return zlibError("gzip", state_->initCode, state_->z);
  if (state_->finished) return base::Error("gzip: write after finish");
  state_->finished = true;
  // A sync flush ends on a byte boundary with no last block yet; the stream's own end is never
  // written, its state is reset before the next use.
  if (auto r = pump(state_->z, out_, {}, Z_SYNC_FLUSH); !r) return r;
  out_ += tail.bytes;
  // For a gzip stream zlib keeps the running CRC-32 of what it took in as adler.
  const auto crc = static_cast<std::uint32_t>(
      crc32_combine(state_->z.adler, tail.crc, static_cast<z_off_t>(tail.length)));
  const auto size = static_cast<std::uint32_t>(state_->z.total_in + tail.length);
  for (const std::uint32_t word : {crc, size}) {
    for (int shift = 0; shift < 32; shift += 8) out_ += static_cast<char>((word >> shift) & 0xff);
  }
  return {};
}

base::Result<void> DeflatedTail::assign(std::string_view text) {
  bytes.clear();
  // Raw deflate (no header or trailer of its own), at the level and with the window and memory
  // of the gzip writer, so the blocks are what that writer would make of the text on its own.
  z_stream z{};
  int rc = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("gzip", rc, z);
  auto done = pump(z, bytes, text, Z_FINISH);
  deflateEnd(&z);
  if (!done) return done;
  crc = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t take = std::min<std::size_t>(rest.size(), UINT_MAX);
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(take)));
    rest.remove_prefix(take);
  }
  length = text.size();
  return {};
}

base::Result<void> GzipWriter::finish() {
  if (state_->initCode != Z_OK) return zlibError("gzip", state_->initCode, state_->z);
  if (state_->finished) return {};
  state_->finished = true;
  return pump(state_->z, out_, {}, Z_FINISH);
}

}  // namespace prom
