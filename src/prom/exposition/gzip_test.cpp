#include "prom/exposition/gzip.h"
#include "prom/exposition/gunzip_for_tests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

// Counts the allocations of this test binary, to see what a writer allocates.
namespace {
std::atomic<long> allocations{0};
}  // namespace

// The replacements pair new with delete through malloc and free, which g++ cannot tell once
// it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace prom {
namespace {

std::string compress(const std::vector<std::string>& chunks) {
  std::string out;
  GzipWriter w(out);
  for (const auto& c : chunks) EXPECT_TRUE(w.write(c).ok());
  EXPECT_TRUE(w.finish().ok());
  return out;
}

TEST(Gzip, RoundTripsChunkedInput) {
  std::mt19937 rng(7);
  std::string noise(200 * 1024, '\0');  // incompressible: output spans many zlib steps
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "process_open_fds 12\n";

  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"empty", {}},
      {"empty chunks", {"", ""}},
      {"one byte", {"x"}},
      {"text in pieces", {text.substr(0, 4096), text.substr(4096, 1), text.substr(4097)}},
      {"noise", {noise}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    for (const auto& s : c.chunks) joined += s;
    std::string gz = compress(c.chunks);
    ASSERT_GE(gz.size(), 18u);  // header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    auto back = gunzip(gz);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, joined);
  }
  EXPECT_LT(compress({text}).size(), text.size() / 20);
}

// A stream ended with a tail deflated ahead of time reads back as the text written, then the
// tail's; the trailer's CRC and length (checked by the reader) cover both.
TEST(Gzip, EndsWithATailDeflatedAheadOfTime) {
  std::mt19937 rng(11);
  std::string noise(100 * 1024, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "systemd_service_status{service=\"a\"} 1\n";
  const struct {
    const char* name;
    std::string head, tail;
  } cases[] = {
      {"both", "process_open_fds 12\n", text},
      {"no head", "", text},
      {"no tail", text, ""},
      {"neither", "", ""},
      {"noise both sides", noise, noise},
      {"the tail repeats the head", text, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeflatedTail tail;
    ASSERT_TRUE(tail.assign(c.tail).ok());
    // Twice through one writer state, as scrapes reuse it.
    for (int round = 0; round < 2; ++round) {
      std::string gz;
      GzipWriter w(gz);
      ASSERT_TRUE(w.write(c.head).ok());
      ASSERT_TRUE(w.finishWith(tail).ok());
      EXPECT_FALSE(w.write("more").ok());
      auto back = gunzip(gz);
      ASSERT_TRUE(back.ok()) << back.error().text();
      EXPECT_EQ(*back, c.head + c.tail);
    }
  }
}

TEST(Gzip, WriteAfterFinishFailsAndFinishIsIdempotent) {
  std::string out;
  GzipWriter w(out);
  ASSERT_TRUE(w.write("abc").ok());
  ASSERT_TRUE(w.finish().ok());
  std::size_t size = out.size();
  EXPECT_TRUE(w.finish().ok());
  EXPECT_EQ(out.size(), size);
  EXPECT_FALSE(w.write("more").ok());
}

// Writers reuse a thread's zlib stream; two alive at once must not share one.
TEST(Gzip, WritersAliveTogetherStaySeparate) {
  compress({"warm the thread's spare stream"});
  std::string a, b;
  {
    GzipWriter wa(a);
    GzipWriter wb(b);
    ASSERT_TRUE(wa.write("first ").ok());
    ASSERT_TRUE(wb.write("second ").ok());
    ASSERT_TRUE(wa.write("body").ok());
    ASSERT_TRUE(wb.write("body").ok());
    ASSERT_TRUE(wb.finish().ok());
    ASSERT_TRUE(wa.finish().ok());
  }
  EXPECT_EQ(gunzip(a).value(), "first body");
  EXPECT_EQ(gunzip(b).value(), "second body");
  EXPECT_EQ(gunzip(compress({"again"})).value(), "again");
}

// A thread's writers after its first reuse its zlib stream: making one per body costs more than
// compressing a body does. Such a writer allocates nothing in room the caller reserved.
TEST(Gzip, ALaterWriterOnAThreadMakesNoStreamOfItsOwn) {
  compress({"warm the thread's spare stream"});
  std::string out;
  out.reserve(64 * 1024);
  const long before = allocations;
  {
    GzipWriter w(out);
    ASSERT_TRUE(w.write("a body, a body, a body").ok());
    ASSERT_TRUE(w.finish().ok());
  }
  EXPECT_EQ(allocations - before, 0);
  EXPECT_EQ(gunzip(out).value(), "a body, a body, a body");
}

TEST(Gzip, GunzipRejectsDamagedStreams) {
  std::string gz = compress({"hello, hello, hello"});
  EXPECT_FALSE(gunzip(gz.substr(0, gz.size() - 4)).ok());  // trailer cut
  EXPECT_FALSE(gunzip("not gzip at all").ok());
  std::string bad = gz;
  bad[bad.size() - 8] ^= 1;  // CRC
  EXPECT_FALSE(gunzip(bad).ok());
  EXPECT_FALSE(gunzip(gz + "x").ok());
}

}  // namespace
}  // namespace prom
