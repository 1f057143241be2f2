/*
 * Checks that wrapped errors keep their texts and causes at each level, and that Result reports
 * either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

TEST(Error, WrapReadsAsPrefixThenCauseAndKeepsTheCauseKind) {
  const Error exit("exit status 3", ErrorKind::exit);
  const Error once = Error::wrap("获取 ActiveEnterTimestamp 失败: ", exit);
  const Error twice = Error::wrap("outer: ", once);

  EXPECT_EQ(once.text(), "获取 ActiveEnterTimestamp 失败: exit status 3");
  EXPECT_EQ(twice.text(), "outer: 获取 ActiveEnterTimestamp 失败: exit status 3");
  // wrap passes no kind, so the outer error is plain; has still finds exit two causes down.
  EXPECT_EQ(twice.kind(), ErrorKind::plain);
  EXPECT_TRUE(twice.has(ErrorKind::exit));
  ASSERT_NE(twice.cause(), nullptr);
  ASSERT_NE(twice.cause()->cause(), nullptr);
  EXPECT_EQ(twice.cause()->cause()->text(), "exit status 3");
  EXPECT_EQ(twice.cause()->cause()->cause(), nullptr);

  // With no exit error in the chain, the search runs to the null cause and yields false.
  EXPECT_FALSE(Error::wrap("p: ", Error("plain")).has(ErrorKind::exit));
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");

  // With no value to carry, a default-constructed Result<void> means success.
  Result<void> done;
  Result<void> failed = Error("broken");
  EXPECT_TRUE(done.ok());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "broken");
}

}  // namespace
}  // namespace base
