#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/change_set.h"
#include "store/layout.h"
#include "tests/e2e/harness.h"
#include "tests/fake_platform.h"
#include "tests/package_fixtures.h"

namespace {

using e2e::entry;
using e2e::fileEntry;
using e2e::finalRelease;
using e2e::packageRecipe;
using e2e::RunResult;
using e2e::TestRoot;

// tmpfs counts its room in pages.
constexpr uint64_t kPage = 4096;

uint64_t pagesOf(uint64_t bytes) { return (bytes + kPage - 1) / kPage; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const std::string kNoRoom = "ERROR: not enough space for upgrade\n";

// A package the flash is too small for, and the run it cancels.
std::string tooSmall(const std::string& name) {
  return "ERROR: installation of " + name +
         " failed: disk is too small\n"
         "ERROR: installation cancelled, nothing was changed\n";
}

// A router that fills its flash or its RAM, loses write access or finds
// its database damaged must come out as it went in: every case ends with
// an error, a cancelled change set, and "/flash" as it was (but for the
// post-install log, which may itself fail to be written on a full flash).
class FaultTest : public testing::Test {
 protected:
  void SetUp() override { E2E_REQUIRE_ROOTS(); }

  // Small file systems: the fillers that make them full are read whole by
  // every snapshot.
  static e2e::RootOptions smallRoot() {
    e2e::RootOptions options;
    options.flashBytes = 2u << 20;
    options.ramBytes = 2u << 20;
    return options;
  }

  std::unique_ptr<TestRoot> newRoot(
      const e2e::RootOptions& options = smallRoot()) {
    auto root = std::make_unique<TestRoot>(options);
    EXPECT_TRUE(root->ok());
    return root;
  }

  // Installs packages with a directory run and takes their files away
  // again, as the router's scripts do.
  void preinstall(
      TestRoot& root,
      const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& file : files) root.addPackage(file.first, file.second);
    RunResult result = root.run({});
    ASSERT_EQ(result.status, 0);
    ASSERT_FALSE(contains(result.out, "ERROR")) << result.out;
    for (const std::string& name : root.list("/flash/rw/pckg")) {
      root.remove("/flash/rw/pckg/" + name);
    }
    root.remove("/flash/postlog");
    root.remove("/flash/PCKGS_CHANGED");
  }

  // What changed under "/flash" besides the post-install log.
  std::set<std::string> changedBesidesLog(TestRoot& root,
                                          const e2e::Snapshot& before) {
    std::set<std::string> changed = e2e::changedPaths(before, root.snapshot());
    changed.erase("/flash/postlog");
    return changed;
  }

  // The run left nothing behind: flash as it was, no temporary file on
  // either file system, no MANIFEST.
  void expectNothingChanged(TestRoot& root, const e2e::Snapshot& before) {
    EXPECT_EQ(changedBesidesLog(root, before), std::set<std::string>());
    EXPECT_EQ(root.temporaryFiles("/flash"), std::vector<std::string>());
    EXPECT_EQ(root.temporaryFiles("/ram"), std::vector<std::string>());
    EXPECT_FALSE(root.exists("/ram/MANIFEST"));
  }
};

// The temporary files the traced run made in directory before its first
// write that failed for want of room, that one included; -1 when no write
// failed so. Writes to the post-install log do not count: it is not
// staged, and a full flash may refuse it.
int stagedUpToFirstFullWrite(const std::string& trace,
                             const std::string& directory) {
  std::istringstream lines(trace);
  std::string line;
  int made = 0;
  std::string postlogFd;
  const std::string created = "\"" + directory + "/tmp";
  while (std::getline(lines, line)) {
    // The post-install log is written under a temporary name in "/flash"
    // itself; with the flash full, nothing else is staged there.
    if (contains(line, "\"/flash/tmp") && contains(line, "O_EXCL")) {
      postlogFd = line.substr(line.rfind(' ') + 1);
    } else if (contains(line, "ENOSPC")) {
      bool toPostlog = !postlogFd.empty() &&
                       (line.compare(0, 7 + postlogFd.size(),
                                     "write(" + postlogFd + ",") == 0 ||
                        line.compare(0, 8 + postlogFd.size(),
                                     "writev(" + postlogFd + ",") == 0);
      if (!toPostlog) return made;
    } else if (!postlogFd.empty() &&
               line.compare(0, 7 + postlogFd.size(),
                            "close(" + postlogFd + ")") == 0) {
      postlogFd.clear();
    } else if (contains(line, created) && contains(line, "O_EXCL")) {
      ++made;
    }
  }
  return -1;
}

// The packages of the full-disk cases: files and every list, so that each
// meta file has content and takes a page of its own.
const size_t kAppBinSize = 5000;
const size_t kAppConfSize = 100;

// Every version's files differ from every other's, so that an upgrade
// stages each of them (a file already in place as it would be is left).
std::string appPackage(Version version = finalRelease(1, 0)) {
  PackageRecipe app = packageRecipe(
      "app", version,
      {fileEntry("bin/app", e2e::incompressibleBytes(kAppBinSize, version),
                 0755),
       fileEntry("etc/app.conf",
                 std::string(kAppConfSize, static_cast<char>('a' + (version >>
                                                                    24))))});
  app.depends = std::vector<DependencyEntry>{entry("base")};
  app.provides = std::vector<DependencyEntry>{entry("app-api")};
  app.conflicts = std::vector<DependencyEntry>{entry("oldapp")};
  return buildPackage(app);
}

std::string basePackage() {
  return buildPackage(packageRecipe("base", finalRelease(1, 0),
                                  {fileEntry("lib/base.so", "base\n")}));
}

// A bundle without an image (so that its own record gets meta files) whose
// one member is on its list and so goes in disabled.
std::string suiteBundle() {
  BundleRecipe bundle;
  bundle.name = "suite";
  bundle.version = finalRelease(1, 0);
  bundle.buildTime = e2e::kBuildTime;
  bundle.bundleList = std::vector<DependencyEntry>{entry("core")};
  bundle.members.push_back(packageRecipe("core", finalRelease(1, 0),
                                       {fileEntry("bin/core", "core\n")}));
  return buildBundle(bundle);
}

// With "/flash" full, every file of a directory run is staged in "/ram",
// one temporary file per stage below, in the order given. "/ram" is left
// with exactly the pages of the stages before the one that must fail (the
// trace shows the failing write is the one into that stage's file); with
// room for all of them the run gets as far as the free-space check, which
// refuses a set that cannot be copied onto a full flash. A flash this full
// fails that check even once the set is cancelled and empty, so every case
// ends with status 28.
TEST_F(FaultTest, FullRamFailsEachStagingStepOfADirectoryRun) {
  // The trace tells which write failed.
  E2E_REQUIRE_STRACE();
  struct Stage {
    std::string label;
    uint64_t pages;  // that this stage takes in "/ram"; 0 cannot fail
  };
  struct Scenario {
    std::string label;
    std::vector<std::pair<std::string, std::string>> installed;
    std::string enabledByUser;  // a package whose "enabled" says "user"
    std::pair<std::string, std::string> package;
    std::vector<Stage> stages;
    // What the run says when a stage fails, and when all of them fit.
    std::string failed;
    std::string installedLine;
  };
  const std::vector<Stage> appStages = {
      {"data of bin/app", pagesOf(kAppBinSize)},
      {"data of etc/app.conf", pagesOf(kAppConfSize)},
      {"meta/version", 1},
      {"meta/deps", 1},
      {"meta/provides", 1},
      {"meta/conflicts", 1},
      {"meta/files", 1},
  };
  std::vector<Stage> upgradeStages = appStages;
  upgradeStages.push_back({"state file enabled", 1});
  const std::vector<Scenario> scenarios = {
      {"fresh install",
       {{"base.qpk", basePackage()}},
       "",
       {"app.qpk", appPackage()},
       appStages,
       tooSmall("app-1.0"),
       "installed app-1.0\n"},
      // The state files are not checked when written: a failure there is
      // silent, and only the free-space check stands between it and flash.
      {"upgrade of a package the user enabled",
       {{"base.qpk", basePackage()}, {"app.qpk", appPackage()}},
       "app",
       {"app-2.qpk", appPackage(finalRelease(2, 0))},
       upgradeStages,
       tooSmall("app-2.0"),
       "installed app-2.0\n"},
      {"bundle with a disabled member",
       {},
       "",
       {"suite.qpk", suiteBundle()},
       {{"suite meta/version", 1},
        {"suite meta/deps", 0},
        {"data of core's bin/core", 1},
        {"core meta/version", 1},
        {"core meta/deps", 0},
        {"core meta/bundle", 1},
        {"core meta/files", 1},
        {"core state file disabled", 1}},
       tooSmall("suite-1.0"),
       "installed suite-1.0\n"},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.label);
    // One root per scenario: every run must leave it as it found it, which
    // is checked after each.
    auto root = newRoot();
    ASSERT_TRUE(root->ok());
    if (!scenario.installed.empty()) {
      ASSERT_NO_FATAL_FAILURE(preinstall(*root, scenario.installed));
    }
    if (!scenario.enabledByUser.empty()) {
      root->writeFile("/flash/var/pdb/" + scenario.enabledByUser + "/enabled",
                      "user\n");
    }
    root->addPackage(scenario.package.first, scenario.package.second);
    root->leaveFree("/flash/.filler", 0);
    e2e::Snapshot before = root->snapshot();
    uint64_t ramPages = 0;
    for (size_t failing = 0; failing <= scenario.stages.size(); ++failing) {
      bool allFit = failing == scenario.stages.size();
      if (!allFit && scenario.stages[failing].pages == 0) continue;
      SCOPED_TRACE(allFit ? "every stage fits"
                          : scenario.stages[failing].label);
      root->remove("/flash/postlog");
      root->remove("/ram/.filler");
      root->leaveFree("/ram/.filler", ramPages * kPage);

      std::string trace;
      RunResult result = root->runStraced(
          {"-e", "trace=openat,write,writev,close"}, {}, &trace);

      EXPECT_EQ(result.status, 28);
      EXPECT_EQ(result.err, "");
      bool silent = !allFit && scenario.stages[failing].label.find(
                                   "state file") != std::string::npos;
      if (allFit || silent) {
        EXPECT_EQ(e2e::messagesOf(result.out),
                  scenario.installedLine + kNoRoom);
      } else {
        EXPECT_EQ(e2e::messagesOf(result.out), scenario.failed + kNoRoom);
      }
      EXPECT_EQ(stagedUpToFirstFullWrite(trace, "/ram"),
                allFit ? -1 : static_cast<int>(failing) + 1);
      expectNothingChanged(*root, before);
      if (!allFit) ramPages += scenario.stages[failing].pages;
    }
  }
}

// A file list larger than the size it was staged for: the flash had room
// for the guess, so the list went there, and filled it. Of four pages
// free, "version" takes one, the empty "deps" none, and the list of 240
// empty files (their data is staged in "/ram") needs four of the three
// left. It is the third temporary file in "/flash/var/pdb".
TEST_F(FaultTest, FileListLargerThanItsGuessFillsFlash) {
  // The trace tells which write failed.
  E2E_REQUIRE_STRACE();
  auto root = newRoot();
  ASSERT_TRUE(root->ok());
  std::vector<FileEntry> files;
  for (int i = 0; i < 240; ++i) {
    files.push_back(fileEntry(
        "share/many/an-empty-file-with-a-long-name-" + std::to_string(i), ""));
  }
  root->addPackage(
      "many.qpk", buildPackage(packageRecipe("many", finalRelease(1, 0), files)));
  root->leaveFree("/flash/.filler", 4 * kPage);
  e2e::Snapshot before = root->snapshot();

  std::string trace;
  RunResult result =
      root->runStraced({"-e", "trace=openat,write,writev,close"}, {}, &trace);

  EXPECT_EQ(result.status, 28);
  EXPECT_EQ(e2e::messagesOf(result.out), tooSmall("many-1.0") + kNoRoom);
  EXPECT_EQ(stagedUpToFirstFullWrite(trace, "/flash/var/pdb"), 3);
  expectNothingChanged(*root, before);
}

// Stream mode writes the received image straight onto flash while it
// reads it; on a full flash that copy fails. Whether or not the package
// keeps its image, nothing may reach flash: neither a cut image in the
// database nor files that a full flash cannot take.
TEST_F(FaultTest, StreamOntoFullFlashChangesNothing) {
  PackageRecipe plain = packageRecipe("hello", finalRelease(1, 0),
                                  {fileEntry("bin/hello", "hello\n")});
  PackageRecipe keeper = plain;
  keeper.name = "keeper";
  keeper.imageData = e2e::incompressibleBytes(20000);
  struct Case {
    std::string label;
    std::string bytes;
    uint64_t flashPages;  // left free
    std::string messages;
    int status;
  };
  const std::vector<Case> cases = {
      {"no image kept, flash full", buildPackage(plain), 0,
       "installed hello-1.0\n" + kNoRoom, 28},
      {"image kept, flash full", buildPackage(keeper), 0,
       "installed keeper-1.0\nERROR: could not write image\n", 255},
      // Room for the staged files but not for the whole image.
      {"image kept, image cut", buildPackage(keeper), 3,
       "installed keeper-1.0\nERROR: could not write image\n", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto root = newRoot();
    ASSERT_TRUE(root->ok());
    root->leaveFree("/flash/.filler", c.flashPages * kPage);
    e2e::Snapshot before = root->snapshot();

    RunResult result = root->run({"-"}, c.bytes);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(e2e::messagesOf(result.out), c.messages);
    EXPECT_EQ(result.err, "");
    expectNothingChanged(*root, before);
    EXPECT_FALSE(root->exists("/flash/var/pdb/image"));
  }
}

// An upgrade that replaces a large file on a nearly full flash: the new
// file does not fit beside the old one, so it is staged in "/ram". Copied
// in, it would for a moment need room beside the old file, which the flash
// does not have; removing the old file first would leave it missing if
// the run died then. The run is refused with status 28 and the old version
// stays whole.
TEST_F(FaultTest, LargeFileThatCannotBeReplacedWholeIsRefused) {
  e2e::RootOptions options;
  options.flashBytes = 1u << 20;
  auto root = newRoot(options);
  ASSERT_TRUE(root->ok());
  const size_t size = 300u << 10;
  const std::string oldData = e2e::incompressibleBytes(size, 1);
  ASSERT_NO_FATAL_FAILURE(preinstall(
      *root, {{"big.qpk", buildPackage(packageRecipe(
                              "big", finalRelease(1, 0),
                              {fileEntry("lib/big.bin", oldData)}))}}));
  root->addPackage("big.qpk",
                   buildPackage(packageRecipe(
                       "big", finalRelease(2, 0),
                       {fileEntry("lib/big.bin",
                                  e2e::incompressibleBytes(size, 2))})));
  // Less than the new file plus a tenth, more than it needs in the end.
  root->leaveFree("/flash/.filler", 40 * kPage);
  e2e::Snapshot before = root->snapshot();

  RunResult result = root->run({});

  EXPECT_EQ(result.status, 28);
  EXPECT_EQ(e2e::messagesOf(result.out), "installed big-2.0\n" + kNoRoom);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(root->readFile("/flash/lib/big.bin") == oldData)
      << "the old file did not stay";
  expectNothingChanged(*root, before);
}

// A flash that has the blocks but not the inodes for what a package brings
// (its files, their new directories, the database entry) would take some
// files and fail the rest mid-commit. The check counts inodes too: the run
// is refused with status 28 and nothing changes; with enough of them it
// installs.
TEST_F(FaultTest, TooFewInodesAreFoundBeforeTheCommit) {
  std::vector<FileEntry> files;
  for (int i = 0; i < 15; ++i) {
    files.push_back(fileEntry("share/d" + std::to_string(i % 5) + "/f" +
                                  std::to_string(i),
                              "file " + std::to_string(i) + "\n"));
  }
  const std::string package =
      buildPackage(packageRecipe("many", finalRelease(1, 0), files));
  // Made by the install: 15 files, 6 directories, the entry's directory and
  // its three files, the marker; 7 are there already (the root's own).
  for (uint64_t inodes : {uint64_t{30}, uint64_t{40}}) {
    SCOPED_TRACE(std::to_string(inodes) + " inodes");
    e2e::RootOptions options;
    options.flashInodes = inodes;
    auto root = newRoot(options);
    ASSERT_TRUE(root->ok());
    root->addPackage("many.qpk", package);
    e2e::Snapshot before = root->snapshot();

    RunResult result = root->run({});

    if (inodes == 30) {
      EXPECT_EQ(result.status, 28);
      EXPECT_EQ(e2e::messagesOf(result.out), "installed many-1.0\n" + kNoRoom);
      expectNothingChanged(*root, before);
    } else {
      EXPECT_EQ(result.status, 0) << result.out;
      EXPECT_EQ(e2e::messagesOf(result.out), "installed many-1.0\n");
      EXPECT_EQ(root->readFile("/flash/share/d4/f14"), "file 14\n");
    }
    EXPECT_EQ(result.err, "");
  }
}

// Stages, inside the root and with the installer's own change set, what a
// "--safe" run leaves: files staged in "/ram" (so that committing them is a
// copy onto flash) replacing files on flash, and the MANIFEST.
void stageInRam(TestRoot& root,
                const std::vector<std::pair<std::string, std::string>>& files,
                bool saveManifest) {
  int result = root.runInside([&files, saveManifest] {
    Layout layout;
    FakePlatform platform;
    std::ostringstream console;
    ChangeSet changes(layout, platform, console);
    bool good = true;
    for (const auto& file : files) {
      std::ofstream out = changes.stageFile(file.first, 0, 0644);
      out << file.second;
      out.close();
      good = good && !out.fail();
    }
    if (saveManifest)
      return good && changes.writeManifest("/ram/MANIFEST") ? 0 : 1;
    // Committed at once, past any free-space check; the steps that fail
    // are written to "/commit.err" beside the mounts.
    std::vector<ChangeSet::Failure> failures;
    changes.commit(false, &failures);
    std::ofstream err("/commit.err");
    for (const ChangeSet::Failure& failure : failures) {
      err << failure.action << ' ' << failure.path << ": " << failure.reason
          << '\n';
    }
    return good ? 0 : 1;
  });
  ASSERT_EQ(result, 0) << "staging inside the root failed";
}

// A "--safe" run saved its change set while the flash had room; by the
// time of "--commit" it has filled up. The commit must not carry out half
// of the set: it refuses with status 28 and keeps the MANIFEST and its
// files for a later try; "--cancel" then drops them.
TEST_F(FaultTest, CommitOfASavedSetOntoAFlashThatFilledUp) {
  auto root = newRoot();
  ASSERT_TRUE(root->ok());
  root->writeFile("/flash/bin/app", "old app\n", 0755);
  root->writeFile("/flash/etc/app.conf", "old conf\n");
  ASSERT_NO_FATAL_FAILURE(
      stageInRam(*root,
                 {{"/flash/bin/app", e2e::incompressibleBytes(40000)},
                  {"/flash/etc/app.conf", "new conf\n"}},
                 true));
  std::string manifest = root->readFile("/ram/MANIFEST");
  root->leaveFree("/flash/.filler", 4 * kPage);
  e2e::Snapshot before = root->snapshot();
  e2e::Snapshot ramBefore = root->snapshot("/ram");

  RunResult commit = root->run({"--commit"});

  EXPECT_EQ(commit.status, 28);
  EXPECT_EQ(commit.out, kNoRoom);
  EXPECT_EQ(commit.err, "");
  EXPECT_EQ(e2e::changedPaths(before, root->snapshot()),
            std::set<std::string>());
  EXPECT_EQ(e2e::changedPaths(ramBefore, root->snapshot("/ram")),
            std::set<std::string>());

  RunResult cancel = root->run({"--cancel"});

  EXPECT_EQ(cancel.status, 0);
  EXPECT_EQ(e2e::changedPaths(before, root->snapshot()),
            std::set<std::string>());
  EXPECT_EQ(root->temporaryFiles("/ram"), std::vector<std::string>());
  EXPECT_FALSE(root->exists("/ram/MANIFEST"));
}

// "--cancel" after "--safe": the MANIFEST names the staged files as plain
// moves, yet they are this program's temporary files and go with it, on
// flash as in "/ram". A package file that a move would have taken into the
// database (a kept image) is no temporary file and stays.
TEST_F(FaultTest, CancelOfASavedSetDropsItsStagedFiles) {
  auto root = newRoot();
  ASSERT_TRUE(root->ok());
  ASSERT_NO_FATAL_FAILURE(preinstall(*root, {{"base.qpk", basePackage()}}));
  PackageRecipe keeper = packageRecipe("keeper", finalRelease(1, 0),
                                   {fileEntry("bin/keeper", "k\n")});
  keeper.imageData = "image";
  root->addPackage("app.qpk", appPackage());
  root->addPackage("keeper.qpk", buildPackage(keeper));
  // An empty file is staged in "/ram" whatever the room on flash.
  root->addPackage("empty.qpk",
                   buildPackage(packageRecipe("empty", finalRelease(1, 0),
                                            {fileEntry("etc/empty", "")})));
  e2e::Snapshot before = root->snapshot();
  e2e::Snapshot ramBefore = root->snapshot("/ram");

  RunResult safe = root->run({"--safe"});
  ASSERT_EQ(safe.status, 0);
  ASSERT_FALSE(root->temporaryFiles("/flash").empty());
  ASSERT_FALSE(root->temporaryFiles("/ram").empty());
  std::string manifest = root->readFile("/ram/MANIFEST");
  ASSERT_TRUE(contains(manifest, " /flash/rw/pckg/keeper.qpk\n")) << manifest;

  RunResult cancel = root->run({"--cancel"});

  EXPECT_EQ(cancel.status, 0);
  EXPECT_EQ(cancel.out, "");
  EXPECT_EQ(cancel.err, "");
  EXPECT_EQ(changedBesidesLog(*root, before), std::set<std::string>());
  EXPECT_EQ(e2e::changedPaths(ramBefore, root->snapshot("/ram")),
            std::set<std::string>());
}

// What the commit itself does when a copy onto flash fails (the
// free-space check stands in front of it, so only a flash that something
// else fills in between gets here): it never stops early, so the files
// before and after the failed one are in place; a file that does not fit
// beside its old version keeps its old content rather than being lost, and
// each failure is reported.
TEST_F(FaultTest, CommitGoesOnPastACopyThatDoesNotFit) {
  auto root = newRoot();
  ASSERT_TRUE(root->ok());
  const std::string oldBig = e2e::incompressibleBytes(8 * kPage, 1);
  const std::string newBig = e2e::incompressibleBytes(12 * kPage, 2);
  const std::string newHuge = e2e::incompressibleBytes(40 * kPage, 3);
  root->writeFile("/flash/a/big", oldBig);
  root->writeFile("/flash/b/huge", "old huge\n");
  root->writeFile("/flash/c/small", "old small\n");
  // Room for the new "/flash/a/big" once the old one were gone, but not
  // beside it; room for the small file; never for "/flash/b/huge".
  root->leaveFree("/flash/.filler", 6 * kPage);

  ASSERT_NO_FATAL_FAILURE(stageInRam(*root,
                                     {{"/flash/a/big", newBig},
                                      {"/flash/b/huge", newHuge},
                                      {"/flash/c/small", "new small\n"}},
                                     false));

  EXPECT_TRUE(root->readFile("/flash/a/big") == oldBig);
  EXPECT_EQ(root->readFile("/flash/b/huge"), "old huge\n");
  EXPECT_EQ(root->readFile("/flash/c/small"), "new small\n");
  EXPECT_EQ(root->readFile("/commit.err"),
            "copy /flash/a/big: No space left on device\n"
            "copy /flash/b/huge: No space left on device\n");
  EXPECT_EQ(root->temporaryFiles("/flash"), std::vector<std::string>());
}

TEST_F(FaultTest, DamagedOrMissingPlacesEndCleanly) {
  const std::string v2 = buildPackage(packageRecipe(
      "hello", finalRelease(1, 1), {fileEntry("bin/hello", "2\n")}));
  const std::set<std::string> upgraded = {"/flash/PCKGS_CHANGED",
                                          "/flash/bin/hello",
                                          "/flash/var/pdb/hello/version"};
  const std::set<std::string> nothing;
  auto replaceByDirectory = [](const std::string& path) {
    return [path](TestRoot& root) {
      root.remove(path);
      root.makeDir(path);
    };
  };
  auto readOnlyFlash = [](TestRoot& root) { root.remount("/flash", true); };
  auto noRam = [](TestRoot& root) { root.unmount("/ram"); };
  struct Case {
    std::string label;
    std::function<void(TestRoot&)> damage;
    std::vector<std::string> args;  // "-" feeds version 1.1 on stdin
    int status;
    std::string messages;
    std::set<std::string> changed;
    std::string err;  // a part of standard error; empty: nothing there
  };
  const std::vector<Case> cases = {
      {"read-only flash",
       readOnlyFlash,
       {},
       0,
       "ERROR: installation of hello-1.1 failed: could not create bin/hello: "
       "Read-only file system\n"
       "ERROR: installation cancelled, nothing was changed\n",
       nothing,
       ""},
      {"read-only flash, stream",
       readOnlyFlash,
       {"-"},
       255,
       "ERROR: could not open image\n",
       nothing,
       ""},
      {"read-only flash at commit of a saved set",
       [](TestRoot& root) {
         ASSERT_EQ(root.run({"--safe"}).status, 0);
         root.remount("/flash", true);
       },
       {"--commit"},
       1,
       // Every step that fails is named, the files outside the database
       // before the database's.
       "finishing install... \b \n"
       "ERROR: could not move /flash/PCKGS_CHANGED: Read-only file system\n"
       "ERROR: could not move /flash/bin/hello: Read-only file system\n"
       "ERROR: could not move /flash/var/pdb/hello/deps: Read-only file "
       "system\n"
       "ERROR: could not move /flash/var/pdb/hello/files: Read-only file "
       "system\n"
       "ERROR: could not move /flash/var/pdb/hello/version: Read-only file "
       "system\n",
       nothing,
       ""},
      {"database entry is a file",
       [](TestRoot& root) {
         root.remove("/flash/var/pdb/hello");
         root.writeFile("/flash/var/pdb/hello", "1\n");
       },
       {},
       0,
       "ERROR: installation of hello-1.1 failed: /flash/var/pdb/hello is not "
       "a directory\n"
       "ERROR: installation cancelled, nothing was changed\n",
       nothing,
       ""},
      {"database entry is a file, stream",
       [](TestRoot& root) {
         root.remove("/flash/var/pdb/hello");
         root.writeFile("/flash/var/pdb/hello", "1\n");
       },
       {"-"},
       1,
       "ERROR: installation of hello-1.1 failed: /flash/var/pdb/hello is not "
       "a directory\n"
       "ERROR: installation cancelled, nothing was changed\n",
       nothing,
       ""},
      {"schedule is a directory",
       replaceByDirectory("/ram/pdb/hello/schedule"),
       {},
       0,
       "installed hello-1.1\n",
       upgraded,
       ""},
      {"schedule is a dangling link",
       [](TestRoot& root) {
         root.makeSymlink("/nowhere", "/ram/pdb/hello/schedule");
       },
       {},
       0,
       "installed hello-1.1\n",
       upgraded,
       ""},
      {"schedule is a link loop",
       [](TestRoot& root) {
         root.makeSymlink("/ram/pdb/hello/schedule", "/ram/pdb/hello/schedule");
       },
       {},
       0,
       "installed hello-1.1\n",
       upgraded,
       ""},
      {"state file enabled is a link loop",
       [](TestRoot& root) {
         root.makeSymlink("/flash/var/pdb/hello/enabled",
                          "/flash/var/pdb/hello/enabled");
       },
       {},
       0,
       "installed hello-1.1\n",
       upgraded,
       ""},
      // Anything but a regular file in place of "disabled" is no state
      // file the installer wrote: the package counts as enabled, and the
      // upgrade clears the way.
      {"state file disabled is a directory",
       replaceByDirectory("/flash/var/pdb/hello/disabled"),
       {},
       0,
       "installed hello-1.1\n",
       {"/flash/PCKGS_CHANGED", "/flash/bin/hello",
        "/flash/var/pdb/hello/disabled", "/flash/var/pdb/hello/version"},
       ""},
      {"meta file version is a directory",
       replaceByDirectory("/flash/var/pdb/hello/version"),
       {},
       0,
       "ERROR: installation of hello-1.1 failed: could not create "
       "meta/version: Is a directory\n"
       "ERROR: installation cancelled, nothing was changed\n",
       nothing,
       ""},
      {"meta file files is a directory",
       replaceByDirectory("/flash/var/pdb/hello/files"),
       {},
       0,
       "ERROR: installation of hello-1.1 failed: could not create "
       "meta/files: Is a directory\n"
       "ERROR: installation cancelled, nothing was changed\n",
       nothing,
       ""},
      {"no /ram", noRam, {}, 0, "installed hello-1.1\n", upgraded, ""},
      {"no /ram, stream",
       noRam,
       {"-"},
       0,
       "installed hello-1.1\n",
       {"/flash/bin/hello", "/flash/var/pdb/hello/version"},
       ""},
      {"no /ram, safe",
       noRam,
       {"--safe"},
       0,
       "installed hello-1.1\nERROR: could not write /ram/MANIFEST: No such "
       "file or directory\n",
       nothing,
       ""},
      {"no /ram, commit",
       noRam,
       {"--commit"},
       0,
       "finishing install... \b \n",
       nothing,
       ""},
      {"no /ram, cancel", noRam, {"--cancel"}, 0, "", nothing, ""},
      {"full /ram, safe",
       [](TestRoot& root) { root.leaveFree("/ram/.filler", 0); },
       {"--safe"},
       0,
       "installed hello-1.1\nERROR: could not write /ram/MANIFEST: No space "
       "left on device\n",
       nothing,
       ""},
      {"MANIFEST is a directory, safe",
       replaceByDirectory("/ram/MANIFEST"),
       {"--safe"},
       0,
       "installed hello-1.1\nERROR: could not write /ram/MANIFEST: Is a "
       "directory\n",
       nothing,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto root = newRoot();
    ASSERT_TRUE(root->ok());
    ASSERT_NO_FATAL_FAILURE(preinstall(
        *root, {{"hello.qpk",
                 buildPackage(packageRecipe("hello", finalRelease(1, 0),
                                          {fileEntry("bin/hello", "1\n")}))},
                {"base.qpk", basePackage()}}));
    bool stream = !c.args.empty() && c.args[0] == "-";
    if (!stream) root->addPackage("hello-1.1.qpk", v2);
    ASSERT_NO_FATAL_FAILURE(c.damage(*root));
    e2e::Snapshot before = root->snapshot();

    RunResult result = root->run(c.args, stream ? v2 : std::string());

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(e2e::messagesOf(result.out), c.messages);
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_TRUE(contains(result.err, c.err)) << result.err;
    }
    // New temporary files would show here too.
    EXPECT_EQ(changedBesidesLog(*root, before), c.changed);
    if (c.label.find("read-only") != std::string::npos) {
      root->remount("/flash", false);
    }
  }
}

}  // namespace
