#include "tools/qpk_build.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/version.h"
#include "pkgfile/package_reader.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_test_fixture.h"

namespace {

TEST_F(QpkTest, BuiltPackageReadsBackThroughTheInstallersReader) {
  sandbox_.writeFile("/out/image", std::string("IMG\0DATA", 8));
  ASSERT_EQ(kQpkOk,
            build("/out/tool.qpk",
                  {"--arch", "powerpc", "--flags", "0x3", "--note",
                   "tool for tests", "--text2", "t2", "--text24", "t24",
                   "--depends", "system>=3.20", "--depends", "libc",
                   "--provides", "shell=1.0..2.0:-1", "--conflicts",
                   "oldtool<=1.0", "--image", path("/out/image"),
                   "--variant", "/bin/tool=3"}))
      << err_;

  PackageFile file;
  file.path = path("/out/tool.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_EQ("tool", file.name);
  EXPECT_EQ(makeVersion(3, 20, 'f', 1), file.version);
  EXPECT_EQ(1700000000u, file.buildTime);
  // The flags given, and the magic the package is made with.
  EXPECT_EQ(0x3u | kFlagMadeMagicA, file.flags);
  EXPECT_EQ("powerpc", file.architecture);
  EXPECT_EQ("tool for tests", file.note);
  EXPECT_EQ("t2", file.text2);
  EXPECT_EQ("t24", file.text24);
  EXPECT_TRUE(file.keepsImage);
  EXPECT_FALSE(file.isBundle);
  EXPECT_FALSE(file.magicB);
  ASSERT_EQ(2u, file.depends.size());
  EXPECT_EQ("system", file.depends[0].name);
  EXPECT_EQ(makeVersion(3, 20, 'f', 0), file.depends[0].minVersion);
  EXPECT_EQ("libc", file.depends[1].name);
  ASSERT_EQ(1u, file.provides.size());
  EXPECT_EQ(-1, file.provides[0].precedence);
  EXPECT_EQ(makeVersion(2, 0, 'f', 0), file.provides[0].maxVersion);
  ASSERT_EQ(1u, file.conflicts.size());
  EXPECT_EQ(makeVersion(1, 0, 'f', 0), file.conflicts[0].maxVersion);

  // Files sorted by path, modes from the tree, the variant where asked.
  std::vector<Entry> entries = filesOf("/out/tool.qpk");
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("bin/tool", entries[0].name);
  EXPECT_EQ(0100755, entries[0].mode);
  EXPECT_EQ(3u, entries[0].variant);
  EXPECT_EQ("#!/bin/sh\necho tool\n", entries[0].data);
  EXPECT_EQ("etc/tool.conf", entries[1].name);
  EXPECT_EQ(0100640, entries[1].mode);
  EXPECT_EQ(0u, entries[1].variant);
  EXPECT_EQ("level=3\n", entries[1].data);
}

TEST_F(QpkTest, MagicBIsStatedInTheSignedFlags) {
  ASSERT_EQ(kQpkOk, build("/out/b.qpk", {"--magic-b"})) << err_;
  PackageFile file;
  file.path = path("/out/b.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_TRUE(file.magicB);
  EXPECT_EQ(kFlagMadeMagicB, file.flags);
  EXPECT_EQ("i386", file.architecture);
  EXPECT_FALSE(file.keepsImage);
  EXPECT_TRUE(file.depends.empty());
}

TEST_F(QpkTest, BuildTimeComesFromSourceDateEpoch) {
  ASSERT_EQ(0, setenv("SOURCE_DATE_EPOCH", "1234567890", 1));
  int status = qpk({"build", "--name", "tool", "--version", "1.0", "-o",
                    path("/out/a.qpk"), path("/tree")});
  int again = qpk({"build", "--name", "tool", "--version", "1.0", "-o",
                   path("/out/b.qpk"), path("/tree")});
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(kQpkOk, status);
  ASSERT_EQ(kQpkOk, again);
  PackageFile file;
  file.path = path("/out/a.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_EQ(1234567890u, file.buildTime);
  // Same tree, same time: the same bytes, signature included.
  EXPECT_EQ(sandbox_.readFile("/out/a.qpk"), sandbox_.readFile("/out/b.qpk"));
}

TEST_F(QpkTest, BadInputFailsWithoutOutput) {
  sandbox_.writeFile("/out/plain", "x");
  const struct {
    const char* what;
    int status;
    std::vector<std::string> args;
  } cases[] = {
      {"missing dir", kQpkFailed,
       {"--name", "tool", "--version", "1.0", path("/nowhere")}},
      {"dir is a file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", path("/out/plain")}},
      {"bad version", kQpkFailed,
       {"--name", "tool", "--version", "3.2x", path("/tree")}},
      {"long name", kQpkFailed,
       {"--name", "seventeen-bytes-x", "--version", "1.0", path("/tree")}},
      {"name with slash", kQpkFailed,
       {"--name", "a/b", "--version", "1.0", path("/tree")}},
      {"bad entry", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--depends", "x>",
        path("/tree")}},
      {"bad flags", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--flags", "-1", path("/tree")}},
      {"bad build time", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--build-time", "4294967296",
        path("/tree")}},
      {"variant of a missing file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--variant", "bin/none=2",
        path("/tree")}},
      {"variant out of range", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--variant", "bin/tool=256",
        path("/tree")}},
      {"missing key file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--key", path("/out/nokey"),
        path("/tree")}},
      {"missing image", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--image", path("/out/noimg"),
        path("/tree")}},
      {"no name", kQpkUsage, {"--version", "1.0", path("/tree")}},
      {"unknown option", kQpkUsage,
       {"--name", "tool", "--version", "1.0", "--colour", path("/tree")}},
      {"option without value", kQpkUsage,
       {path("/tree"), "--name", "tool", "--version"}},
      {"two trees", kQpkUsage,
       {"--name", "tool", "--version", "1.0", path("/tree"), path("/tree")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"build", "-o", path("/out/result.qpk")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(c.status, qpk(args));
    EXPECT_FALSE(err_.empty());
    EXPECT_FALSE(sandbox_.exists("/out/result.qpk"));
  }
  // No temporary file stays behind either.
  EXPECT_EQ(std::vector<std::string>{"plain"}, sandbox_.list("/out"));
}

TEST_F(QpkTest, TreeWithSpecialFilesOrUnsafeNamesIsRefused) {
  ASSERT_EQ(0, symlink("tool", path("/tree/bin/link").c_str()));
  EXPECT_EQ(kQpkFailed, build("/out/tool.qpk"));
  EXPECT_NE(std::string::npos, err_.find("not a regular file")) << err_;
  unlink(path("/tree/bin/link").c_str());

  sandbox_.writeFile("/tree/bin/with space", "x");
  EXPECT_EQ(kQpkFailed, build("/out/tool.qpk"));
  EXPECT_FALSE(sandbox_.exists("/out/tool.qpk"));
}

TEST_F(QpkTest, FailedBuildKeepsThePreviousOutput) {
  sandbox_.writeFile("/out/tool.qpk", "previous");
  EXPECT_EQ(kQpkFailed, build("/out/tool.qpk", {"--variant", "nope=1"}));
  EXPECT_EQ("previous", sandbox_.readFile("/out/tool.qpk"));
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk")) << err_;
  EXPECT_NE("previous", sandbox_.readFile("/out/tool.qpk"));
}

}  // namespace
