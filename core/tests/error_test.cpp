#include <gtest/gtest.h>

#include "error.hpp"

namespace velmora {
namespace {

TEST(FormatMessage, FillsPlaceholdersLeftToRight) {
  EXPECT_EQ(format_message("a {} b {} c", {"1", "2"}), "a 1 b 2 c");
  EXPECT_EQ(format_message("{}{}", {"x"}), "x{}");
  EXPECT_EQ(format_message("{\"k\": 1} {}", {"v"}), "{\"k\": 1} v");
}

TEST(ClassifyError, PermissionBeforeNoContext) {
  EXPECT_EQ(classify_error("ERR_PERMISSION: 无权"), ErrorKind::Permission);
  EXPECT_EQ(classify_error(kNoContextMessage), ErrorKind::NoContext);
  EXPECT_EQ(classify_error("ERR_NO_CONTEXT:other"), ErrorKind::Other);
}

}  // namespace
}  // namespace velmora
