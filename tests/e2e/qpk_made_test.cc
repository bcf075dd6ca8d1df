#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/package_fixtures.h"

namespace {

using e2e::RunResult;
using e2e::TestRoot;

// Packages and bundles made by the real qpk, installed by the real
// installer, run after run.
class QpkMadeTest : public e2e::RootTest {
 protected:

  // Makes a package of one file, bin/<name>, outside flash.
  void buildMember(const std::string& name, const std::string& version) {
    root().writeFile("/rw/tree-" + name + "/bin/" + name, name + " data\n",
                     0755);
    RunResult result = e2e::runQpk(
        {"build", "--name", name, "--version", version, "--build-time", "7",
         "-o", root().host("/rw/" + name + ".qpk"),
         root().host("/rw/tree-" + name)});
    ASSERT_EQ(0, result.status) << result.err;
  }

  // Bundles the members (in order) into /rw/suite.qpk; extra options first.
  void bundle(const std::string& version, std::vector<std::string> extra,
              const std::vector<std::string>& members) {
    std::vector<std::string> args = {"bundle", "--name", "suite", "--version",
                                     version, "--build-time", "7", "-o",
                                     root().host("/rw/suite.qpk")};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& member : members) {
      args.push_back(root().host("/rw/" + member + ".qpk"));
    }
    RunResult result = e2e::runQpk(args);
    ASSERT_EQ(0, result.status) << result.err;
  }

  // Flash as it stands, but for the post-install log, which every run
  // writes, refused or not.
  e2e::Snapshot flashBesidesLog() {
    e2e::Snapshot flash = root().snapshot();
    flash.erase("/flash/postlog");
    return flash;
  }

  RunResult install() {
    return root().run({"-"}, root().readFile("/rw/suite.qpk"));
  }
};

TEST_F(QpkMadeTest, SignedBundleInstallsAndUpgradesAcrossRuns) {
  buildMember("one", "1.0");
  buildMember("two", "1.0");
  bundle("1.0", {"--list", "two"}, {"one", "two"});
  RunResult first = install();
  EXPECT_EQ(0, first.status) << first.out << first.err;
  EXPECT_EQ("installed suite-1.0\n", e2e::messagesOf(first.out));
  EXPECT_EQ("one data\n", root().readFile("/flash/bin/one"));
  // Listed, "two" comes in disabled: its file waits in the aside tree.
  EXPECT_FALSE(root().exists("/flash/bin/two"));
  EXPECT_EQ("suite\n", root().readFile("/flash/var/pdb/two/bundle"));

  // The next version drops "two": signed, the bundle takes it away.
  bundle("1.1", {}, {"one"});
  RunResult second = install();
  EXPECT_EQ(0, second.status) << second.out << second.err;
  // "one" is the very package installed already, and passed over.
  EXPECT_EQ(
      "WARNING: omitting package one-1.0: it is already installed\n"
      "installed suite-1.1\n",
      e2e::messagesOf(second.out));
  EXPECT_FALSE(root().exists("/flash/var/pdb/two"));
  EXPECT_EQ("one data\n", root().readFile("/flash/bin/one"));

  // A byte of the bundle's own header changed (its version) fails it,
  // and flash stays as it was.
  bundle("1.2", {}, {"one"});
  std::string bytes = root().readFile("/rw/suite.qpk");
  bytes[kFileHeaderSize + kPartHeaderSize + 16] ^= 0x01;
  e2e::Snapshot before = flashBesidesLog();
  RunResult forged = root().run({"-"}, bytes);
  EXPECT_NE(0, forged.status);
  EXPECT_NE(std::string::npos, forged.out.find("broken package"))
      << forged.out;
  EXPECT_EQ(before, flashBesidesLog());
}

// Unsigned, as tools that sign only the members make bundles: it installs,
// but a later unsigned version does not drop members, and one named after
// a plain package does not replace it.
TEST_F(QpkMadeTest, UnsignedBundleKeepsToItsLimits) {
  buildMember("one", "1.0");
  buildMember("two", "1.0");
  bundle("1.0", {"--unsigned"}, {"one", "two"});
  RunResult first = install();
  EXPECT_EQ(0, first.status) << first.out << first.err;
  EXPECT_EQ("two data\n", root().readFile("/flash/bin/two"));

  bundle("1.1", {"--unsigned"}, {"one"});
  RunResult second = install();
  EXPECT_EQ(0, second.status) << second.out << second.err;
  EXPECT_EQ(
      "WARNING: omitting package one-1.0: it is already installed\n"
      "WARNING: two-1.0 stays: the unsigned bundle suite-1.1 does not remove "
      "it\ninstalled suite-1.1\n",
      e2e::messagesOf(second.out));
  EXPECT_EQ("two data\n", root().readFile("/flash/bin/two"));
  EXPECT_EQ("suite\n", root().readFile("/flash/var/pdb/two/bundle"));

  // "two" as a plain package cannot be taken over by an unsigned bundle
  // named after it.
  buildMember("two", "2.0");
  RunResult plain = root().run({"-"}, root().readFile("/rw/two.qpk"));
  ASSERT_EQ(0, plain.status) << plain.out << plain.err;
  buildMember("three", "1.0");
  std::vector<std::string> args = {"bundle", "--unsigned", "--name", "two",
                                   "--version", "3.0", "--build-time", "7",
                                   "-o", root().host("/rw/wrap.qpk"),
                                   root().host("/rw/three.qpk")};
  ASSERT_EQ(0, e2e::runQpk(args).status);
  RunResult wrapped = root().run({"-"}, root().readFile("/rw/wrap.qpk"));
  EXPECT_NE(0, wrapped.status);
  EXPECT_NE(std::string::npos,
            wrapped.out.find("WARNING: can not install two-3.0: an unsigned "
                             "bundle does not replace the package two-2.0"))
      << wrapped.out;
  EXPECT_EQ("two data\n", root().readFile("/flash/bin/two"));
  EXPECT_FALSE(root().exists("/flash/bin/three"));
  EXPECT_FALSE(root().exists("/flash/var/pdb/three"));
}

// The magic sits in the file header, which no signature covers; qpk states
// it in the signed flags too, so a package relabelled from one magic to the
// other (to slip in without a database record, or to displace a package of
// its name) is refused, and nothing of it reaches flash.
TEST_F(QpkMadeTest, RelabelledPackageIsRefused) {
  buildMember("one", "1.0");
  std::string bytes = root().readFile("/rw/one.qpk");
  ASSERT_EQ(0, root().run({"-"}, bytes).status);
  buildMember("one", "1.1");
  bytes = root().readFile("/rw/one.qpk");
  storeLe32(reinterpret_cast<uint8_t*>(&bytes[0]), kMagicB);
  e2e::Snapshot before = flashBesidesLog();
  RunResult relabelled = root().run({"-"}, bytes);
  EXPECT_NE(0, relabelled.status);
  EXPECT_EQ(
      "ERROR: installation of one-1.1 failed: broken package\n"
      "ERROR: installation cancelled, nothing was changed\n",
      e2e::messagesOf(relabelled.out));
  // one-1.0 and its record stay as they were.
  EXPECT_EQ(before, flashBesidesLog());
}

// The installer built with INSTALLER_REQUIRE_SIGNED_BUNDLES refuses a
// bundle without a bundle signature and takes a signed one.
TEST_F(QpkMadeTest, SignedOnlyBuildRefusesUnsignedBundles) {
  const std::string signedOnly = e2e::signedOnlyInstallerBinary();
  ASSERT_FALSE(signedOnly.empty());
  buildMember("one", "1.0");
  bundle("1.0", {"--unsigned"}, {"one"});
  e2e::Snapshot before = flashBesidesLog();
  RunResult refused =
      root().runBuild(signedOnly, {"-"}, root().readFile("/rw/suite.qpk"));
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ(
      "ERROR: can not install suite-1.0: the bundle is not signed\n"
      "ERROR: installation cancelled, nothing was changed\n",
      e2e::messagesOf(refused.out));
  EXPECT_EQ(before, flashBesidesLog());

  bundle("1.0", {}, {"one"});
  RunResult taken =
      root().runBuild(signedOnly, {"-"}, root().readFile("/rw/suite.qpk"));
  EXPECT_EQ(0, taken.status) << taken.out << taken.err;
  EXPECT_EQ("one data\n", root().readFile("/flash/bin/one"));
}

// The author's way through the README: a tree with a recipe beside it,
// built, inspected as JSON, verified, dropped into the package directory,
// installed by a directory run and listed.
TEST_F(QpkMadeTest, TreeWithARecipeGoesAllTheWayToTheListing) {
  root().writeFile("/rw/hello/bin/hello", "#!/bin/sh\necho hello\n", 0755);
  root().writeFile("/rw/hello.recipe",
                   "# beside the tree\nname = hello\nversion = 1.0\n"
                   "note = says hello\n");
  RunResult built = e2e::runQpk({"build", "--build-time", "7", "-o",
                                 root().host("/rw/hello-1.0.qpk"),
                                 root().host("/rw/hello")});
  ASSERT_EQ(0, built.status) << built.err;
  EXPECT_NE(std::string::npos, built.out.find("using recipe")) << built.out;
  RunResult json =
      e2e::runQpk({"inspect", "--json", root().host("/rw/hello-1.0.qpk")});
  EXPECT_EQ(0, json.status) << json.err;
  EXPECT_NE(std::string::npos, json.out.find("\"note\": \"says hello\""))
      << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"verified\": true"));
  EXPECT_EQ(0, e2e::runQpk({"verify", root().host("/rw/hello-1.0.qpk")})
                   .status);

  root().addPackage("hello-1.0.qpk", root().readFile("/rw/hello-1.0.qpk"));
  RunResult installed = root().run({});
  EXPECT_EQ(0, installed.status) << installed.out;
  EXPECT_EQ("installed hello-1.0\n", e2e::messagesOf(installed.out));
  EXPECT_EQ("#!/bin/sh\necho hello\n", root().readFile("/flash/bin/hello"));
  RunResult listed = root().run({"--show"});
  EXPECT_EQ(0, listed.status);
  EXPECT_NE(std::string::npos, listed.out.find("hello")) << listed.out;
  EXPECT_NE(std::string::npos, listed.out.find("1.0")) << listed.out;
}

}  // namespace
