/*
 * Tests formatVersion over every release kind, zero and nonzero builds, unknown kind codes and the
 * all-ones value. It also checks the packed layout from makeVersion, and that plain integer
 * comparison orders versions by kind and then build.
 */
#include "model/version.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
  uint32_t major, minor, kind, build;
  const char* text;
};

TEST(VersionTest, FormatsEveryKindAndBuild) {
  const TextCase cases[] = {
      {3, 20, 'f', 1, "3.20.1"},   {3, 20, 'f', 0, "3.20"},
      {3, 20, 'c', 2, "3.20rc2"},  {3, 20, 'a', 0, "3.20alpha"},
      {3, 22, 0, 0, "3.22"},       {3, 20, 0, 5, "3.205"},
      {0, 0, 0, 0, "0.0"},         {3, 20, 'b', 0, "3.20beta"},
      {3, 20, 'b', 7, "3.20beta7"}, {255, 255, 255, 255, "255.255255"},
      {1, 2, 'x', 3, "1.23"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatVersion(makeVersion(c.major, c.minor, c.kind, c.build)),
              c.text);
  }
  // Byte by byte from the top: 3 is 0x03, 20 is 0x14, 'c' is 0x63 and 2 is 0x02.
  EXPECT_EQ(makeVersion(3, 20, 'c', 2), 0x03146302u);
  EXPECT_EQ(formatVersion(0xFFFFFFFFu), "255.255255");
}

// Each result is its own std::string, so an earlier result must keep its text after a later call.
TEST(VersionTest, ResultsStayValidAcrossCalls) {
  std::string first = formatVersion(makeVersion(1, 2, 'f', 3));
  std::string second = formatVersion(makeVersion(4, 5, 'a', 6));
  EXPECT_EQ(first, "1.2.3");
  EXPECT_EQ(second, "4.5alpha6");
}

TEST(VersionTest, OrdersReleaseKindsAndBuilds) {
  const Version ascending[] = {
      makeVersion(3, 20, 0, 5),   makeVersion(3, 20, 'a', 1),
      makeVersion(3, 20, 'b', 2), makeVersion(3, 20, 'c', 1),
      makeVersion(3, 20, 'f', 0), makeVersion(3, 20, 'f', 1),
      makeVersion(3, 21, 'a', 1), makeVersion(4, 0, 0, 0),
  };
  for (size_t i = 1; i < sizeof ascending / sizeof ascending[0]; ++i) {
    SCOPED_TRACE(formatVersion(ascending[i]));
    EXPECT_LT(ascending[i - 1], ascending[i]);
  }
}

}  // namespace
