#include "frontend/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/fake_platform.h"

namespace {

const std::string kWipe = "\r" + std::string(79, ' ') + "\r";
const std::string kHide = "\x1b[?25l";
const std::string kShow = "\x1b[?25h";

class InstallerTest : public testing::Test {
 protected:
  InstallerTest() {
    char scratch[] = "/tmp/installer-console-XXXXXX";
    root_ = mkdtemp(scratch);
    layout_ = Layout::rootedAt(root_);
    layout_.postlog = root_ + "/postlog";
  }
  ~InstallerTest() override {
    unlink(layout_.postlog.c_str());
    rmdir(root_.c_str());
  }

  std::string consume() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }
  std::string postlog() {
    std::ifstream in(layout_.postlog, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void writePostlogFile(const std::string& content) {
    std::ofstream(layout_.postlog, std::ios::binary) << content;
  }

  std::string root_;
  Layout layout_;
  std::ostringstream out_;
  FakePlatform platform_;
  Installer installer_{out_, platform_, layout_};
};

TEST_F(InstallerTest, MessagesCarryPrefixesAndAreLogged) {
  installer_.error("bad %s", "thing");
  installer_.warning("careful %d", 3);
  installer_.info("plain");
  EXPECT_EQ(consume(), "ERROR: bad thing\nWARNING: careful 3\nplain\n");
  EXPECT_EQ(installer_.messageLog,
            (std::vector<std::string>{"ERROR: bad thing", "WARNING: careful 3",
                                      "plain"}));
}

TEST_F(InstallerTest, WarningOverProgressRedrawsTheBar) {
  installer_.status("installing x [##  ]");
  consume();
  installer_.warning("w");
  EXPECT_EQ(consume(), kWipe + "WARNING: w\n" + "installing x [##  ]");
  EXPECT_EQ(installer_.statusLine, "installing x [##  ]");
}

TEST_F(InstallerTest, ErrorAndInfoClearTheStatusLineFirst) {
  installer_.status("abcd");
  consume();
  installer_.error("e");
  EXPECT_EQ(consume(), kHide + "\r" + "    " + "\r" + kShow + "ERROR: e\n");
  EXPECT_EQ(installer_.statusLine, "");
  installer_.status("xy");
  consume();
  installer_.info("i");
  EXPECT_EQ(consume(), kHide + "\r  \r" + kShow + "i\n");
}

TEST_F(InstallerTest, ShorterStatusLeavesNoRemainsAndSameTextWritesNothing) {
  installer_.status("long status");
  EXPECT_EQ(consume(), kHide + "\rlong status\r" + kShow);
  installer_.status("short");
  EXPECT_EQ(consume(), kHide + "\rshort      \r" + kShow);
  installer_.status("short");
  EXPECT_EQ(consume(), "");
}

TEST_F(InstallerTest, QuietPrintsAndRecordsNothing) {
  installer_.quiet = true;
  installer_.error("e");
  installer_.warning("w");
  installer_.info("i");
  installer_.status("s");
  installer_.progress("installing x", 1, 2);
  EXPECT_EQ(consume(), "");
  EXPECT_TRUE(installer_.messageLog.empty());
  installer_.writePostlog();
  EXPECT_EQ(access(layout_.postlog.c_str(), F_OK), -1);
}

TEST_F(InstallerTest, LongMessagesAreCutAt255Characters) {
  std::string long_text(400, 'x');
  installer_.info("%s", long_text.c_str());
  ASSERT_EQ(installer_.messageLog.size(), 1u);
  EXPECT_EQ(installer_.messageLog[0], std::string(255, 'x'));
  installer_.warning("%s", long_text.c_str());
  EXPECT_EQ(installer_.messageLog[1], "WARNING: " + std::string(255, 'x'));
}

TEST_F(InstallerTest, ProgressBarIsSeventySevenCharacters) {
  struct Case {
    uint64_t position, total;
    size_t filled;
  } cases[] = {{0, 100, 0}, {50, 100, 28}, {100, 100, 56}, {250, 100, 56},
               {1, 3, 18}};
  // "installing pkg-1.0 [" is 20 characters, which leaves 56 cells.
  const std::string label = "installing pkg-1.0";
  const size_t width = 56;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    installer_.progress(label, c.position, c.total);
    std::string expected = label + " [" + std::string(c.filled, '#') +
                           std::string(width - c.filled, ' ') + "]";
    EXPECT_EQ(installer_.statusLine, expected);
    EXPECT_EQ(installer_.statusLine.size(), 77u);
  }
}

TEST_F(InstallerTest, OverlongLabelGetsAnEmptyBar) {
  std::string label(80, 'n');
  installer_.progress(label, 5, 10);
  EXPECT_EQ(installer_.statusLine, label + " []");
}

TEST_F(InstallerTest, PostlogAppendsWithoutReadingAndRewritesAfterReading) {
  installer_.writePostlog();  // nothing logged, nothing read: untouched
  EXPECT_EQ(access(layout_.postlog.c_str(), F_OK), -1);

  writePostlogFile("old one\nold two\npartial");
  installer_.info("new");
  installer_.writePostlog();
  EXPECT_EQ(postlog(), "old one\nold two\npartialnew\n");

  writePostlogFile("old one\nold two\npartial");
  Installer reader(out_, platform_, layout_);
  reader.readPostlog();
  EXPECT_EQ(postlog(), std::string(4096, '\0'));
  EXPECT_EQ(reader.messageLog,
            (std::vector<std::string>{"old one", "old two"}));
  reader.info("new");
  reader.writePostlog();
  EXPECT_EQ(postlog(), "old one\nold two\nnew\n");
}

TEST_F(InstallerTest, ReadPostlogWithoutFileStillRewrites) {
  installer_.readPostlog();
  installer_.writePostlog();
  EXPECT_EQ(postlog(), "");
}

}  // namespace
