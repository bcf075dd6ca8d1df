/*
 * Tests parentDir, makeDirs, makeTempFile, copyFile and Spinner. File paths go through
 * sandbox_.path under "/flash" and "/ram", and the spinner reads a FakePlatform whose ticks the
 * test sets by hand. The copy tests check content, permission bits and the directory listing
 * afterwards, so a leftover temporary file shows up as an extra name.
 */
#include "store/file_util.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_platform.h"
#include "tests/sandbox.h"

namespace {

class FileUtilTest : public ::testing::Test {
 protected:
  // Returns 0 when stat fails, so a missing file fails the mode expectation instead of passing by
  // accident.
  mode_t modeOf(const std::string& routerPath) {
    struct stat status;
    if (stat(sandbox_.path(routerPath).c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
  }

  bool copy(const std::string& from, const std::string& to,
            Spinner* spinner = nullptr) {
    return copyFile(sandbox_.path(from), sandbox_.path(to), spinner);
  }

  Sandbox sandbox_{"/flash", "/ram"};
};

TEST(ParentDirTest, DropsTrailingSlashesThenTheLastComponent) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/flash/var/pdb/x/", "/flash/var/pdb"},
      {"/flash/var/pdb/x", "/flash/var/pdb"},
      {"/flash/var/pdb/x///", "/flash/var/pdb"},
      {"/flash", "/"},
      {"/", "."},
      {"", "."},
      {"image", "."},
      {"a/b", "a"},
  };
  // A path with no slash, "/" or "" gives "."; a single top-level component gives "/".
  for (const Case& c : cases) {
    EXPECT_EQ(c.parent, parentDir(c.path)) << "path \"" << c.path << "\"";
  }
}

TEST_F(FileUtilTest, MakeDirsCreatesEveryMissingParent) {
  makeDirs(sandbox_.path("/flash/a/b/c"));
  EXPECT_EQ(std::vector<std::string>{"c"}, sandbox_.list("/flash/a/b"));
  // An existing chain is left as it is.
  ASSERT_TRUE(sandbox_.writeFile("/flash/a/b/c/keep", "k"));
  makeDirs(sandbox_.path("/flash/a/b/c"));
  EXPECT_EQ("k", sandbox_.readFile("/flash/a/b/c/keep"));
}

TEST_F(FileUtilTest, MakeTempFileTakesAnyDirectoryLength) {
  // Far past any fixed-size name buffer.
  std::string deep = "/flash";
  // Components 0 to 9 add 12 characters each and 10 to 19 add 13 each, so the directory is 256
  // characters long including "/flash".
  for (int i = 0; i < 20; ++i) deep += "/directory-" + std::to_string(i);
  ASSERT_TRUE(sandbox_.makeDir(deep));
  std::string temporary;
  int fd = makeTempFile(sandbox_.path(deep), &temporary);
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  EXPECT_EQ(sandbox_.path(deep), parentDir(temporary));
  // rfind starting at position 0 returns 0 only when temporary begins with the prefix.
  EXPECT_EQ(0u, temporary.rfind(sandbox_.path(deep) + "/tmp", 0));
  // The extra 10 characters are "/", "tmp" and the six characters mkstemp fills in.
  EXPECT_EQ(sandbox_.path(deep).size() + 10, temporary.size());
}

TEST_F(FileUtilTest, CopyKeepsContentAndPermissionBits) {
  // Three chunks, the last one short.
  std::string content;
  // 40000 bytes split as 16384 + 16384 + 7232, so copyBytes reads two full chunks and one short
  // one.
  for (int i = 0; i < 40000; ++i) content += static_cast<char>(i * 7);
  ASSERT_TRUE(sandbox_.writeFile("/ram/source", content, 0751));
  ASSERT_TRUE(sandbox_.writeFile("/flash/target", "old", 0600));

  EXPECT_TRUE(copy("/ram/source", "/flash/target"));
  EXPECT_EQ(content, sandbox_.readFile("/flash/target"));
  // mkstemp creates the file as 0600 and the old target was also 0600, so 0751 can only come from
  // fchmod copying the source's bits.
  EXPECT_EQ(0751u, modeOf("/flash/target"));
  EXPECT_EQ(content, sandbox_.readFile("/ram/source"));
  // The single name shows the temporary file was renamed into place rather than left beside the
  // target.
  EXPECT_EQ(std::vector<std::string>{"target"}, sandbox_.list("/flash"));
}

TEST_F(FileUtilTest, FailedCopyLeavesNothingUnderTheFinalName) {
  ASSERT_TRUE(sandbox_.makeDir("/ram/directory"));
  ASSERT_TRUE(sandbox_.writeFile("/ram/source", "data"));
  ASSERT_EQ(0, mkfifo(sandbox_.path("/ram/fifo").c_str(), 0644));
  ASSERT_EQ(0, symlink(sandbox_.path("/ram/source").c_str(),
                       sandbox_.path("/ram/link").c_str()));
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
  } cases[] = {
      {"missing source", sandbox_.path("/ram/none"), sandbox_.path("/flash/x")},
      {"source is a directory", sandbox_.path("/ram/directory"),
       sandbox_.path("/flash/x")},
      // A FIFO would never end, and a link is no file the installer made.
      {"source is a FIFO", sandbox_.path("/ram/fifo"), sandbox_.path("/flash/x")},
      {"source is a link", sandbox_.path("/ram/link"), sandbox_.path("/flash/x")},
      {"destination directory missing", sandbox_.path("/ram/source"),
       sandbox_.path("/flash/none/x")},
      // Regular, readable, and fails at the first read (address 0 is not
      // mapped): a copy that breaks after it has begun.
      {"read error", "/proc/self/mem", sandbox_.path("/flash/x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(copyFile(c.source, c.destination, nullptr));
    // /flash must stay empty after every case, which shows neither the destination nor a temporary
    // file survived the failure.
    EXPECT_TRUE(sandbox_.list("/flash").empty());
  }
}

TEST_F(FileUtilTest, CopyOntoFullDiskKeepsTheOldFile) {
  SKIP_WITHOUT_TMPFS();
  // The 16-page tmpfs cannot hold the 20-page source, so a write fails part-way; the rename never
  // happens and the temporary file is unlinked.
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash/small", 16 * 4096));
  ASSERT_TRUE(sandbox_.writeFile("/flash/small/target", "old"));
  ASSERT_TRUE(sandbox_.writeFile("/ram/big", std::string(20 * 4096, 'b')));

  EXPECT_FALSE(copy("/ram/big", "/flash/small/target"));
  EXPECT_EQ("old", sandbox_.readFile("/flash/small/target"));
  EXPECT_EQ(std::vector<std::string>{"target"},
            sandbox_.list("/flash/small"));
}

TEST_F(FileUtilTest, CopyTurnsTheSpinnerOncePerChunk) {
  FakePlatform platform;
  std::ostringstream console;
  Spinner spinner(platform, console);
  // Five chunks, one advance after each.
  ASSERT_TRUE(sandbox_.writeFile("/ram/source", std::string(5 * 16384, 's')));
  ASSERT_TRUE(copy("/ram/source", "/flash/target", &spinner));
  // Each of the five non-empty reads calls advance once, and the final zero-length read does not.
  // The first advance reads the clock to set lastTick_; each later one reads it for the
  // comparison, giving 5 calls.
  EXPECT_EQ(5, platform.callCount("uptimeTicks"));
  // The clock stood still: only the first mark is drawn.
  EXPECT_EQ("|", console.str());
}

TEST(SpinnerTest, StepsAtMostOncePerTwentyTicks) {
  FakePlatform platform;
  std::ostringstream console;
  Spinner spinner(platform, console);
  // Ticks since the first step, and what each advance adds.
  struct Step {
    uint32_t ticks;
    const char* drawn;
  } steps[] = {
      {0, "|"},      {20, ""},      {21, "\b/"},  {40, ""},
      {41, "\b-"},   {61, "\b\\"},  {81, "\b|"},  {101, "\b/"},
      // A long pause: the mark catches up one step per call.
      {200, "\b-"},  {200, "\b\\"}, {200, "\b|"}, {200, "\b/"},
      {200, ""},
  };
  // The start is nonzero because a lastTick_ of 0 means nothing has been shown yet. Starting from
  // 0, every advance would print a fresh mark with no backspace.
  const uint32_t start = 30000;
  size_t shown = 0;
  for (const Step& step : steps) {
    platform.setTicks(start + step.ticks);
    spinner.advance();
    std::string all = console.str();
    // substr(shown) isolates what this advance added. For example, at tick 21 the difference is 21
    // > 20, so "/" is drawn and lastTick_ moves to start + 20. At tick 200 the four catch-up calls
    // move lastTick_ to start + 180, and the fifth call sees a difference of exactly 20 and draws
    // nothing.
    EXPECT_EQ(step.drawn, all.substr(shown)) << "at tick " << step.ticks;
    shown = all.size();
  }
}

}  // namespace
