#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/package_fixtures.h"

namespace {

using e2e::entry;
using e2e::fileEntry;
using e2e::finalRelease;
using e2e::packageRecipe;
using e2e::RunResult;
using e2e::TestRoot;

// Decimal "version buildTime" line of the database for a final release.
std::string versionLine(Version version) {
  return std::to_string(version) + " " + std::to_string(e2e::kBuildTime) +
         "\n";
}

std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text
                              : std::string(width - text.size(), ' ') + text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every test starts from a fresh root; install() runs one directory-mode
// pass over the package files given, after taking away those of earlier
// passes, as the router's scripts do after an install.
class DirectoryInstallTest : public e2e::RootTest {
 protected:
  RunResult install(
      const std::vector<std::pair<std::string, std::string>>& files,
      const std::vector<std::string>& args = {}) {
    putPackages(files);
    return root().run(args);
  }

  // Installs packages that a test takes as given, and checks they went in.
  void preinstall(
      const std::vector<std::pair<std::string, std::string>>& files) {
    RunResult result = install(files);
    ASSERT_EQ(result.status, 0);
    ASSERT_FALSE(contains(result.out, "ERROR")) << result.out;
    for (const std::string& old : root().list("/flash/rw/pckg")) {
      root().remove("/flash/rw/pckg/" + old);
    }
  }

  // What changed under "/flash" since before, leaving out the
  // post-install log and the change set's temporary files.
  std::set<std::string> changedBesidesLogAndStaged(
      const e2e::Snapshot& before) {
    std::set<std::string> changed =
        e2e::changedPaths(before, root().snapshot());
    changed.erase("/flash/postlog");
    for (const std::string& path : root().temporaryFiles("/flash")) {
      changed.erase(path);
    }
    return changed;
  }

  std::string db(const std::string& name, const std::string& file) {
    return root().readFile("/flash/var/pdb/" + name + "/" + file);
  }
};

std::string helloPackage() {
  return buildPackage(packageRecipe(
      "hello", finalRelease(1, 0),
      {fileEntry("bin/hello", "#!/bin/sh\necho hello\n", 0755),
       fileEntry("/etc/hello.conf", "greeting=hi\n")}));
}

TEST_F(DirectoryInstallTest, FreshInstallOfPlainPackage) {
  root().addPackage("hello.qpk", helloPackage());
  e2e::Snapshot before = root().snapshot();

  RunResult result = root().run({});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(e2e::messagesOf(result.out), "installed hello-1.0\n");
  // The progress bar, always 77 characters, then the cleared line.
  std::vector<std::string> status = e2e::statusLinesOf(result.out);
  ASSERT_GE(status.size(), 2u);
  for (size_t i = 0; i + 1 < status.size(); ++i) {
    EXPECT_EQ(status[i].substr(0, 22), "installing hello-1.0 [");
    EXPECT_EQ(status[i].size(), 77u);
    EXPECT_EQ(status[i].back(), ']');
  }
  EXPECT_EQ(status.back(), "");

  EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
            (std::set<std::string>{
                "/flash/PCKGS_CHANGED", "/flash/bin", "/flash/bin/hello",
                "/flash/etc", "/flash/etc/hello.conf", "/flash/postlog",
                "/flash/var/pdb/hello", "/flash/var/pdb/hello/deps",
                "/flash/var/pdb/hello/files", "/flash/var/pdb/hello/version"}));
  e2e::Snapshot after = root().snapshot();
  EXPECT_EQ(after["/flash/bin/hello"].data, "#!/bin/sh\necho hello\n");
  EXPECT_EQ(after["/flash/bin/hello"].mode, 0755u);
  EXPECT_EQ(after["/flash/etc/hello.conf"].data, "greeting=hi\n");
  EXPECT_EQ(after["/flash/etc/hello.conf"].mode, 0644u);
  EXPECT_EQ(db("hello", "version"), versionLine(finalRelease(1, 0)));
  EXPECT_EQ(db("hello", "deps"), "");
  EXPECT_EQ(db("hello", "files"), "flash/bin/hello\nflash/etc/hello.conf\n");
  EXPECT_EQ(root().readFile("/flash/PCKGS_CHANGED"), "");
  EXPECT_EQ(root().readFile("/flash/postlog"), "installed hello-1.0\n");
  EXPECT_TRUE(root().temporaryFiles("/flash").empty());
  EXPECT_TRUE(root().temporaryFiles("/ram").empty());

  // The next run finds the package in the database.
  RunResult show = root().run({"--show"});
  EXPECT_TRUE(contains(show.out, padLeft("hello", 16) + "    " +
                                     padLeft("1.0", 13) +
                                     " Nov/14/2023 22:13:20 "))
      << show.out;
}

// The candidates are put in dependency order whatever order the directory
// lists them in.
TEST_F(DirectoryInstallTest, DependencyIsInstalledFirst) {
  PackageRecipe app = packageRecipe("app", finalRelease(2, 0),
                                {fileEntry("bin/app", "app\n", 0755)});
  app.depends = std::vector<DependencyEntry>{entry("lib", finalRelease(1, 0))};
  PackageRecipe lib = packageRecipe("lib", finalRelease(1, 0),
                                {fileEntry("lib/libx.so", "lib\n")});
  const std::vector<std::vector<std::pair<std::string, std::string>>> orders =
      {{{"app.qpk", buildPackage(app)}, {"lib.qpk", buildPackage(lib)}},
       {{"lib.qpk", buildPackage(lib)}, {"app.qpk", buildPackage(app)}}};
  for (const auto& files : orders) {
    SCOPED_TRACE(files.front().first + " written first");
    newRoot();
    RunResult result = install(files);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out),
              "installed lib-1.0\ninstalled app-2.0\n");
    EXPECT_EQ(root().readFile("/flash/bin/app"), "app\n");
    EXPECT_EQ(root().readFile("/flash/lib/libx.so"), "lib\n");
    EXPECT_EQ(db("app", "deps"),
              "lib " + std::to_string(finalRelease(1, 0)) + " 0\n");
  }
}

TEST_F(DirectoryInstallTest, UpgradeReplacesTheOlderVersionsFiles) {
  ASSERT_NO_FATAL_FAILURE(preinstall(
      {{"tool.qpk", buildPackage(packageRecipe(
                        "tool", finalRelease(1, 0),
                        {fileEntry("bin/tool", "v1\n", 0755),
                         fileEntry("share/tool/old.txt", "old\n")}))}}));
  ASSERT_TRUE(root().exists("/flash/share/tool/old.txt"));

  PackageRecipe newer =
      packageRecipe("tool", finalRelease(1, 1),
                  {fileEntry("bin/tool", "v2\n", 0755),
                   fileEntry("share/tool/new.txt", "new\n")});
  RunResult result = install({{"tool-1.1.qpk", buildPackage(newer)}});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out), "installed tool-1.1\n");
  EXPECT_EQ(root().readFile("/flash/bin/tool"), "v2\n");
  EXPECT_FALSE(root().exists("/flash/share/tool/old.txt"));
  EXPECT_EQ(root().readFile("/flash/share/tool/new.txt"), "new\n");
  EXPECT_EQ(db("tool", "version"), versionLine(finalRelease(1, 1)));
  EXPECT_EQ(db("tool", "files"),
            "flash/bin/tool\nflash/share/tool/new.txt\n");
  // The log of the earlier run is kept in front of the new lines.
  EXPECT_EQ(root().readFile("/flash/postlog"),
            "installed tool-1.0\ninstalled tool-1.1\n");
  EXPECT_TRUE(root().temporaryFiles("/flash").empty());
}

// One package that is refused cancels the whole run, other candidates
// included; "-down" or the marker "/rw/DOWNGRADE" (used up by the run) let
// an older version in.
TEST_F(DirectoryInstallTest, DowngradeIsRefusedUnlessAccepted) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    bool marker;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", {}, false, false},
      {"-down", {"-down"}, false, true},
      {"marker", {}, true, true},
  };
  // The older version needs "other", so that "other" is staged before
  // "tool" is refused, and must be dropped with it.
  PackageRecipe olderRecipe = packageRecipe("tool", finalRelease(1, 0),
                                      {fileEntry("bin/tool", "v1\n", 0755)});
  olderRecipe.depends = std::vector<DependencyEntry>{entry("other")};
  std::string older = buildPackage(olderRecipe);
  std::string newer = buildPackage(packageRecipe(
      "tool", finalRelease(1, 1), {fileEntry("bin/tool", "v2\n", 0755)}));
  std::string other = buildPackage(packageRecipe(
      "other", finalRelease(1, 0), {fileEntry("bin/other", "other\n")}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    newRoot();
    ASSERT_NO_FATAL_FAILURE(preinstall({{"tool.qpk", newer}}));
    if (c.marker) root().writeFile("/rw/DOWNGRADE", "");
    putPackages({{"tool.qpk", older}, {"other.qpk", other}});
    e2e::Snapshot before = root().snapshot();

    RunResult result = root().run(c.args);

    EXPECT_EQ(result.status, 0);
    std::string messages = e2e::messagesOf(result.out);
    EXPECT_FALSE(root().exists("/rw/DOWNGRADE"));
    if (c.accepted) {
      EXPECT_EQ(messages, "installed other-1.0\ninstalled tool-1.0\n");
      EXPECT_EQ(root().readFile("/flash/bin/tool"), "v1\n");
      EXPECT_EQ(db("tool", "version"), versionLine(finalRelease(1, 0)));
    } else {
      EXPECT_EQ(messages,
                "installed other-1.0\n"
                "WARNING: omitting package tool-1.0: newer package tool-1.1 "
                "is already installed\n"
                "ERROR: installation cancelled, nothing was changed\n");
      EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
                std::set<std::string>{"/flash/postlog"});
      EXPECT_EQ(root().readFile("/flash/postlog"),
                "installed tool-1.1\n" + messages);
      EXPECT_TRUE(root().temporaryFiles("/flash").empty());
      EXPECT_TRUE(root().temporaryFiles("/ram").empty());
    }
  }
}

TEST_F(DirectoryInstallTest, MissingDependencyCancelsTheRun) {
  PackageRecipe app = packageRecipe("app", finalRelease(2, 0),
                                {fileEntry("bin/app", "app\n", 0755)});
  app.depends = std::vector<DependencyEntry>{entry("lib", finalRelease(1, 0))};
  ASSERT_NO_FATAL_FAILURE(preinstall({{"hello.qpk", helloPackage()}}));
  putPackages({{"app.qpk", buildPackage(app)}});
  e2e::Snapshot before = root().snapshot();

  RunResult result = root().run({});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out),
            "ERROR: can not install app-2.0: lib-1.0 is not installed, but is "
            "required\n"
            "ERROR: installation cancelled, nothing was changed\n");
  EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
            std::set<std::string>{"/flash/postlog"});
}

// A package that an enabled package conflicts with goes in disabled, its
// files under "/flash/x/NAME/", rather than being refused.
TEST_F(DirectoryInstallTest, ConflictingPackageGoesInDisabled) {
  PackageRecipe alpha = packageRecipe("alpha", finalRelease(1, 0),
                                  {fileEntry("bin/alpha", "alpha\n", 0755)});
  alpha.conflicts = std::vector<DependencyEntry>{entry("beta")};
  ASSERT_NO_FATAL_FAILURE(preinstall({{"alpha.qpk", buildPackage(alpha)}}));
  e2e::Snapshot before = root().snapshot("/flash/var/pdb/alpha");

  RunResult result = install(
      {{"beta.qpk",
        buildPackage(packageRecipe("beta", finalRelease(1, 0),
                                 {fileEntry("bin/beta", "beta\n", 0755)}))}});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out), "installed (disabled) beta-1.0\n");
  EXPECT_EQ(root().readFile("/flash/x/beta/bin/beta"), "beta\n");
  EXPECT_FALSE(root().exists("/flash/bin/beta"));
  EXPECT_EQ(db("beta", "disabled"), "auto\n");
  EXPECT_FALSE(root().exists("/flash/var/pdb/beta/enabled"));
  EXPECT_EQ(db("beta", "files"), "flash/x/beta/bin/beta\n");
  // The enabled package stays as it was.
  EXPECT_EQ(root().readFile("/flash/bin/alpha"), "alpha\n");
  EXPECT_EQ(e2e::changedPaths(before, root().snapshot("/flash/var/pdb/alpha")),
            std::set<std::string>());

  RunResult show = root().run({"--show"});
  EXPECT_TRUE(contains(show.out, padLeft("beta", 16) + " X  " +
                                     padLeft("1.0", 13)))
      << show.out;
}

// A bundle that keeps its image; its BundleList names "extra", which goes
// in disabled unless the user chose its state.
std::string suiteBundle(unsigned minor, bool withExtra) {
  BundleRecipe bundle;
  bundle.name = "suite";
  bundle.version = finalRelease(1, minor);
  bundle.buildTime = e2e::kBuildTime;
  bundle.imageData = "suite image";
  bundle.bundleList = std::vector<DependencyEntry>{entry("extra")};
  std::string text = "1." + std::to_string(minor) + "\n";
  bundle.members.push_back(packageRecipe(
      "core", finalRelease(1, minor), {fileEntry("bin/core", text, 0755)}));
  if (withExtra) {
    bundle.members.push_back(packageRecipe(
        "extra", finalRelease(1, minor), {fileEntry("bin/extra", text, 0755)}));
  }
  return buildBundle(bundle);
}

TEST_F(DirectoryInstallTest, BundleMembersFollowListAndUserChoice) {
  // First install: "extra" is listed, so it goes in disabled.
  std::string first = suiteBundle(0, true);
  RunResult result = install({{"suite.qpk", first}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out), "installed suite-1.0\n");
  EXPECT_EQ(root().readFile("/flash/bin/core"), "1.0\n");
  EXPECT_EQ(root().readFile("/flash/x/extra/bin/extra"), "1.0\n");
  EXPECT_FALSE(root().exists("/flash/bin/extra"));
  EXPECT_EQ(db("extra", "disabled"), "auto\n");
  EXPECT_EQ(db("extra", "bundle"), "suite\n");
  EXPECT_EQ(db("core", "bundle"), "suite\n");
  EXPECT_FALSE(root().exists("/flash/var/pdb/core/disabled"));
  // The bundle file moves into the database, where the next run reads
  // the members from it.
  EXPECT_EQ(db("suite", "image"), first);
  EXPECT_FALSE(root().exists("/flash/rw/pckg/suite.qpk"));

  // The user enables it through a schedule, carried out by the next run.
  root().writeFile("/ram/pdb/extra/schedule", "enable\n");
  result = install({});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out), "enabled extra-1.0\n");
  EXPECT_FALSE(root().exists("/flash/var/pdb/extra/disabled"));
  EXPECT_EQ(db("extra", "enabled"), "user\n");
  root().remove("/ram/pdb/extra");

  // A new version of the bundle keeps the state the user set.
  result = install({{"suite.qpk", suiteBundle(1, true)}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out), "installed suite-1.1\n");
  EXPECT_EQ(root().readFile("/flash/bin/core"), "1.1\n");
  EXPECT_EQ(root().readFile("/flash/bin/extra"), "1.1\n");
  EXPECT_FALSE(root().exists("/flash/var/pdb/extra/disabled"));
  EXPECT_EQ(db("extra", "enabled"), "user\n");
  EXPECT_EQ(db("extra", "version"), versionLine(finalRelease(1, 1)));

  // A version without "extra" uninstalls it.
  result = install({{"suite.qpk", suiteBundle(2, false)}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out), "installed suite-1.2\n");
  EXPECT_EQ(root().readFile("/flash/bin/core"), "1.2\n");
  EXPECT_FALSE(root().exists("/flash/bin/extra"));
  EXPECT_FALSE(root().exists("/flash/var/pdb/extra"));
  EXPECT_TRUE(root().exists("/flash/var/pdb/core"));
  EXPECT_TRUE(root().temporaryFiles("/flash").empty());
}

// Whatever is wrong with a package file, nothing under "/flash" changes
// but the post-install log, and no temporary file is left anywhere.
TEST_F(DirectoryInstallTest, BrokenOrHostilePackageChangesNothing) {
  auto withName = [](const std::string& name) {
    return buildPackage(packageRecipe(name, finalRelease(1, 0),
                                    {fileEntry("bin/evil", "evil\n")}));
  };
  auto withEntry = [](const std::string& entryName) {
    return buildPackage(packageRecipe(
        "evil", finalRelease(1, 0),
        {fileEntry("bin/fine", "fine\n"), fileEntry(entryName, "evil\n")}));
  };
  std::string sound = buildPackage(packageRecipe(
      "evil", finalRelease(1, 0),
      {fileEntry("bin/evil", std::string(2000, 'e') + "\n")}));
  std::string badSignature = flipByte(sound, sound.size() - 30, 0x40);
  // Without its Signature part, but with a body length to match, so that
  // the file passes the directory scan.
  std::string unsigned_ = sound.substr(0, sound.size() - 74);
  setLe32At(&unsigned_, 4, static_cast<uint32_t>(unsigned_.size() - 8));
  struct Case {
    std::string label;
    std::string bytes;
    std::string message;
  };
  const std::string scanRefused = "ERROR: broken package evil.qpk\n";
  auto failed = [](const std::string& name) {
    return "ERROR: installation of " + name +
           "-1.0 failed: broken package\n"
           "ERROR: installation cancelled, nothing was changed\n";
  };
  const std::vector<Case> cases = {
      {"tampered file data", flipByte(sound, sound.size() - 100),
       failed("evil")},
      {"tampered signature", badSignature, failed("evil")},
      // Fails the length check of the directory scan.
      {"truncated", sound.substr(0, sound.size() / 2), scanRefused},
      {"without signature", unsigned_, failed("evil")},
      // Package names are checked by the directory scan already.
      {"name with slash", withName("../rw/evil"), scanRefused},
      {"name with slash inside", withName("a/b"), scanRefused},
      {"name dot dot", withName(".."), scanRefused},
      {"name with blank", withName("a b"), scanRefused},
      {"name with control character", withName("a\x01z"), scanRefused},
      {"entry climbing out", withEntry("../rw/evil"), failed("evil")},
      {"entry climbing out inside", withEntry("bin/../../rw/evil"),
       failed("evil")},
      {"entry with blank", withEntry("bin/a b"), failed("evil")},
      {"entry with newline", withEntry("bin/a\nb"), failed("evil")},
      {"entry with control character", withEntry("bin/a\x7f"),
       failed("evil")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    newRoot();
    ASSERT_NO_FATAL_FAILURE(preinstall({{"hello.qpk", helloPackage()}}));
    putPackages({{"evil.qpk", c.bytes}});
    e2e::Snapshot before = root().snapshot();
    e2e::Snapshot rwBefore = root().snapshot("/rw");
    e2e::Snapshot ramBefore = root().snapshot("/ram");

    RunResult result = root().run({});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::string messages = e2e::messagesOf(result.out);
    EXPECT_EQ(messages, c.message);
    EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
              std::set<std::string>{"/flash/postlog"});
    EXPECT_EQ(root().readFile("/flash/postlog"),
              "installed hello-1.0\n" + messages);
    EXPECT_EQ(e2e::changedPaths(rwBefore, root().snapshot("/rw")),
              std::set<std::string>());
    EXPECT_EQ(e2e::changedPaths(ramBefore, root().snapshot("/ram")),
              std::set<std::string>());
    EXPECT_TRUE(root().temporaryFiles("/flash").empty());
  }
}

// "--safe" stages everything and leaves flash as it was but for the log
// and the staged temporary files; "--commit" then gives exactly what a
// direct run gives, "--cancel" drops it.
TEST_F(DirectoryInstallTest, SafeRunThenCommitOrCancel) {
  std::string hello = helloPackage();
  RunResult direct = install({{"hello.qpk", hello}});
  ASSERT_EQ(e2e::messagesOf(direct.out), "installed hello-1.0\n");
  e2e::Snapshot directResult = root().snapshot();

  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "cancel");
    newRoot();
    root().addPackage("hello.qpk", hello);
    e2e::Snapshot before = root().snapshot();

    RunResult safe = root().run({"--safe"});
    EXPECT_EQ(safe.status, 0);
    EXPECT_EQ(e2e::messagesOf(safe.out), "installed hello-1.0\n");
    ASSERT_TRUE(root().exists("/ram/MANIFEST"));
    EXPECT_EQ(changedBesidesLogAndStaged(before), std::set<std::string>());

    if (commit) {
      RunResult result = root().run({"--commit"});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out.substr(0, 21), "finishing install... ");
      EXPECT_EQ(result.out.substr(result.out.size() - 3), "\b \n");
      EXPECT_EQ(e2e::changedPaths(directResult, root().snapshot()),
                std::set<std::string>());
    } else {
      RunResult result = root().run({"--cancel"});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(root().exists("/ram/MANIFEST"));
      EXPECT_EQ(changedBesidesLogAndStaged(before), std::set<std::string>());
    }
  }
}

// A change set that would leave 16 blocks or fewer on "/flash" or on
// "/flash/boot" is cancelled with status 28.
// One change set waits at a time, and only until flash changes otherwise:
// a second "--safe" run replaces the first with its files, and a run that
// commits directly drops a waiting set, which committed later would undo
// it.
TEST_F(DirectoryInstallTest, ASavedSetHasOneLife) {
  auto hello = [](Version version, const std::string& text) {
    return buildPackage(packageRecipe("hello", version,
                                    {fileEntry("bin/hello", text)}));
  };
  preinstall({{"hello.qpk", hello(finalRelease(1, 0), "1.0\n")}});

  ASSERT_EQ(install({{"hello.qpk", hello(finalRelease(1, 1), "1.1\n")}},
                    {"--safe"})
                .status,
            0);
  std::vector<std::string> firstFiles = root().temporaryFiles("/flash");
  ASSERT_FALSE(firstFiles.empty());
  RunResult second = install(
      {{"hello.qpk", hello(finalRelease(1, 2), "1.2\n")}}, {"--safe"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(e2e::messagesOf(second.out),
            "installed hello-1.2\nWARNING: dropped the change set waiting in "
            "/ram/MANIFEST: this run saves its own\n");
  for (const std::string& path : firstFiles) {
    EXPECT_FALSE(root().exists(path)) << path;
  }
  EXPECT_EQ(root().readFile("/flash/bin/hello"), "1.0\n");

  // A newer version installed directly drops the waiting 1.2 ...
  RunResult direct =
      install({{"hello.qpk", hello(finalRelease(1, 3), "1.3\n")}});
  EXPECT_EQ(direct.status, 0);
  EXPECT_EQ(e2e::messagesOf(direct.out),
            "installed hello-1.3\nWARNING: dropped the change set waiting in "
            "/ram/MANIFEST: this run changes flash itself\n");
  EXPECT_FALSE(root().exists("/ram/MANIFEST"));
  EXPECT_TRUE(root().temporaryFiles("/flash").empty());
  EXPECT_TRUE(root().temporaryFiles("/ram").empty());
  // ... so that a "--commit" now rolls nothing back.
  RunResult commit = root().run({"--commit"});
  EXPECT_EQ(commit.status, 0);
  EXPECT_EQ(root().readFile("/flash/bin/hello"), "1.3\n");
  EXPECT_EQ(db("hello", "version"), versionLine(finalRelease(1, 3)));
}

// A package that keeps its image lists the files unpacked from it, so that
// its upgrade removes what only the old version had, and its uninstall
// removes everything.
TEST_F(DirectoryInstallTest, KeptImagePackagesListTheirFiles) {
  auto keeper = [](Version version, const std::vector<FileEntry>& files) {
    PackageRecipe recipe = packageRecipe("keeper", version, files);
    recipe.imageData = "kept";
    return buildPackage(recipe);
  };
  preinstall({{"keeper.qpk", keeper(finalRelease(1, 0),
                                    {fileEntry("lib/a.so", "a1\n"),
                                     fileEntry("lib/old.so", "old\n")})}});
  EXPECT_EQ(db("keeper", "files"), "flash/lib/a.so\nflash/lib/old.so\n");

  preinstall({{"keeper.qpk", keeper(finalRelease(1, 1),
                                    {fileEntry("lib/a.so", "a2\n"),
                                     fileEntry("lib/new.so", "new\n")})}});
  EXPECT_EQ(root().readFile("/flash/lib/a.so"), "a2\n");
  EXPECT_FALSE(root().exists("/flash/lib/old.so"));
  EXPECT_EQ(db("keeper", "files"), "flash/lib/a.so\nflash/lib/new.so\n");

  // Another package stays, so the uninstall is not refused.
  preinstall({{"base.qpk", buildPackage(packageRecipe(
                               "base", finalRelease(1, 0),
                               {fileEntry("bin/base", "b\n")}))}});
  root().writeFile("/ram/pdb/keeper/schedule", "uninstall\n");
  RunResult result = root().run({});
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(root().exists("/flash/lib/a.so"));
  EXPECT_FALSE(root().exists("/flash/lib/new.so"));
  EXPECT_FALSE(root().exists("/flash/var/pdb/keeper"));
}

TEST_F(DirectoryInstallTest, TooSmallFlashCancelsWithStatus28) {
  struct Case {
    std::string label;
    e2e::RootOptions options;
    std::string entryName;
    size_t size;
    std::vector<std::string> args;
  };
  e2e::RootOptions smallFlash;
  smallFlash.flashBytes = 1u << 20;
  e2e::RootOptions smallBoot;
  smallBoot.flashBytes = 8u << 20;
  smallBoot.bootBytes = 64u << 10;
  const std::vector<Case> cases = {
      {"flash", smallFlash, "bin/big", 600u << 10, {}},
      {"flash, safe", smallFlash, "bin/big", 600u << 10, {"--safe"}},
      {"boot", smallBoot, "boot/kernel", 100u << 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    newRoot(c.options);
    root().addPackage(
        "big.qpk",
        buildPackage(packageRecipe(
            "big", finalRelease(1, 0),
            {fileEntry(c.entryName, e2e::incompressibleBytes(c.size))})));
    e2e::Snapshot before = root().snapshot();

    RunResult result = root().run(c.args);

    EXPECT_EQ(result.status, 28);
    EXPECT_EQ(e2e::messagesOf(result.out),
              "installed big-1.0\nERROR: not enough space for upgrade\n");
    EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
              std::set<std::string>{"/flash/postlog"});
    EXPECT_FALSE(root().exists("/ram/MANIFEST"));
    EXPECT_TRUE(root().temporaryFiles("/flash").empty());
    EXPECT_TRUE(root().temporaryFiles("/ram").empty());
  }
}

}  // namespace
