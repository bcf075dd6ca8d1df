/*
 * Table-driven tests for the name checks. Each table pairs an input with the expected verdict or
 * output, and a loop feeds every case to the function under test. Package names, entry names and
 * normalization each get their own table and test.
 */
#include "model/names.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

// One case: the input name and whether the check must accept it. Both the package-name and
// entry-name tables use it.
struct NameCase {
  std::string name;
  bool safe;
};

TEST(NamesTest, PackageNames) {
  const NameCase cases[] = {
      {"system", true},
      {"a", true},
      {"quandrel-extra", true},
      {"sixteen-bytes-ok", true},  // the longest name a header holds
      {"v1.2_beta+x", true},
      {"a..", true},
      {"a.image", true},
      {"images", true},
      {std::string("caf\xc3\xa9"), true},  // bytes above 0x7F are allowed
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      // The loader passes over names beginning with "."; "image" is where
      // the database keeps a received package.
      {".hid", false},
      {"..a", false},
      {"image", false},
      {"/", false},
      {"../etc", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\x1f", false},
      {"a\x7f", false},
  };
  for (const NameCase& c : cases) {
    // Every failure from the check below carries the case's name, since the loop alone would not
    // show which row failed.
    SCOPED_TRACE("name \"" + c.name + "\"");
    EXPECT_EQ(c.safe, isSafePackageName(c.name));
  }
}

TEST(NamesTest, EntryNames) {
  // Leading or doubled slashes and "." components pass here because normalization drops them
  // later. A ".." component fails wherever it stands, as does any name whose last component is
  // empty or ".".
  const NameCase cases[] = {
      {"bin/tool", true},
      {"/bin/tool", true},
      {"tool", true},
      {"a//b", true},
      {"./bin/tool", true},
      {"lib/..so", true},
      {"lib/so..", true},
      {"...", true},
      {"etc/.profile", true},
      {std::string(300, 'x'), true},
      {"", false},
      {"/", false},
      {"//", false},
      {".", false},
      {"/.", false},
      {"bin/", false},
      {"bin/.", false},
      {"..", false},
      {"../etc/passwd", false},
      {"/../etc/passwd", false},
      {"bin/../../x", false},
      {"bin/..", false},
      {"a/../b", false},
      {"bin/my tool", false},
      {"bin/tool\n", false},
      {"bin/\ttool", false},
      {std::string("bin/tool\0.so", 12), false},
      {"bin/\x1b[2J", false},
      {"bin/\x7f", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    EXPECT_EQ(c.safe, isSafeEntryName(c.name));
  }
}

TEST(NamesTest, NormalizedEntryNames) {
  // Pairs of input and expected output. ".profile" and "..." come through whole because only
  // components exactly "." or empty are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"bin/tool", "bin/tool"},       {"/bin/tool", "bin/tool"},
      {"//bin//tool", "bin/tool"},    {"./bin/./tool", "bin/tool"},
      {"bin/.profile", "bin/.profile"}, {"...", "..."},
      {"var/./pdb//x", "var/pdb/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.first + "\"");
    EXPECT_EQ(c.second, normalizedEntryName(c.first));
  }
}

}  // namespace
