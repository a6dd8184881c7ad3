/*
 * Tests format_message, which fills each {} left to right, leaves any {} beyond the given values
 * in place, and treats braces with text inside as plain text. Also tests classify_error, which
 * picks a kind from a message prefix and falls back to Validation; a CoreError takes its kind from
 * its message unless one is passed.
 */
#include <gtest/gtest.h>

#include "error.hpp"

namespace velmora {
namespace {

TEST(FormatMessage, FillsPlaceholdersLeftToRight) {
  EXPECT_EQ(format_message("a {} b {} c", {"1", "2"}), "a 1 b 2 c");
  EXPECT_EQ(format_message("{}{}", {"x"}), "x{}");
  EXPECT_EQ(format_message("{\"k\": 1} {}", {"v"}), "{\"k\": 1} v");
}

TEST(ClassifyError, KindsByPrefix) {
  EXPECT_EQ(classify_error("ERR_PERMISSION: 无权"), ErrorKind::Permission);
  EXPECT_EQ(classify_error(kNoContextMessage), ErrorKind::NoContext);
  // Only the fixed no-context text is of that kind.
  EXPECT_EQ(classify_error("ERR_NO_CONTEXT:other"), ErrorKind::Validation);
  EXPECT_EQ(classify_error("ERR_GQL_PARSE:x"), ErrorKind::Parse);
  EXPECT_EQ(classify_error("ERR_TEXT2QUERY:x"), ErrorKind::Text2Query);
  EXPECT_EQ(classify_error("Schema 未注册: X"), ErrorKind::Validation);
  EXPECT_EQ(CoreError("ERR_PERMISSION:x").kind(), ErrorKind::Permission);
  EXPECT_EQ(CoreError("x", ErrorKind::Unsupported).kind(), ErrorKind::Unsupported);
}

}  // namespace
}  // namespace velmora
