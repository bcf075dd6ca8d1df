#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tools/package_builder.h"

namespace {

using e2e::RunResult;
using e2e::TestRoot;

std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text
                              : std::string(width - text.size(), ' ') + text;
}

std::string listingHead() {
  return padLeft("Name", 16) + "    " + padLeft("Version", 13) + " " +
         padLeft("Built", 20) + padLeft("Note", 40) + "\n" +
         std::string(94, '-') + "\n";
}

class ShowTest : public testing::Test {
 protected:
  void SetUp() override { E2E_REQUIRE_ROOTS(); }
};

TEST_F(ShowTest, EmptyDatabaseListsOnlyTheHeading) {
  TestRoot root;
  ASSERT_TRUE(root.ok());
  e2e::Snapshot before = root.snapshot();
  RunResult result = root.run({"--show"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, listingHead());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(e2e::changedPaths(before, root.snapshot()),
            std::set<std::string>());
}

TEST_F(ShowTest, MissingDatabaseWarnsUnlessQuiet) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--show"}, "WARNING: could not open repo\n" + listingHead()},
      {{"-q", "--show"}, listingHead()},
      // "--show" wins over a later "--cleanup".
      {{"--show", "--cleanup"}, "WARNING: could not open repo\n" +
                                    listingHead()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    TestRoot root;
    ASSERT_TRUE(root.ok());
    root.remove("/flash/var/pdb");
    e2e::Snapshot before = root.snapshot();
    RunResult result = root.run(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    // Show mode writes no post-install log.
    EXPECT_EQ(e2e::changedPaths(before, root.snapshot()),
              std::set<std::string>());
  }
}

// Records that come from database entries alone: no image, so no note,
// and the version and build time of the "version" file.
TEST_F(ShowTest, ListsDatabaseEntriesWithTheirState) {
  TestRoot root;
  ASSERT_TRUE(root.ok());
  // 3.6.1 (0x03066601) and 1.0rc2 (0x01006302), both built
  // Nov/14/2023 22:13:20 UTC.
  root.writeFile("/flash/var/pdb/alpha/version", "50750977 1700000000\n");
  root.writeFile("/flash/var/pdb/alpha/files", "flash/bin/alpha\n");
  root.writeFile("/flash/var/pdb/beta/version", "16802562 1700000000\n");
  root.writeFile("/flash/var/pdb/beta/files", "");
  root.writeFile("/flash/var/pdb/beta/disabled", "user\n");
  root.writeFile("/flash/var/pdb/beta/bundle", "suite\n");

  RunResult result = root.run({"--show"});

  EXPECT_EQ(result.status, 0);
  std::vector<std::string> got = e2e::linesOf(result.out);
  ASSERT_EQ(got.size(), 4u) << result.out;
  EXPECT_EQ(got[0] + "\n" + got[1] + "\n", listingHead());
  // Rows come in directory order, which the file system chooses.
  std::vector<std::string> rows(got.begin() + 2, got.end());
  const std::string built = "Nov/14/2023 22:13:20";
  std::vector<std::string> expected = {
      padLeft("alpha", 16) + "    " + padLeft("3.6.1", 13) + " " + built +
          " " + std::string(40, ' '),
      // Its bundle left no image to load it from: it stands on its own.
      padLeft("beta", 16) + " X  " + padLeft("1.0rc2", 13) + " " + built +
          " " + std::string(40, ' '),
  };
  std::sort(rows.begin(), rows.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
}

class DirectoryModeTest : public testing::Test {
 protected:
  void SetUp() override { E2E_REQUIRE_ROOTS(); }
};

// With nothing to install and something installed, a directory-mode run
// stages nothing: no marker, no MANIFEST, no post-install log.
// "/rw/DOWNGRADE" is used up anyway.
TEST_F(DirectoryModeTest, NothingToInstallChangesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--safe"}, {"-q"}, {"-down", "-b", "--force", "--noupgrade", "-i"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    TestRoot root;
    ASSERT_TRUE(root.ok());
    root.writeFile("/flash/var/pdb/base/version", "50750977 1700000000\n");
    root.writeFile("/flash/var/pdb/base/files", "flash/bin/base\n");
    root.writeFile("/flash/bin/base", "base\n", 0755);
    root.writeFile("/rw/DOWNGRADE", "");
    root.makeDir("/flash/var/pckg");
    e2e::Snapshot before = root.snapshot();
    e2e::Snapshot ramBefore = root.snapshot("/ram");

    RunResult result = root.run(args);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(e2e::changedPaths(before, root.snapshot()),
              std::set<std::string>());
    EXPECT_EQ(e2e::changedPaths(ramBefore, root.snapshot("/ram")),
              std::set<std::string>());
    EXPECT_FALSE(root.exists("/rw/DOWNGRADE"));
  }
}

// A router with nothing installed after the run is reported as a failed
// installation, with status 0; a missing database is only a warning. The
// messages go to the post-install log, which is appended to.
TEST_F(DirectoryModeTest, EmptyInstalledSetIsReportedAndLogged) {
  struct Case {
    bool removeDatabase;
    std::string out;
  };
  const std::vector<Case> cases = {
      {false, "ERROR: router installation failed!!!\n"},
      {true,
       "WARNING: could not open repo\nERROR: router installation failed!!!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removeDatabase);
    TestRoot root;
    ASSERT_TRUE(root.ok());
    if (c.removeDatabase) root.remove("/flash/var/pdb");
    root.writeFile("/flash/postlog", "installed old-1.0\n");
    e2e::Snapshot before = root.snapshot();

    RunResult result = root.run({});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(root.readFile("/flash/postlog"), "installed old-1.0\n" + c.out);
    EXPECT_EQ(e2e::changedPaths(before, root.snapshot()),
              std::set<std::string>{"/flash/postlog"});
    EXPECT_FALSE(root.exists("/ram/MANIFEST"));
  }
}

using e2e::entry;
using e2e::fileEntry;
using e2e::finalRelease;
using e2e::packageRecipe;

class CleanupTest : public testing::Test {
 protected:
  void SetUp() override { E2E_REQUIRE_ROOTS(); }

  // A package with one file, "/flash/bin/" + name, that depends on
  // "system" at least at systemMin when that is not 0.
  static std::string package(const std::string& name, Version systemMin) {
    PackageRecipe recipe = packageRecipe(name, finalRelease(1, 0),
                                   {fileEntry("bin/" + name, name + "\n")});
    if (systemMin != 0) {
      recipe.depends = std::vector<DependencyEntry>{entry("system", systemMin)};
    }
    return buildPackage(recipe);
  }

  // Installs the package files with one directory run and takes them away.
  static void installAll(
      TestRoot& root,
      const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& file : files) root.addPackage(file.first, file.second);
    RunResult result = root.run({});
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(result.out.find("ERROR"), std::string::npos) << result.out;
    for (const std::string& name : root.list("/flash/rw/pckg")) {
      root.remove("/flash/rw/pckg/" + name);
    }
  }
};

// Cleanup keeps "kelp", "disk-drivers", "system", bundle records and every
// package that needs a final "system" 3.22 or later (packed above
// 0x031665FF); all others are uninstalled, silently, at once (also after
// "--safe"), and options after "--cleanup" are never read.
TEST_F(CleanupTest, UninstallsPackagesMadeForOlderSystems) {
  BundleRecipe suite;
  suite.name = "suite";
  suite.version = finalRelease(1, 0);
  suite.buildTime = e2e::kBuildTime;
  suite.imageData = "suite image";
  PackageRecipe core = packageRecipe("core", finalRelease(1, 0),
                                 {fileEntry("bin/core", "core\n")});
  core.depends = std::vector<DependencyEntry>{
      entry("system", finalRelease(3, 22))};
  suite.members.push_back(core);
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"system.qpk", buildPackage(packageRecipe(
                         "system", finalRelease(3, 23),
                         {fileEntry("bin/system", "system\n")}))},
      {"kelp.qpk", package("kelp", 0)},
      {"disk-drivers.qpk", package("disk-drivers", 0)},
      {"stale.qpk", package("stale", 0)},
      {"current.qpk", package("current", finalRelease(3, 22))},
      {"later.qpk", package("later", finalRelease(3, 23))},
      // 3.22rc1: below the first final 3.22.
      {"prerelease.qpk", package("prerelease", 0x03166301)},
      // Exactly the floor, which is not above it.
      {"floor.qpk", package("floor", 0x031665FF)},
      {"suite.qpk", buildBundle(suite)},
  };
  const std::vector<std::vector<std::string>> argLists = {
      {"--cleanup"}, {"--safe", "--cleanup"}, {"--cleanup", "--show"}};
  for (const auto& args : argLists) {
    SCOPED_TRACE(args.front() + " ...");
    TestRoot root;
    ASSERT_TRUE(root.ok());
    ASSERT_NO_FATAL_FAILURE(installAll(root, packages));
    std::string postlog = root.readFile("/flash/postlog");

    RunResult result = root.run(args);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(root.list("/flash/var/pdb"),
              (std::vector<std::string>{"core", "current", "disk-drivers",
                                        "kelp", "later", "suite", "system"}));
    EXPECT_EQ(root.list("/flash/bin"),
              (std::vector<std::string>{"core", "current", "disk-drivers",
                                        "kelp", "later", "system"}));
    EXPECT_FALSE(root.exists("/ram/MANIFEST"));
    EXPECT_EQ(root.readFile("/flash/postlog"), postlog);
    EXPECT_TRUE(root.temporaryFiles("/flash").empty());
  }
}

// When cleanup would leave no package active, the planner refuses and
// nothing at all is carried out.
TEST_F(CleanupTest, RefusesToRemoveEverything) {
  TestRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_NO_FATAL_FAILURE(installAll(
      root, {{"stale.qpk", package("stale", 0)},
             {"older.qpk", package("older", 0)}}));
  e2e::Snapshot before = root.snapshot();

  RunResult result = root.run({"--cleanup"});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out),
            "ERROR: can not uninstall or disable all packages\n");
  EXPECT_EQ(e2e::changedPaths(before, root.snapshot()),
            std::set<std::string>());
}

}  // namespace
