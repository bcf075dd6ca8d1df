/*
 * Tests for the Installer's console and post-install log. Each test gets a fresh Installer over a
 * captured string stream, a fake platform and a layout rooted in a new temporary directory. The
 * tests then check the exact bytes written to the stream, the message log, and the log file on
 * disk. The log tests plant plain files, links and FIFOs at the log path before calling
 * readPostlog and writePostlog.
 */
#include "frontend/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "model/text.h"
#include "tests/fake_platform.h"

namespace {

// The erase that report writes before a message when a status line is on screen: a carriage
// return, 79 blanks, and a carriage return.
const std::string kWipe = "\r" + std::string(79, ' ') + "\r";
// status wraps every redraw between these two sequences, hiding the cursor and then showing it
// again.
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

  // Returns what was written since the last call and empties the stream, so each expectation sees
  // only the bytes of the calls after it.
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
  // The Installer holds layout_ by reference, so it still sees the postlog path that the
  // constructor body sets after installer_ is built.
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
  // A warning leaves the status line in place: erase, message, then the same line drawn again.
  EXPECT_EQ(consume(), kWipe + "WARNING: w\n" + "installing x [##  ]");
  EXPECT_EQ(installer_.statusLine, "installing x [##  ]");
}

TEST_F(InstallerTest, ErrorAndInfoClearTheStatusLineFirst) {
  installer_.status("abcd");
  consume();
  installer_.error("e");
  // An error first calls status(""), so four blanks cover "abcd". statusLine is then empty, so no
  // erase or redraw surrounds the message.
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
  // Six blanks pad "short" to the 11 characters of "long status".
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
  // In quiet mode messageLog stays empty and readPostlog was never called, so writePostlog returns
  // before it creates any file.
  EXPECT_EQ(access(layout_.postlog.c_str(), F_OK), -1);
}

TEST_F(InstallerTest, LongMessagesAreCutAt255Characters) {
  std::string long_text(400, 'x');
  installer_.info("%s", long_text.c_str());
  ASSERT_EQ(installer_.messageLog.size(), 1u);
  EXPECT_EQ(installer_.messageLog[0], std::string(255, 'x'));
  installer_.warning("%s", long_text.c_str());
  // The 255-character cut applies to the body; the prefix comes on top of it.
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
  // The 82 characters before the bar exceed the budget of 76, so the width is clamped to 0.
  EXPECT_EQ(installer_.statusLine, label + " []");
}

TEST_F(InstallerTest, PostlogAppendsWithoutReadingAndRewritesAfterReading) {
  installer_.writePostlog();  // nothing logged, nothing read: untouched
  EXPECT_EQ(access(layout_.postlog.c_str(), F_OK), -1);

  writePostlogFile("old one\nold two\npartial");
  installer_.info("new");
  installer_.writePostlog();
  // Without readPostlog, the new lines follow the file's bytes as they stand, so "partial" runs
  // into "new".
  EXPECT_EQ(postlog(), "old one\nold two\npartialnew\n");

  writePostlogFile("old one\nold two\npartial");
  Installer reader(out_, platform_, layout_);
  reader.readPostlog();
  // readPostlog leaves the file as it is; its unterminated last line is left out of the message
  // log and is gone after the rewrite.
  EXPECT_EQ(postlog(), "old one\nold two\npartial");
  EXPECT_EQ(reader.messageLog,
            (std::vector<std::string>{"old one", "old two"}));
  reader.info("new");
  reader.writePostlog();
  EXPECT_EQ(postlog(), "old one\nold two\nnew\n");
}

// A log planted as a link is replaced, never written through; one planted
// as a FIFO neither blocks the reading nor the writing.
TEST_F(InstallerTest, PostlogReplacesWhatWasPlantedAtItsPath) {
  const std::string victim = root_ + "/victim";
  std::ofstream(victim, std::ios::binary) << "keep\n";
  ASSERT_EQ(0, symlink(victim.c_str(), layout_.postlog.c_str()));
  installer_.info("new");
  installer_.writePostlog();
  // The link was never the installer's: what it points to is not taken.
  EXPECT_EQ(postlog(), "new\n");
  struct stat status;
  ASSERT_EQ(0, lstat(layout_.postlog.c_str(), &status));
  EXPECT_TRUE(S_ISREG(status.st_mode));
  std::ifstream in(victim, std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep\n");

  unlink(layout_.postlog.c_str());
  ASSERT_EQ(0, mkfifo(layout_.postlog.c_str(), 0644));
  Installer reader(out_, platform_, layout_);
  // The FIFO is not a regular file, so it reads as empty without blocking.
  reader.readPostlog();
  EXPECT_TRUE(reader.messageLog.empty());
  reader.info("after fifo");
  reader.writePostlog();
  EXPECT_EQ(postlog(), "after fifo\n");
}

// Only the last MiB of a log is kept, cut at a line start.
TEST_F(InstallerTest, PostlogKeepsItsLastMegabyte) {
  std::string line(99, 'x');
  line += '\n';
  std::string old = "first line goes\n";
  while (old.size() < (1u << 20) + 1000) old += line;
  writePostlogFile(old);
  Installer reader(out_, platform_, layout_);
  reader.readPostlog();
  ASSERT_FALSE(reader.messageLog.empty());
  EXPECT_EQ(reader.messageLog.front(), std::string(99, 'x'));
  // Each kept line takes 100 bytes with its newline, so 1 MiB holds at most 10485 of them.
  EXPECT_LE(reader.messageLog.size() * 100, 1u << 20);
}

TEST_F(InstallerTest, MessagesShowControlBytesEscaped) {
  installer_.error("not made for %s", "i386\x1b[2J");
  EXPECT_EQ(installer_.messageLog.back(), "ERROR: not made for i386\\x1b[2J");
  EXPECT_EQ(out_.str().find("\x1b[2J"), std::string::npos);
}

TEST_F(InstallerTest, ReadPostlogWithoutFileStillRewrites) {
  installer_.readPostlog();
  installer_.writePostlog();
  // readPostlog marks the log consumed even with no file, so writePostlog writes an empty file
  // instead of returning early.
  EXPECT_EQ(postlog(), "");
}

}  // namespace
