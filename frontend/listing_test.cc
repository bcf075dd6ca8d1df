#include "frontend/listing.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "frontend/installer.h"
#include "model/package.h"
#include "model/version.h"
#include "store/layout.h"
#include "tests/fake_platform.h"

namespace {

class ListingTest : public ::testing::Test {
 protected:
  ListingTest() : installer_(out_, platform_, layout_) {
    // Listing is pure output: it asks the platform nothing.
    platform_.setUnreachable(true);
  }

  Package& add(const std::string& name, Version version, uint32_t buildTime) {
    auto package = std::make_unique<Package>();
    package->name = name;
    package->version = version;
    package->buildTime = buildTime;
    installer_.installed.push_back(std::move(package));
    return *installer_.installed.back();
  }

  std::string show() {
    showPackages(installer_);
    return out_.str();
  }

  Layout layout_;
  FakePlatform platform_;
  std::ostringstream out_;
  Installer installer_;
};

// Header and separator, written out by hand: Name right in 16, four
// blanks, Version right in 13, a blank, Built right in 20, Note right in 40.
const char kHeader[] =
    "            Name          Version                Built"
    "                                    Note\n"
    "------------------------------------------------------------"
    "----------------------------------\n";

TEST_F(ListingTest, EmptySetPrintsHeaderAndSeparatorOnly) {
  EXPECT_EQ(kHeader, show());
}

TEST_F(ListingTest, PrintsOneRowPerRecordInOrder) {
  Package& tool = add("tool", makeVersion(1, 2, 'f', 3), 1700000000);
  tool.note = "a note";
  Package& member = add("member", makeVersion(6, 40, 'c', 2), 0);
  member.disabled = true;
  member.bundle.name = "bund";
  add("bund", makeVersion(6, 40, 'f', 0), 86399);
  // A name that fills its field and a note longer than its field are
  // written whole, pushing the rest of the row along.
  Package& wide = add("sixteen-chars-xy", 0, 0);
  wide.note = std::string(41, 'n');

  // Each row: name (16), blank, disabled mark (1), bundle mark (2),
  // version (13), blank, build time (20), blank, note (40).
  // clang-format off
  EXPECT_EQ(std::string(kHeader) +
                "            tool" " " " " "  " "        1.2.3" " "
                "Nov/14/2023 22:13:20" " " + std::string(34, ' ') +
                "a note\n"
                "          member" " " "X" "B " "      6.40rc2" " "
                "Jan/01/1970 00:00:00" " " + std::string(40, ' ') + "\n" +
                "            bund" " " " " "  " "         6.40" " "
                "Jan/01/1970 23:59:59" " " + std::string(40, ' ') + "\n" +
                "sixteen-chars-xy" " " " " "  " "          0.0" " "
                "Jan/01/1970 00:00:00" " " + std::string(41, 'n') + "\n",
            show());
  // clang-format on
}

// A note or name planted on flash or carried by a package reaches the
// terminal with its control bytes escaped.
TEST_F(ListingTest, ControlBytesAreShownEscaped) {
  Package& odd = add("bell\x07", makeVersion(1, 0, 'f', 0), 0);
  odd.note = "clear\x1b[2J";
  const std::string text = show();
  EXPECT_NE(std::string::npos, text.find("bell\\x07")) << text;
  EXPECT_NE(std::string::npos, text.find("clear\\x1b[2J")) << text;
  EXPECT_EQ(std::string::npos, text.find_first_of("\x07\x1b")) << text;
}

TEST_F(ListingTest, LargestBuildTimeIsAValidDate) {
  if (sizeof(time_t) < 8) GTEST_SKIP() << "time_t cannot hold 2106";
  add("late", makeVersion(1, 0, 'f', 0), 0xFFFFFFFFu);
  const std::string text = show();
  EXPECT_NE(std::string::npos, text.find("Feb/07/2106 06:28:15")) << text;
}

}  // namespace
