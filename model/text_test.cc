#include "model/text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TextTest, ControlBytesAndBackslashesAreShownEscaped) {
  EXPECT_EQ(printable(std::string("a\x1b[2J\x07\x7f\t\n\0z", 11)),
            "a\\x1b[2J\\x07\\x7f\\x09\\x0a\\x00z");
  // A backslash of its own could pass for an escape.
  EXPECT_EQ(printable("a\\x1b"), "a\\x5cx1b");
  // Bytes from 0x80 up are names' own bytes (UTF-8 among them).
  EXPECT_EQ(printable("caf\xc3\xa9 ok"), "caf\xc3\xa9 ok");
}

TEST(TextTest, BuildTimeIsUtcCalendarTime) {
  EXPECT_EQ(formatBuildTime(0), "Jan/01/1970 00:00:00");
  EXPECT_EQ(formatBuildTime(1700000000), "Nov/14/2023 22:13:20");
}

}  // namespace
