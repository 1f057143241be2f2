/*
 * Checks the exact text of the variables document, the escaping of JSON strings and the live
 * process's own output. The live figures vary from run to run, so for them only the framing and
 * some of the names are compared.
 */
#include "httpd/vars.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpd/json.h"

namespace httpd {
namespace {

TEST(VarsDocumentTest, FramesEntriesInKeyOrder) {
  // With no entries, the line feeds of the opening and the closing meet, leaving an empty line.
  EXPECT_EQ(varsDocument({}), "{\n\n}\n");
  EXPECT_EQ(varsDocument({{"b", "[1,2]"}, {"a", "\"x\""}, {"c\n", "{}"}}),
            "{\n\"a\": \"x\",\n\"b\": [1,2],\n\"c\\n\": {}\n}\n");
}

TEST(JsonStringTest, IsValidJsonForAnyBytes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"--server=redis,mysqld", R"("--server=redis,mysqld")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"监听端口", "\"监听端口\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe6\x8c", R"("a\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong form
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, c.json) << c.text;
  }
}

TEST(ProcessVarsTest, HoldsTheArgumentVectorAndAllocatorStatistics) {
  std::string expectedArgs = "\"cmdline\": [";
  const std::vector<std::string> args = ::testing::internal::GetArgvs();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) expectedArgs += ",";
    appendJsonString(expectedArgs, args[i]);
  }
  expectedArgs += "],\n";
  const std::string doc = processVars();
  // The 2 skips the opening "{" and line feed; "cmdline" sorts before "memstats", so it must come
  // first.
  EXPECT_EQ(doc.substr(0, 2 + expectedArgs.size()), "{\n" + expectedArgs);
  EXPECT_EQ(doc.substr(2 + expectedArgs.size(), 13), "\"memstats\": {");
  for (const char* name : {"\"arena_bytes\":", "\"in_use_bytes\":", "\"mmap_bytes\":",
                           "\"resident_bytes\":", "\"virtual_bytes\":"}) {
    EXPECT_NE(doc.find(name), std::string::npos) << name;
  }
  // The memstats object's brace, a line feed, then the document's own closing: four characters.
  EXPECT_EQ(doc.substr(doc.size() - 4), "}\n}\n");
}

}  // namespace
}  // namespace httpd
