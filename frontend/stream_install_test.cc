/*
 * Tests installStream by feeding it byte strings built from package and bundle recipes, then
 * checking the result code, the installed records, the entries staged in the change set and the
 * logged messages. Every test works on the InstallerFixture's installer, change set, sandbox and
 * fake platform. These persist across the cases of a table, so each loop first cancels the change
 * set and clears the installed set and message log. The helpers below build recipes, run
 * installStream with kAcceptUpgrade and no sink by default, and look up records and staged entries
 * by name or path.
 */
#include "frontend/stream_install.h"

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/installer.h"
#include "model/text.h"
#include "store/change_set.h"
#include "tests/fake_platform.h"
#include "tests/installer_fixture.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"
#include "tools/package_builder.h"
#include "tools/signer.h"

namespace {

// kV1 serves as the installed, older version and kV2 as the incoming one; the replace and refusal
// tests rely on kV2 ranking above kV1.
constexpr Version kV1 = makeVersion(1, 0, 'f', 0);
constexpr Version kV2 = makeVersion(2, 0, 'f', 0);

// The fixture's helpers keep the tables short: package and bundle build recipes, stream runs an
// install, and the rest query the outcome.
class StreamInstallTest : public InstallerFixture {
 protected:

  // Defaults to kV2, so a plain package is newer than a record added by addInstalled with its kV1
  // default and is taken as an upgrade.
  static PackageRecipe package(const std::string& name, Version version = kV2) {
    return oneFilePackage(name, version);
  }

  // The bundle's build time is set to a fixed value, so every build of one recipe carries the same
  // build time.
  static BundleRecipe bundle(const std::string& name,
                           const std::vector<PackageRecipe>& members,
                           Version version = kV2) {
    BundleRecipe recipe;
    recipe.name = name;
    recipe.version = version;
    recipe.buildTime = 500;
    recipe.members = members;
    return recipe;
  }

  // Wraps the bytes in an istringstream and passes no sink and no passedOver pointer; databaseDir
  // and bootFlag stay untouched unless a test hands them in.
  int stream(const std::string& bytes, const UserStateMap& states = {},
             InstallFlags flags = kAcceptUpgrade,
             std::string* databaseDir = nullptr, bool* bootFlag = nullptr) {
    std::istringstream source(bytes);
    return installStream(installer_, changes_, source, flags, states, nullptr,
                         databaseDir, bootFlag);
  }

  // Adds a record straight to the installed set, bypassing any install; a non-empty bundleName
  // makes it a member of that bundle, as the bundle replacement tests use it.
  Package& addInstalled(const std::string& name, Version version = kV1,
                        const std::string& bundleName = "") {
    return addInstalledRecord(installer_, name, version, bundleName);
  }

  // An installed file of a package, present on disk.
  void giveFile(Package& package, const std::string& routerPath) {
    // The parent directory has to exist before writeFile; for "/flash/bin/old" it is "/flash/bin".
    // The record stores the sandbox path, which is also what changes_.find is queried with.
    sandbox_.makeDir(routerPath.substr(0, routerPath.rfind('/')));
    sandbox_.writeFile(routerPath, "old");
    package.files.insert(sandbox_.path(routerPath));
  }

  // Returns nullptr when no installed record has that name, so callers ASSERT on it before
  // dereferencing.
  Package* installed(const std::string& name) {
    return findInstalled(installer_.installed, name);
  }

  // False both when nothing is staged for the path and when the entry has another kind, so an
  // Unlink entry never passes as a StagedFile.
  bool isStaged(const std::string& routerPath, ChangeKind kind) const {
    const ChangeSet::Entry* entry = staged(routerPath);
    return entry != nullptr && entry->kind == kind;
  }

  std::vector<std::string> errors() const { return errorMessages(installer_); }
};

// Covers empty input, plain text and the first 8 bytes of a real package; none of them may leave a
// record or a staged change behind.
TEST_F(StreamInstallTest, SomethingThatIsNotAPackageFails) {
  for (const std::string& bytes :
       {std::string(), std::string("hello, world, this is not a package"),
        buildPackage(package("x")).substr(0, 8)}) {
    EXPECT_EQ(kStreamFailed, stream(bytes));
  }
  EXPECT_TRUE(changes_.empty());
  EXPECT_TRUE(installer_.installed.empty());
}

TEST_F(StreamInstallTest, InstallsASinglePackage) {
  // Sentinel values: "unset" proves databaseDir was never written, and true proves bootFlag was
  // actively cleared.
  std::string databaseDir = "unset";
  bool bootFlag = true;
  ASSERT_EQ(kStreamInstalled, stream(buildPackage(package("x")), {},
                                     kAcceptUpgrade, &databaseDir, &bootFlag));
  Package* record = installed("x");
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(kV2, record->version);
  EXPECT_FALSE(record->disabled);
  EXPECT_TRUE(isStaged("/flash/bin/x", ChangeKind::StagedFile));
  EXPECT_TRUE(isStaged("/flash/var/pdb/x/version", ChangeKind::StagedFile));
  // Without image data no database directory is handed back.
  EXPECT_EQ("unset", databaseDir);
  EXPECT_FALSE(bootFlag);
  // A successful install logs exactly one line naming the package and version.
  EXPECT_EQ(std::vector<std::string>{"installed x-2.0"}, installer_.messageLog);
}

// A disabled package has its file staged under "/flash/x/<name>/" instead of "/flash/bin/".
// userForced follows whether the user state map names the package, even when a conflict overrides
// the user's choice.
TEST_F(StreamInstallTest, UserStateAndConflictsDecideEnabledOrDisabled) {
  struct Case {
    const char* label;
    UserStateMap states;
    bool conflictingInstalled;
    bool disabled;
    bool userForced;
  };
  const Case cases[] = {
      {"nothing set", {}, false, false, false},
      {"user disabled it", {{"x", true}}, false, true, true},
      {"user enabled it", {{"x", false}}, false, false, true},
      {"an enabled package conflicts", {}, true, true, false},
      {"conflict beats the user's choice", {{"x", false}}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Per-case reset, so records and staged files from the previous case cannot satisfy this
    // case's checks.
    changes_.cancel();
    installer_.installed.clear();
    installer_.messageLog.clear();
    if (c.conflictingInstalled) {
      // An installed package "c" declares a conflict with "x", which makes the incoming x come in
      // disabled.
      addInstalled("c").conflicts.push_back({"x", 0, 0, 0});
    }
    ASSERT_EQ(kStreamInstalled, stream(buildPackage(package("x")), c.states));
    Package* record = installed("x");
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(c.disabled, record->disabled);
    EXPECT_EQ(c.userForced, record->userForced);
    EXPECT_EQ(c.disabled, isStaged("/flash/x/x/bin/x", ChangeKind::StagedFile));
    EXPECT_EQ(!c.disabled, isStaged("/flash/bin/x", ChangeKind::StagedFile));
    EXPECT_TRUE(errors().empty());
  }
}

// With kMagicA the new package replaces the installed one, so its record goes and its file is
// unlinked; with kMagicB both versions stay side by side and the old file is not touched at all.
TEST_F(StreamInstallTest, ReplacesTheInstalledPackageUnlessMagicB) {
  for (uint32_t magic : {kMagicA, kMagicB}) {
    SCOPED_TRACE(magic == kMagicA ? "magic A" : "magic B");
    changes_.cancel();
    installer_.installed.clear();
    giveFile(addInstalled("x", kV1), "/flash/bin/old");
    ASSERT_EQ(kStreamInstalled, stream(buildPackage(package("x"), magic)));
    std::vector<Version> versions;
    for (const auto& record : installer_.installed) {
      if (record->name == "x") versions.push_back(record->version);
    }
    if (magic == kMagicA) {
      EXPECT_EQ(std::vector<Version>{kV2}, versions);
      EXPECT_TRUE(isStaged("/flash/bin/old", ChangeKind::Unlink));
    } else {
      EXPECT_EQ((std::vector<Version>{kV1, kV2}), versions);
      // find returning nullptr means no change of any kind was staged for the old file.
      EXPECT_EQ(nullptr, changes_.find(sandbox_.path("/flash/bin/old")));
    }
    EXPECT_TRUE(isStaged("/flash/bin/x", ChangeKind::StagedFile));
  }
}

// The file header's magic is signed by nothing. A package that states the
// magic it was made with in its (signed) flags is held to it, bundle and
// members alike; one that states none is taken as its file header says.
TEST_F(StreamInstallTest, RelabelledMagicIsCaught) {
  // Builds package "x" whose signed flags state the magic it was made with, or none when flags is
  // 0.
  auto made = [](uint32_t flags) {
    PackageRecipe recipe = package("x");
    recipe.flags = flags;
    return recipe;
  };
  // Builds bundle "b" with one member, so the stated magic can differ between bundle and member.
  auto bundled = [&](uint32_t bundleFlags, uint32_t memberFlags) {
    BundleRecipe recipe;
    recipe.name = "b";
    recipe.version = kV2;
    recipe.flags = bundleFlags;
    recipe.members = {made(memberFlags)};
    return recipe;
  };
  struct Case {
    const char* label;
    std::string bytes;
    int result;
  };
  const Case cases[] = {
      {"made A, file A", buildPackage(made(kFlagMadeMagicA), kMagicA),
       kStreamInstalled},
      {"made B, file B", buildPackage(made(kFlagMadeMagicB), kMagicB),
       kStreamInstalled},
      {"unstated, file B", buildPackage(made(0), kMagicB), kStreamInstalled},
      {"made A, file B", buildPackage(made(kFlagMadeMagicA), kMagicB),
       kStreamFailed},
      {"made B, file A", buildPackage(made(kFlagMadeMagicB), kMagicA),
       kStreamFailed},
      {"both stated", buildPackage(made(kFlagMadeMagicA | kFlagMadeMagicB)),
       kStreamFailed},
      {"bundle made A, file B",
       buildBundle(bundled(kFlagMadeMagicA, 0), kMagicB), kStreamFailed},
      {"member made A, file B", buildBundle(bundled(0, kFlagMadeMagicA), kMagicB),
       kStreamFailed},
      {"bundle and member made A, file A",
       buildBundle(bundled(kFlagMadeMagicA, kFlagMadeMagicA)),
       kStreamInstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    installer_.installed.clear();
    installer_.messageLog.clear();
    // Every expected failure must come with exactly one error line that names a broken package.
    EXPECT_EQ(c.result, stream(c.bytes));
    if (c.result == kStreamFailed) {
      EXPECT_EQ(1u, errors().size());
      EXPECT_NE(std::string::npos, errors().front().find("broken package"));
      // Caught at the header, before any file of it is staged; a member's
      // bundle has registered itself by then, and the failed run's change
      // set is cancelled whole.
      if (std::string(c.label).rfind("member", 0) != 0) {
        EXPECT_TRUE(changes_.empty());
      }
    }
  }
}

TEST_F(StreamInstallTest, RefusedOrBrokenPackagesFail) {
  // The installed "newer" is at 3.0, so the incoming newer at kV2 is older and is refused with a
  // warning.
  addInstalled("newer", makeVersion(3, 0, 'f', 0));
  PackageRecipe foreign = package("foreign");
  foreign.architecture = "mips";
  PackageRecipe forged = package("forged");
  // forged is signed with a freshly made key instead of the expected one, so its signature check
  // fails.
  PrivateKey otherKey;
  ASSERT_TRUE(generateKey(&otherKey));
  forged.key = &otherKey;
  struct Case {
    const char* label;
    PackageRecipe recipe;
    std::string message;
  };
  const Case cases[] = {
      {"older than installed", package("newer"),
       "WARNING: omitting package newer-2.0: newer package newer-3.0 is "
       "already installed"},
      {"other architecture", foreign,
       "ERROR: can not install foreign-2.0: it is not made for i386, but for "
       "mips"},
      {"forged", forged,
       "ERROR: installation of forged-2.0 failed: broken package"},
  };
  // The installed set is not reset between cases; its size staying at 1 shows that no refused
  // package added a record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    installer_.messageLog.clear();
    EXPECT_EQ(kStreamFailed, stream(buildPackage(c.recipe)));
    EXPECT_EQ(std::vector<std::string>{c.message}, installer_.messageLog);
    // Only the package installed before is left.
    EXPECT_EQ(1u, installer_.installed.size());
  }
}

TEST_F(StreamInstallTest, HostileNamesAreRefusedBeforeAnythingIsStaged) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string shownName;
  };
  // The bundle carries a good member ahead of the hostile one; the error still names the bundle
  // "b-2.0", not the member, and nothing may be staged for it.
  auto hostileMember = [](const std::string& memberName) {
    return buildBundle(bundle("b", {package("good"), package(memberName)}));
  };
  PackageRecipe hostileEntry = package("x");
  // One entry of the files payload climbs out of the install root with "..", while the package
  // name itself is harmless.
  hostileEntry.filesPayload =
      compressFiles({{"bin/ok", "fine"}, {"../../../etc/passwd", "evil"}});
  const Case cases[] = {
      {"package ..", buildPackage(package("..")), "..-2.0"},
      {"package .", buildPackage(package(".")), ".-2.0"},
      {"package with /", buildPackage(package("a/b")), "a/b-2.0"},
      {"package with space", buildPackage(package("a b")), "a b-2.0"},
      {"package with newline", buildPackage(package("a\nb")), "a\nb-2.0"},
      {"empty package name", buildPackage(package("")), "-2.0"},
      {"package .hid", buildPackage(package(".hid")), ".hid-2.0"},
      {"package image", buildPackage(package("image")), "image-2.0"},
      {"bundle ..", buildBundle(bundle("..", {package("good")})), "..-2.0"},
      {"member ..", hostileMember(".."), "b-2.0"},
      {"member with /", hostileMember("x/y"), "b-2.0"},
      {"entry climbing out", buildPackage(hostileEntry), "x-2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    installer_.installed.clear();
    installer_.messageLog.clear();
    EXPECT_EQ(kStreamFailed, stream(c.bytes));
    // printable is applied to the expected name, so that the newline case compares as the log
    // shows it.
    EXPECT_EQ(std::vector<std::string>{"ERROR: installation of " +
                                       printable(c.shownName) +
                                       " failed: broken package"},
              errors());
    // No staged path may contain "/..", whatever partial staging happened before the refusal.
    for (const auto& entry : changes_.entries()) {
      EXPECT_EQ(std::string::npos, entry.first.find("/..")) << entry.first;
    }
  }
}

// bootFlag comes back true only when both the package flag kFlagBootImage and the "bootimage"
// environment variable are present.
TEST_F(StreamInstallTest, BootFlagNeedsTheFlagAndTheEnvironment) {
  struct Case {
    uint32_t flags;
    bool bootimageSet;
    bool bootFlag;
  };
  const Case cases[] = {
      {kFlagBootImage, true, true},
      {kFlagBootImage, false, false},
      {0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + (c.bootimageSet ? " set" : ""));
    changes_.cancel();
    installer_.installed.clear();
    if (c.bootimageSet) {
      platform_.setEnv("bootimage", "yes");
    } else {
      platform_.unsetEnv("bootimage");
    }
    PackageRecipe recipe = package("k");
    recipe.flags = c.flags;
    // Image data makes the package keep its image, which is why databaseDir is filled with the
    // database directory plus "k/" in every case.
    recipe.imageData = std::string(5000, 'k');
    std::string databaseDir;
    // bootFlag starts as the opposite of the expected value, so each case proves it was written.
    bool bootFlag = !c.bootFlag;
    ASSERT_EQ(kStreamInstalled, stream(buildPackage(recipe), {}, kAcceptUpgrade,
                                       &databaseDir, &bootFlag));
    EXPECT_EQ(c.bootFlag, bootFlag);
    EXPECT_EQ(sandbox_.layout().database + "k/", databaseDir);
  }
}

// Members get records that point back to bundle "b" with min and max version equal to the bundle's
// kV2; only the bundle is logged and shown in progress.
TEST_F(StreamInstallTest, BundleInstallsItsMembersUnderItsName) {
  BundleRecipe recipe = bundle("b", {package("m1"), package("m2")});
  std::string databaseDir;
  ASSERT_EQ(kStreamInstalled,
            stream(buildBundle(recipe), {}, kAcceptUpgrade, &databaseDir));
  Package* record = installed("b");
  ASSERT_NE(nullptr, record);
  EXPECT_TRUE(record->isBundle);
  for (const char* name : {"m1", "m2"}) {
    Package* member = installed(name);
    ASSERT_NE(nullptr, member) << name;
    EXPECT_EQ("b", member->bundle.name);
    EXPECT_EQ(kV2, member->bundle.minVersion);
    EXPECT_EQ(kV2, member->bundle.maxVersion);
    EXPECT_FALSE(member->disabled);
  }
  EXPECT_TRUE(isStaged("/flash/bin/m1", ChangeKind::StagedFile));
  EXPECT_TRUE(isStaged("/flash/bin/m2", ChangeKind::StagedFile));
  EXPECT_TRUE(isStaged("/flash/var/pdb/b/version", ChangeKind::StagedFile));
  EXPECT_EQ(std::vector<std::string>{"installed b-2.0"}, installer_.messageLog);
  // The members' progress names the bundle.
  EXPECT_NE(std::string::npos, out_.str().find("installing b-2.0 ["));
  EXPECT_EQ(std::string::npos, out_.str().find("installing m"));
  EXPECT_EQ("", databaseDir);
}

// A member named in the bundle list comes in disabled unless the user state map names it; an
// explicit false enables it.
TEST_F(StreamInstallTest, BundleListLeavesMembersDisabledUnlessTheUserChose) {
  struct Case {
    const char* label;
    UserStateMap states;
    bool m2Disabled;
  };
  const Case cases[] = {
      {"no user state (stream mode)", {}, true},
      {"user enabled it", {{"m2", false}}, false},
      {"user disabled it", {{"m2", true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    installer_.installed.clear();
    BundleRecipe recipe = bundle("b", {package("m1"), package("m2")});
    // The list names only m2; m1 stays enabled in every case.
    recipe.bundleList = std::vector<DependencyEntry>{{"m2", 0, 0, 0}};
    ASSERT_EQ(kStreamInstalled, stream(buildBundle(recipe), c.states));
    ASSERT_NE(nullptr, installed("m1"));
    ASSERT_NE(nullptr, installed("m2"));
    EXPECT_FALSE(installed("m1")->disabled);
    EXPECT_EQ(c.m2Disabled, installed("m2")->disabled);
    EXPECT_EQ(c.m2Disabled,
              isStaged("/flash/x/m2/bin/m2", ChangeKind::StagedFile));
  }
}

// A bundle's list brings its own members in disabled and touches nothing
// else: an installed package of a listed name that is not a member stays
// enabled, and no record for the name joins the installed set.
TEST_F(StreamInstallTest, BundleListTouchesOnlyItsOwnMembers) {
  // "x" is installed on its own, not as a member of "b", yet the bundle list names it.
  Package& x = addInstalled("x");
  giveFile(x, "/flash/bin/x");
  BundleRecipe recipe = bundle("b", {package("m1"), package("m2")});
  recipe.bundleList =
      std::vector<DependencyEntry>{{"x", 0, 0, 0}, {"m2", 0, 0, 0}};
  ASSERT_EQ(kStreamInstalled, stream(buildBundle(recipe)));
  ASSERT_NE(nullptr, installed("x"));
  EXPECT_FALSE(installed("x")->disabled);
  // Neither a disabled marker nor a moved file may be staged for x.
  EXPECT_EQ(nullptr, staged("/flash/var/pdb/x/disabled"));
  EXPECT_EQ(nullptr, staged("/flash/x/x/bin/x"));
  EXPECT_TRUE(installed("m2")->disabled);
  EXPECT_FALSE(installed("m1")->disabled);
  // A listed name without a member must not create an empty-named record.
  for (const auto& record : installer_.installed) {
    EXPECT_FALSE(record->name.empty()) << "a record without a name";
  }
}

// The package, or the bundle, that is installed already (same version,
// build time and origin) is passed over: the run says so and goes on, and
// nothing is staged for it, not even its kept image.
TEST_F(StreamInstallTest, WhatIsInstalledAlreadyIsPassedOver) {
  // The image data would normally hand back a database directory, so an empty one shows the
  // pass-over skipped it.
  PackageRecipe keeper = package("tool");
  keeper.imageData = "image";
  const std::string bytes = buildPackage(keeper);
  // The first install leaves the record in place; cancelling only the change set and log sets up
  // the second run of the same bytes.
  ASSERT_EQ(kStreamInstalled, stream(bytes));
  changes_.cancel();
  installer_.messageLog.clear();

  // Starts as "unset" so the expected "" proves that databaseDir was cleared, not left alone.
  std::string databaseDir = "unset";
  bool passedOver = false;
  std::istringstream source(bytes);
  EXPECT_EQ(kStreamInstalled,
            installStream(installer_, changes_, source, kAcceptUpgrade, {},
                          nullptr, &databaseDir, nullptr, &passedOver));
  EXPECT_TRUE(passedOver);
  EXPECT_EQ("", databaseDir);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(std::vector<std::string>{"WARNING: omitting package tool-2.0: it "
                                     "is already installed"},
            installer_.messageLog);

  // In a new version of its bundle, an unchanged member counts as present
  // and is not written again; the changed one is.
  changes_.cancel();
  // The second part installs bundle b at kV1 with members "same" and "old", both at kV2.
  installer_.installed.clear();
  installer_.messageLog.clear();
  ASSERT_EQ(kStreamInstalled,
            stream(buildBundle(bundle("b", {package("same"), package("old")},
                                      kV1))));
  changes_.cancel();
  // The newer bundle changes only "old", to kV2 + 1; "same" keeps its version, so it is not staged
  // again but its record moves to the new bundle version kV2.
  BundleRecipe newer = bundle("b", {package("same"), package("old", kV2 + 1)});
  ASSERT_EQ(kStreamInstalled, stream(buildBundle(newer)));
  EXPECT_FALSE(isStaged("/flash/bin/same", ChangeKind::StagedFile));
  EXPECT_TRUE(isStaged("/flash/bin/old", ChangeKind::StagedFile));
  ASSERT_NE(nullptr, installed("same"));
  EXPECT_EQ(kV2, installed("same")->bundle.minVersion);
}

// Only the first member is listed and comes in disabled; the bundle itself must still end with no
// pending action and a single install message.
TEST_F(StreamInstallTest, BundleWhoseFirstMembersComeInDisabledStays) {
  BundleRecipe recipe = bundle("b", {package("m1"), package("m2")});
  recipe.bundleList = std::vector<DependencyEntry>{{"m1", 0, 0, 0}};
  ASSERT_EQ(kStreamInstalled, stream(buildBundle(recipe)));
  ASSERT_NE(nullptr, installed("b"));
  EXPECT_EQ(PendingAction::None, installed("b")->pendingAction);
  ASSERT_NE(nullptr, installed("m1"));
  EXPECT_TRUE(installed("m1")->disabled);
  ASSERT_NE(nullptr, installed("m2"));
  EXPECT_FALSE(installed("m2")->disabled);
  EXPECT_EQ(std::vector<std::string>{"installed b-2.0"}, installer_.messageLog);
}

TEST_F(StreamInstallTest, MembersTheNewBundleNoLongerBringsAreUninstalled) {
  // Old bundle b at kV1 has three members, each owning a file on disk, so that dropping one stages
  // an Unlink.
  Package& old = addInstalled("b", kV1);
  old.isBundle = true;
  for (const char* name : {"keep", "drop", "refused"}) {
    Package& member = addInstalled(name, kV1, "b");
    member.bundle.minVersion = member.bundle.maxVersion = kV1;
    giveFile(member, std::string("/flash/bin/old-") + name);
  }
  // "refused" is in the new bundle but fails its check: being installed,
  // it counts as present and stays.
  PackageRecipe refused = package("refused");
  // Refused for its architecture, the new "refused" member is not installed, but the old one stays
  // at kV1 with its file untouched.
  refused.architecture = "mips";
  ASSERT_EQ(kStreamInstalled,
            stream(buildBundle(bundle("b", {package("keep"), refused}))));
  // "drop" is absent from the new bundle, so its record goes and its file is unlinked.
  EXPECT_EQ(nullptr, installed("drop"));
  EXPECT_TRUE(isStaged("/flash/bin/old-drop", ChangeKind::Unlink));
  ASSERT_NE(nullptr, installed("keep"));
  EXPECT_EQ(kV2, installed("keep")->version);
  ASSERT_NE(nullptr, installed("refused"));
  EXPECT_EQ(kV1, installed("refused")->version);
  EXPECT_EQ(nullptr, changes_.find(sandbox_.path("/flash/bin/old-refused")));
  ASSERT_NE(nullptr, installed("b"));
  EXPECT_EQ(kV2, installed("b")->version);
}

// A file that moves from a dropped member to a new one stays: the dropped
// member's uninstall, which comes after the new member was staged, must
// not remove the file from under it.
TEST_F(StreamInstallTest, FileMovedFromADroppedMemberStaysWithItsNewOwner) {
  // The dropped member owns "/flash/bin/moved", which the new member heir also ships; the file
  // must end staged and owned by heir.
  Package& old = addInstalled("b", kV1);
  old.isBundle = true;
  Package& drop = addInstalled("drop", kV1, "b");
  drop.bundle.minVersion = drop.bundle.maxVersion = kV1;
  giveFile(drop, "/flash/bin/moved");
  PackageRecipe heir = package("heir");
  heir.filesPayload =
      compressFiles({{"bin/heir", "heir"}, {"bin/moved", "new"}});
  ASSERT_EQ(kStreamInstalled, stream(buildBundle(bundle("b", {heir}))));
  EXPECT_EQ(nullptr, installed("drop"));
  ASSERT_NE(nullptr, installed("heir"));
  EXPECT_EQ(1u,
            installed("heir")->files.count(sandbox_.path("/flash/bin/moved")));
  EXPECT_TRUE(isStaged("/flash/bin/moved", ChangeKind::StagedFile));
}

// Maps bundle outcomes to result codes: no member installed gives kStreamBundleEmpty, a refused
// member alongside an installed one still gives kStreamInstalled, a forged or broken member gives
// kStreamFailed, and a failed bundle check gives kStreamBundleRefused.
TEST_F(StreamInstallTest, BundleResults) {
  PackageRecipe foreign = package("f1");
  foreign.architecture = "mips";
  PackageRecipe foreign2 = package("f2");
  foreign2.architecture = "mips";
  PackageRecipe forged = package("forged");
  PrivateKey otherKey;
  ASSERT_TRUE(generateKey(&otherKey));
  forged.key = &otherKey;
  // Signed, but its only entry claims two bytes more than the data holds.
  PackageRecipe brokenData = package("cut");
  // Two bytes are cut from the entry bytes before compression, so the payload decompresses cleanly
  // but the entry is short.
  const std::string run = fileEntryBytes({{"bin/cut", "data"}});
  std::string payload;
  ASSERT_TRUE(zlibCompress(run.substr(0, run.size() - 2), 9, &payload));
  brokenData.filesPayload = payload;

  struct Case {
    const char* label;
    BundleRecipe recipe;
    bool f1Installed;
    int result;
  };
  const Case cases[] = {
      {"all members refused", bundle("b", {foreign, foreign2}), false,
       kStreamBundleEmpty},
      {"refused members all installed", bundle("b", {foreign}), true,
       kStreamInstalled},
      {"one member refused", bundle("b", {foreign, package("ok")}), false,
       kStreamInstalled},
      {"one member forged", bundle("b", {package("ok"), forged}), false,
       kStreamFailed},
      {"first member forged", bundle("b", {forged, package("ok")}), false,
       kStreamFailed},
      {"one member with broken data", bundle("b", {package("ok"), brokenData}),
       false, kStreamFailed},
      {"bundle older than installed", bundle("old", {package("ok")}, kV1),
       false, kStreamBundleRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    installer_.installed.clear();
    // Every case starts with bundle "old" installed at kV2, so the recipe "old" at kV1 fails the
    // bundle check.
    addInstalled("old", kV2).isBundle = true;
    // When f1 is already installed, its refused member counts as present, so the bundle is not
    // empty and the run succeeds.
    if (c.f1Installed) addInstalled("f1", kV1);
    EXPECT_EQ(c.result, stream(buildBundle(c.recipe)));
  }
}

TEST_F(StreamInstallTest, CutBundleFailsInsteadOfDroppingMembers) {
  const std::string whole =
      buildBundle(bundle("b", {package("m1"), package("m2")}));
  // The second member's bytes run to the end of the bundle, so whole's size minus m2's body size
  // is the offset where that member starts.
  const size_t secondMember =
      whole.size() - buildPackageBody(package("m2")).size();
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut between the members", whole.substr(0, secondMember)},
      {"cut inside the second header", whole.substr(0, secondMember + 10)},
      {"cut inside a part header", whole.substr(0, secondMember + 3)},
      {"trailing unexpected part", whole + partBytes(PartType::Files, "stray")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    installer_.installed.clear();
    installer_.messageLog.clear();
    // m2 is installed as a member of the old b; a cut that silently lost m2 would uninstall it, so
    // each cut must fail the whole run.
    Package& old = addInstalled("b", kV1);
    old.isBundle = true;
    giveFile(addInstalled("m2", kV1, "b"), "/flash/bin/old-m2");
    std::string bytes = c.bytes;
    // The file header keeps stating the length of what is there, so that
    // only the shape of the members tells.
    if (std::string(c.label) == "trailing unexpected part") {
      // The trailing part makes the bundle longer than its header says; rewriting the body length
      // hides that, leaving only the stray part to be caught.
      setLe32At(&bytes, kFileBodyLengthOffset,
                static_cast<uint32_t>(bytes.size() - kFileHeaderSize));
    }
    EXPECT_EQ(kStreamFailed, stream(bytes));
    EXPECT_EQ(
        std::vector<std::string>{
            "ERROR: installation of b-2.0 failed: broken package"},
        installer_.messageLog);
  }
  // The whole bundle is fine.
  changes_.cancel();
  installer_.installed.clear();
  EXPECT_EQ(kStreamInstalled, stream(whole));
}

}  // namespace
