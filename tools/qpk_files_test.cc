/*
 * Tests the file helpers writeFileSafely and readWholeFile against a sandbox that exposes only
 * "/out". The tests check that whole byte strings round-trip, that the umask narrows the requested
 * mode, that replacing is allowed only when asked for, and that every failure leaves the target
 * untouched with no stray temporary file beside it.
 */
#include "tools/qpk_files.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sandbox.h"

namespace {

class QpkFilesTest : public ::testing::Test {
 protected:
  QpkFilesTest() : sandbox_({"/out"}) {}

  std::string path(const std::string& routerPath) const {
    return sandbox_.path(routerPath);
  }

  // Returns only the permission bits, 07777, so the comparisons ignore the file-type bits; 0 when
  // stat fails.
  unsigned modeOf(const std::string& routerPath) const {
    struct stat status;
    if (::stat(path(routerPath).c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
  }

  Sandbox sandbox_;
};

TEST_F(QpkFilesTest, WritesWholeFilesWithTheModeThroughTheUmask) {
  // The length is given explicitly so the embedded NUL and the 0xff byte are kept, which proves
  // the write is binary-safe.
  const std::string bytes("a\0b\xff\n", 5);
  // With umask 027 the requested 0666 comes out as 0640; the old umask is restored before any
  // assertion can return early.
  mode_t saved = ::umask(027);
  std::string error;
  bool wrote = writeFileSafely(path("/out/new"), bytes, 0666, false, &error);
  ::umask(saved);
  ASSERT_TRUE(wrote) << error;
  EXPECT_EQ(bytes, sandbox_.readFile("/out/new"));
  EXPECT_EQ(0640u, modeOf("/out/new"));

  std::string back;
  ASSERT_TRUE(readWholeFile(path("/out/new"), &back, &error)) << error;
  EXPECT_EQ(bytes, back);

  // The last argument true allows replacing the existing file; the empty content and the new mode
  // 0600 must both take effect.
  ASSERT_TRUE(writeFileSafely(path("/out/new"), "", 0600, true, &error))
      << error;
  EXPECT_EQ("", sandbox_.readFile("/out/new"));
  EXPECT_EQ(0600u, modeOf("/out/new"));
  // Only "new" is in the directory, so no temporary file from either write was left behind.
  EXPECT_EQ(std::vector<std::string>{"new"}, sandbox_.list("/out"));
}

TEST_F(QpkFilesTest, FailuresLeaveTheTargetAsItWasAndNoTemporaryFile) {
  sandbox_.writeFile("/out/kept", "old", 0644);
  std::string error;
  // With replacing off, an existing target is refused, and its content and mode stay as they were.
  EXPECT_FALSE(writeFileSafely(path("/out/kept"), "new", 0600, false, &error));
  EXPECT_EQ(path("/out/kept") + " already exists", error);
  EXPECT_EQ("old", sandbox_.readFile("/out/kept"));
  EXPECT_EQ(0644u, modeOf("/out/kept"));

  EXPECT_FALSE(
      writeFileSafely(path("/out/none/file"), "new", 0644, true, &error));
  // find returning 0 means the message starts with this prefix; the system's reason follows the
  // colon.
  EXPECT_EQ(0u, error.find("cannot create a file beside " +
                           path("/out/none/file") + ": "))
      << error;

  // A directory in the way cannot be replaced by the rename.
  ASSERT_TRUE(sandbox_.makeDir("/out/dir"));
  EXPECT_FALSE(writeFileSafely(path("/out/dir"), "new", 0644, true, &error));
  EXPECT_EQ(0u, error.find("cannot create " + path("/out/dir") + ": "))
      << error;
  // The listing shows that none of the three failed writes left a temporary file.
  EXPECT_EQ((std::vector<std::string>{"dir", "kept"}), sandbox_.list("/out"));
}

TEST_F(QpkFilesTest, ReadingAMissingFileNamesIt) {
  std::string content = "untouched", error;
  EXPECT_FALSE(readWholeFile(path("/out/missing"), &content, &error));
  EXPECT_EQ(path("/out/missing") + ": No such file or directory", error);
  // A failed read leaves the output string as it was.
  EXPECT_EQ("untouched", content);
}

}  // namespace
