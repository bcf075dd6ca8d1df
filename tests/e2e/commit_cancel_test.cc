#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/change_set.h"
#include "store/layout.h"
#include "tests/e2e/harness.h"
#include "tests/fake_platform.h"

namespace {

using e2e::RunResult;
using e2e::TestRoot;

// Large enough that copying it from "/ram" to "/flash" takes many chunks.
const std::string& bigData() {
  static const std::string data = [] {
    std::string text;
    for (int i = 0; text.size() < 200 * 1024; ++i) {
      text += "line " + std::to_string(i) + "\n";
    }
    return text;
  }();
  return data;
}

std::string argsLabel(const std::vector<std::string>& args) {
  std::string label;
  for (const std::string& arg : args) label += arg + " ";
  return label;
}

class CommitCancelTest : public testing::Test {
 protected:
  void SetUp() override { E2E_REQUIRE_ROOTS(); }

  // Puts a few files on flash, then, inside the root, stages with the
  // installer's own change set what a "--safe" run would leave: two new
  // files staged in "/ram" (so committing them is a copy across file
  // systems), a link, the removal of a file and of a directory. Writes
  // "/ram/MANIFEST".
  void stageSafeRun(TestRoot& root) {
    root.writeFile("/flash/bin/app", "old app\n", 0755);
    root.writeFile("/flash/etc/old.conf", "obsolete\n");
    root.writeFile("/flash/lib/plugins/a.so", "plugin\n");
    int result = root.runInside([] {
      Layout layout;
      FakePlatform platform;
      std::ostringstream console;
      ChangeSet changes(layout, platform, console);
      std::ofstream app = changes.stageFile("/flash/bin/app", 0, 0755);
      app << "new app\n";
      app.close();
      std::ofstream data = changes.stageFile("/flash/share/data.bin", 0, 0);
      data << bigData();
      data.close();
      changes.linkPath("/flash/bin/app", "/flash/bin/tool");
      changes.removePath("/flash/etc/old.conf");
      changes.removePath("/flash/lib/plugins");
      bool good = !app.fail() && !data.fail() && changes.size() == 5;
      return good && changes.writeManifest("/ram/MANIFEST") ? 0 : 1;
    });
    ASSERT_EQ(result, 0) << "staging inside the root failed";
    ASSERT_EQ(root.temporaryFiles("/ram").size(), 2u);
  }
};

TEST_F(CommitCancelTest, CommitCarriesOutTheManifestOnce) {
  // Options before "--commit" do not change where it works ("-r" is not
  // taken); options after it are never read.
  const std::vector<std::vector<std::string>> cases = {
      {"--commit"},
      {"-r", "/flash", "--commit"},
      {"-q", "--commit"},
      {"--commit", "--cancel"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(argsLabel(args));
    TestRoot root;
    ASSERT_TRUE(root.ok());
    ASSERT_NO_FATAL_FAILURE(stageSafeRun(root));
    e2e::Snapshot before = root.snapshot();

    RunResult result = root.run(args);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // "finishing install... ", the spinner turned by the copies (it shows
    // a first character at once), then a backspace and a blank rubbing
    // out the last one.
    const std::string head = "finishing install... ";
    ASSERT_GE(result.out.size(), head.size() + 3) << result.out;
    EXPECT_EQ(result.out.substr(0, head.size()), head);
    EXPECT_EQ(result.out.substr(result.out.size() - 3), "\b \n");
    std::string spinner =
        result.out.substr(head.size(), result.out.size() - head.size() - 3);
    EXPECT_EQ(spinner.substr(0, 1), "|");
    EXPECT_EQ(spinner.find_first_not_of("|/-\\\b"), std::string::npos)
        << spinner;

    EXPECT_EQ(e2e::changedPaths(before, root.snapshot()),
              (std::set<std::string>{
                  "/flash/bin/app", "/flash/bin/tool", "/flash/etc/old.conf",
                  "/flash/lib/plugins", "/flash/lib/plugins/a.so",
                  "/flash/share", "/flash/share/data.bin"}));
    EXPECT_EQ(root.readFile("/flash/bin/app"), "new app\n");
    e2e::Snapshot after = root.snapshot("/flash/bin");
    EXPECT_EQ(after["/flash/bin/app"].mode, 0755u);
    EXPECT_EQ(root.linkText("/flash/bin/tool"), "/flash/bin/app");
    EXPECT_EQ(root.readFile("/flash/share/data.bin"), bigData());
    EXPECT_TRUE(root.temporaryFiles("/flash").empty());
    // Carried out, the set has had its one life: the MANIFEST goes, and so
    // do the files staged in "/ram" once they are copied into place.
    EXPECT_TRUE(root.temporaryFiles("/ram").empty());
    EXPECT_FALSE(root.exists("/ram/MANIFEST"));

    // A second "--commit" has nothing to replay over what was installed
    // since.
    root.writeFile("/flash/bin/app", "installed since\n", 0755);
    RunResult again = root.run(args);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "finishing install... \b \n");
    EXPECT_EQ(root.readFile("/flash/bin/app"), "installed since\n");
  }
}

TEST_F(CommitCancelTest, CancelDropsTheManifestAndLeavesFlashAlone) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cancel"},
      {"-r", "/flash", "--cancel"},
      {"--cancel", "--commit"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(argsLabel(args));
    TestRoot root;
    ASSERT_TRUE(root.ok());
    ASSERT_NO_FATAL_FAILURE(stageSafeRun(root));
    e2e::Snapshot before = root.snapshot();

    RunResult result = root.run(args);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(e2e::changedPaths(before, root.snapshot()),
              std::set<std::string>());
    EXPECT_FALSE(root.exists("/ram/MANIFEST"));
  }
}

TEST_F(CommitCancelTest, WithoutManifestNothingHappens) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--commit"}, "finishing install... \b \n"},
      {{"--cancel"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(argsLabel(c.args));
    TestRoot root;
    ASSERT_TRUE(root.ok());
    root.writeFile("/flash/bin/app", "app\n", 0755);
    e2e::Snapshot before = root.snapshot();
    e2e::Snapshot ramBefore = root.snapshot("/ram");

    RunResult result = root.run(c.args);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(e2e::changedPaths(before, root.snapshot()),
              std::set<std::string>());
    EXPECT_EQ(e2e::changedPaths(ramBefore, root.snapshot("/ram")),
              std::set<std::string>());
  }
}

}  // namespace
