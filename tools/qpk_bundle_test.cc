#include "tools/qpk_bundle.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_test_fixture.h"

namespace {

TEST_F(QpkTest, BundleOfTwoMembersVerifiesAndKeepsMemberBytes) {
  ASSERT_EQ(kQpkOk, build("/out/one.qpk")) << err_;
  ASSERT_EQ(kQpkOk, qpk({"build", "--name", "two", "--version", "2.1rc1",
                         "--build-time", "1", "-o", path("/out/two.qpk"),
                         path("/tree/etc")}))
      << err_;
  ASSERT_EQ(kQpkOk, qpk({"bundle", "--name", "both", "--version", "1.0",
                         "--build-time", "5", "--list", "tool", "--list",
                         "two", "--note", "two tools", "-o",
                         path("/out/both.qpk"), path("/out/one.qpk"),
                         path("/out/two.qpk")}))
      << err_;
  EXPECT_EQ(kQpkOk, qpk({"verify", path("/out/both.qpk")})) << out_ << err_;
  EXPECT_NE(std::string::npos, out_.find("tool-3.20.1: signature: good"));
  EXPECT_NE(std::string::npos, out_.find("two-2.1rc1: signature: good"));

  // The members' bytes after their file headers end the bundle unchanged.
  std::string bundle = sandbox_.readFile("/out/both.qpk");
  std::string members = sandbox_.readFile("/out/one.qpk").substr(8) +
                        sandbox_.readFile("/out/two.qpk").substr(8);
  ASSERT_GT(bundle.size(), members.size());
  EXPECT_EQ(members, bundle.substr(bundle.size() - members.size()));

  PackageFile file;
  file.path = path("/out/both.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_TRUE(file.isBundle);
  EXPECT_EQ("both", file.name);
  EXPECT_EQ("two tools", file.note);
  ASSERT_EQ(2u, file.members.size());
  EXPECT_EQ("tool", file.members.front()->name);
  EXPECT_EQ("two", file.members.back()->name);

  EXPECT_NE(std::string::npos, out_.find("both-1.0: bundle signature: good"));

  // A reader that wants only the format's own part types (as installers
  // that know nothing of the bundle signature read) passes over it: the
  // bundle's own parts lead straight to the members, whose signatures hold.
  {
    std::istringstream source(bundle);
    PackageReader reader(source, true, nullptr);
    for (int32_t id : {1, 18, 20, 16, 3, 19, 17, 21, 4, 9}) reader.want(id);
    std::vector<int32_t> seen;
    int held = 0;
    while (reader.nextPart() >= 0) {
      seen.push_back(reader.partType());
      if (reader.atPart(PartType::Signature) && reader.verifySignature()) {
        ++held;
      }
    }
    EXPECT_EQ(std::vector<int32_t>({18, 21, 20, 1, 4, 9, 1, 4, 9}), seen);
    EXPECT_EQ(2, held);
  }

  // The bundle's own parts are covered by its own signature, a member by
  // its own.
  flipByte("/out/both.qpk", kFileHeaderSize + kPartHeaderSize);
  EXPECT_EQ(kQpkFailed, qpk({"verify", path("/out/both.qpk")}));
  // The flipped byte is the name's first: "both" became "coth".
  EXPECT_NE(std::string::npos, out_.find("coth-1.0: bundle signature: bad"))
      << out_;
  flipByte("/out/both.qpk", kFileHeaderSize + kPartHeaderSize);
  flipByte("/out/both.qpk", bundle.size() - 1);
  EXPECT_EQ(kQpkFailed, qpk({"verify", path("/out/both.qpk")}));
  EXPECT_NE(std::string::npos, out_.find("two-2.1rc1: signature: bad"));

  // Made unsigned, as tools that sign only the members make bundles, the
  // bundle's own parts are covered by nothing.
  ASSERT_EQ(kQpkOk, qpk({"bundle", "--unsigned", "--name", "both", "--version",
                         "1.0", "-o", path("/out/plain.qpk"),
                         path("/out/one.qpk")}))
      << err_;
  EXPECT_EQ(std::string::npos, out_.find("signed the bundle"));
  EXPECT_EQ(kQpkOk, qpk({"verify", path("/out/plain.qpk")}));
  EXPECT_NE(std::string::npos,
            out_.find("both-1.0: bundle signature: absent"));
  flipByte("/out/plain.qpk", kFileHeaderSize + kPartHeaderSize);
  EXPECT_EQ(kQpkOk, qpk({"verify", path("/out/plain.qpk")}));
}

TEST_F(QpkTest, BundleRefusesMembersThatAreNotSinglePackages) {
  ASSERT_EQ(kQpkOk, build("/out/one.qpk")) << err_;
  ASSERT_EQ(kQpkOk, build("/out/b.qpk", {"--magic-b"})) << err_;
  ASSERT_EQ(kQpkOk, qpk({"bundle", "--name", "inner", "--version", "1.0",
                         "-o", path("/out/inner.qpk"), path("/out/one.qpk")}))
      << err_;
  std::string one = sandbox_.readFile("/out/one.qpk");
  sandbox_.writeFile("/out/cut.qpk", one.substr(0, one.size() - 10));
  for (const char* member :
       {"/out/inner.qpk", "/out/b.qpk", "/out/cut.qpk", "/out/missing.qpk"}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(kQpkFailed,
              qpk({"bundle", "--name", "outer", "--version", "1.0", "-o",
                   path("/out/outer.qpk"), path("/out/one.qpk"),
                   path(member)}));
    EXPECT_NE(std::string::npos, err_.find(path(member))) << err_;
    EXPECT_FALSE(sandbox_.exists("/out/outer.qpk"));
  }
  // A bundle is made with magic A, which its members state too.
  EXPECT_EQ(kQpkUsage, qpk({"bundle", "--magic-b", "--name", "outer",
                            "--version", "1.0", "-o", path("/out/outer.qpk"),
                            path("/out/one.qpk")}));
  EXPECT_NE(std::string::npos, err_.find("--magic-b")) << err_;
  EXPECT_FALSE(sandbox_.exists("/out/outer.qpk"));
}

// One name comes once in a bundle (the installer keeps one record per
// name), and a list entry must name a member, or the installer would pass
// over it in silence.
TEST_F(QpkTest, BundleRefusesTwiceTheSameNameAndListsOfNoMember) {
  ASSERT_EQ(kQpkOk, build("/out/one.qpk")) << err_;
  ASSERT_EQ(kQpkOk, build("/out/again.qpk", {"--version", "3.21"})) << err_;
  const struct {
    const char* what;
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {"the same file twice", {path("/out/one.qpk"), path("/out/one.qpk")},
       "qpk: " + path("/out/one.qpk") + ": a second member named tool (the "
       "first is " + path("/out/one.qpk") + ")\n"},
      {"two versions of one package",
       {path("/out/one.qpk"), path("/out/again.qpk")},
       "qpk: " + path("/out/again.qpk") + ": a second member named tool (the "
       "first is " + path("/out/one.qpk") + ")\n"},
      {"a list entry naming no member",
       {"--list", "tool", "--list", "other", path("/out/one.qpk")},
       "qpk: --list other: names no member of the bundle (tool)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"bundle", "--name", "b", "--version",
                                     "1.0", "-o", path("/out/b.qpk")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(kQpkFailed, qpk(args));
    EXPECT_EQ(c.message, err_);
    EXPECT_FALSE(sandbox_.exists("/out/b.qpk"));
  }
}

}  // namespace
