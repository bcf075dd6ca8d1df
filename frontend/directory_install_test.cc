/*
 * Drives installFromDirectories through the InstallerFixture on a sandboxed router tree. Package
 * files made by the package builder are dropped into "/flash/rw/pckg/" or "/flash/var/pckg/", the
 * run stages its work in the fixture's ChangeSet, and each test checks the installed set, the
 * message log, and what the change set holds or writes on commit. The cases cover all-or-nothing
 * cancellation, the downgrade marker, the fallback directory, re-enabling, image moves, long
 * paths, an empty result and the postlog.
 */
#include "frontend/directory_install.h"

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/installer.h"
#include "store/change_set.h"
#include "tests/fake_platform.h"
#include "tests/installer_fixture.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"
#include "tools/package_builder.h"

namespace {

// Three ascending versions. Installed records default to kV1 and built packages to kV2, so a plain
// run is an upgrade.
constexpr Version kV1 = makeVersion(1, 0, 'f', 0);
constexpr Version kV2 = makeVersion(2, 0, 'f', 0);
constexpr Version kV3 = makeVersion(3, 0, 'f', 0);

class DirectoryInstallTest : public InstallerFixture {
 protected:
  // Creates both package directories, the database "/flash/var/pdb", "/flash/boot" and "/rw",
  // where these tests place the downgrade marker.
  DirectoryInstallTest()
      : InstallerFixture({"/flash", "/flash/boot", "/flash/rw/pckg",
                          "/flash/var/pckg", "/flash/var/pdb", "/ram", "/rw"}) {}

  static PackageRecipe package(const std::string& name, Version version = kV2) {
    return oneFilePackage(name, version);
  }

  // Drops a package file into a package directory (a router path ending
  // in "/").
  void drop(const std::string& directory, const std::string& fileName,
            const std::string& bytes) {
    sandbox_.writeFile(directory + fileName, bytes);
  }

  Package& addInstalled(const std::string& name, Version version = kV1) {
    return addInstalledRecord(installer_, name, version);
  }

  Package* installed(const std::string& name) {
    return findInstalled(installer_.installed, name);
  }

  // kAcceptUpgrade lets a kV2 file replace an installed kV1 record. Every call uses the fixture's
  // installer and change set, so state carries over between runs unless a test resets it.
  void run(InstallFlags flags = kAcceptUpgrade) {
    installFromDirectories(installer_, changes_, flags);
  }

  // Matches whole log lines, so prefixes such as "ERROR: " or "WARNING: " must be part of the
  // expected text.
  bool hasMessage(const std::string& message) const {
    for (const std::string& logged : installer_.messageLog) {
      if (logged == message) return true;
    }
    return false;
  }

};

// b depends on a, and both go in from a single scan of the first directory; after commit their
// files are under /flash/bin and b has a deps file in its database directory.
TEST_F(DirectoryInstallTest, InstallsTheCandidatesAndTheirFilesCommit) {
  drop("/flash/rw/pckg/", "a.qpk", buildPackage(package("a")));
  PackageRecipe b = package("b");
  b.depends = std::vector<DependencyEntry>{{"a", 0, 0, 0}};
  drop("/flash/rw/pckg/", "b.qpk", buildPackage(b));
  run();
  ASSERT_NE(nullptr, installed("a"));
  ASSERT_NE(nullptr, installed("b"));
  // The run only stages; the file checks below depend on this commit writing the staged changes.
  changes_.commit(false);
  EXPECT_EQ("a data", sandbox_.readFile("/flash/bin/a"));
  EXPECT_EQ("b data", sandbox_.readFile("/flash/bin/b"));
  EXPECT_TRUE(sandbox_.exists("/flash/var/pdb/b/deps"));
  // Without image data the package file stays where it is.
  EXPECT_TRUE(sandbox_.exists("/flash/rw/pckg/a.qpk"));
  EXPECT_TRUE(hasMessage("installed a-2.0"));
  EXPECT_TRUE(hasMessage("installed b-2.0"));
}

// Each case adds a second candidate, z.qpk, that is refused for its own reason: a kV1 version
// below the installed n at kV3, a files entry whose path climbs out of the root, or a signature of
// kSignatureSize filler bytes. Although "a" was accepted first, the change set ends empty and
// committing it writes nothing.
TEST_F(DirectoryInstallTest, OneCandidateThatDoesNotGoInCancelsEverything) {
  // Each refused candidate needs "a", so that "a" goes in first.
  const std::vector<DependencyEntry> needsA = {{"a", 0, 0, 0}};
  PackageRecipe older = package("n", kV1);
  older.depends = needsA;
  PackageRecipe hostile = package("h");
  hostile.depends = needsA;
  hostile.filesPayload = compressFiles({{"../../etc/passwd", "evil"}});
  PackageRecipe forged = package("f");
  forged.depends = needsA;
  forged.signaturePayload = std::string(kSignatureSize, 'x');
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"newer version installed", buildPackage(older)},
      {"entry climbing out", buildPackage(hostile)},
      {"forged signature", buildPackage(forged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh sandbox, platform and installer for each case, so that one case's cancelled run
    // cannot affect the next.
    Sandbox sandbox(
        {"/flash", "/flash/rw/pckg", "/flash/var/pdb", "/ram", "/rw"});
    FakePlatform platform;
    std::ostringstream out;
    Installer installer(out, platform, sandbox.layout());
    ChangeSet changes(sandbox.layout(), platform, out);
    // This installed n at kV3 is what makes the kV1 candidate an older package.
    auto newer = std::make_unique<Package>();
    newer->name = "n";
    newer->version = kV3;
    newer->architecture = "i386";
    installer.installed.push_back(std::move(newer));
    // What the pending actions staged before goes too.
    changes.linkPath("/somewhere", sandbox.path("/flash/link"));
    sandbox.writeFile("/flash/rw/pckg/a.qpk", buildPackage(package("a")));
    sandbox.writeFile("/flash/rw/pckg/z.qpk", c.bytes);
    installFromDirectories(installer, changes, kAcceptUpgrade);
    // "a" stays in the in-memory installed set; only the change set is emptied.
    EXPECT_NE(nullptr, findInstalled(installer.installed, "a"));
    // empty() covers both the link staged before the run and everything the run staged for "a".
    EXPECT_TRUE(changes.empty());
    changes.commit(false);
    // Not even a temporary file is left behind.
    EXPECT_EQ((std::vector<std::string>{"rw", "var"}), sandbox.list("/flash"));
    EXPECT_TRUE(sandbox.list("/flash/var/pdb").empty());
  }
}

TEST_F(DirectoryInstallTest, DowngradeMarkerIsTakenEvenWithNothingToInstall) {
  struct Case {
    const char* label;
    bool marker;
    bool candidate;
    bool installedOlder;
  };
  const Case cases[] = {
      {"marker, nothing to install", true, false, false},
      {"marker, older candidate", true, true, true},
      {"no marker, older candidate", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Resets the shared fixture between cases: staged changes, installed set and log, then d is
    // installed again at kV2.
    changes_.cancel();
    installer_.installed.clear();
    installer_.messageLog.clear();
    addInstalled("d", kV2);
    if (c.marker) sandbox_.writeFile("/rw/DOWNGRADE", "");
    // Removes the previous case's d.qpk, so a case without a candidate really has none.
    unlink(sandbox_.path("/flash/rw/pckg/d.qpk").c_str());
    if (c.candidate) {
      drop("/flash/rw/pckg/", "d.qpk", buildPackage(package("d", kV1)));
    }
    run();
    // The marker is gone in every case, including the one with nothing to install.
    EXPECT_FALSE(sandbox_.exists("/rw/DOWNGRADE"));
    ASSERT_NE(nullptr, installed("d"));
    EXPECT_EQ(c.installedOlder ? kV1 : kV2, installed("d")->version);
    // A staged change exists only when the older kV1 file replaced d; without the marker that file
    // is passed over.
    EXPECT_EQ(c.installedOlder, !changes_.empty());
  }
}

// With the marker, both p files are candidates; the older kV1 one is chosen and the kV2 one is
// omitted with a warning that names it.
TEST_F(DirectoryInstallTest, DowngradeModePrefersTheOlderOfTwoFiles) {
  sandbox_.writeFile("/rw/DOWNGRADE", "");
  drop("/flash/rw/pckg/", "p1.qpk", buildPackage(package("p", kV1)));
  drop("/flash/rw/pckg/", "p2.qpk", buildPackage(package("p", kV2)));
  run();
  ASSERT_NE(nullptr, installed("p"));
  EXPECT_EQ(kV1, installed("p")->version);
  EXPECT_TRUE(hasMessage(
      "WARNING: omitting package p-2.0: older package is already provided"));
}

// The second directory, "/flash/var/pckg/", is scanned only when the first yields no files. A file
// in the first that is not a package counts as nothing, so "second" is installed in that case as
// well.
TEST_F(DirectoryInstallTest, SecondDirectoryOnlyWhenTheFirstYieldsNothing) {
  struct Case {
    const char* label;
    bool inFirst;
    bool brokenInFirst;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"both directories hold packages", true, false, {"first"}},
      {"first holds only a broken file", false, true, {"second"}},
      {"first is empty", false, false, {"second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Unlike the fixture's sandbox, this one has no "/flash/boot"; it does hold the second package
    // directory.
    Sandbox sandbox({"/flash", "/flash/rw/pckg", "/flash/var/pckg",
                     "/flash/var/pdb", "/ram", "/rw"});
    FakePlatform platform;
    std::ostringstream out;
    Installer installer(out, platform, sandbox.layout());
    ChangeSet changes(sandbox.layout(), platform, out);
    if (c.inFirst) {
      sandbox.writeFile("/flash/rw/pckg/first.qpk",
                        buildPackage(package("first")));
    }
    if (c.brokenInFirst) {
      sandbox.writeFile("/flash/rw/pckg/broken.qpk", "not a package");
    }
    sandbox.writeFile("/flash/var/pckg/second.kpk",
                      buildPackage(package("second")));
    installFromDirectories(installer, changes, kAcceptUpgrade);
    std::vector<std::string> names;
    for (const auto& record : installer.installed) {
      names.push_back(record->name);
    }
    EXPECT_EQ(c.expected, names);
    // Discards what this case staged before its sandbox goes away.
    changes.cancel();
  }
}

// Installed x at kV1 conflicts with x at kV2, so the new x goes in disabled. reenable then enables
// it because "x" was an enabled name before the run, unless an enabled rival also conflicts with x
// kV2. The "installed (disabled)" line is logged in both cases.
TEST_F(DirectoryInstallTest, PreviouslyEnabledNamesAreEnabledAgain) {
  struct Case {
    const char* label;
    bool enabledRival;
    bool enabledAfter;
  };
  const Case cases[] = {
      {"nothing conflicts afterwards", false, true},
      {"an enabled package conflicts", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    installer_.installed.clear();
    installer_.messageLog.clear();
    // The old version refuses to run beside the new one, so the new one
    // goes in disabled; once the old one is gone, "x" was enabled before
    // and nothing stands in the way.
    addInstalled("x", kV1).conflicts.push_back({"x", kV2, 0, 0});
    if (c.enabledRival) {
      // The rival is installed at kV1, is enabled and stays after the run, so findConflicting
      // still finds it.
      addInstalled("rival").conflicts.push_back({"x", kV2, 0, 0});
    }
    drop("/flash/rw/pckg/", "x.qpk", buildPackage(package("x")));
    run();
    Package* record = installed("x");
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(kV2, record->version);
    EXPECT_EQ(!c.enabledAfter, record->disabled);
    EXPECT_EQ(c.enabledAfter, hasMessage("enabled x-2.0"));
    EXPECT_TRUE(hasMessage("installed (disabled) x-2.0"));
  }
}

// A package with image data has its file moved to "<database>/img/image". Only a boot-image
// package with the "bootimage" variable set differs: its file moves to layout.bootImage, and the
// database path becomes a symlink to it. Without the variable, a boot-image package is handled
// like any image package.
TEST_F(DirectoryInstallTest, ImagePackagesMoveIntoTheDatabase) {
  struct Case {
    const char* label;
    uint32_t flags;
    bool bootimageSet;
  };
  const Case cases[] = {
      {"image package", 0, false},
      {"boot image under bootimage", kFlagBootImage, true},
      {"boot image without bootimage", kFlagBootImage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cancels the previous case's staged moves and empties the installed set, so img is a fresh
    // install each time.
    changes_.cancel();
    installer_.installed.clear();
    if (c.bootimageSet) {
      platform_.setEnv("bootimage", "1");
    } else {
      platform_.unsetEnv("bootimage");
    }
    PackageRecipe recipe = package("img");
    recipe.flags = c.flags;
    // The image data is what makes the file move; a package without image data keeps its file in
    // the package directory.
    recipe.imageData = std::string(3000, 'i');
    drop("/flash/rw/pckg/", "img.qpk", buildPackage(recipe));
    run();
    const std::string file = sandbox_.path("/flash/rw/pckg/img.qpk");
    const std::string image = sandbox_.path("/flash/var/pdb/img/image");
    const std::string bootImage = sandbox_.layout().bootImage;
    // find looks up a staged entry by its destination path; source is the path it comes from.
    const ChangeSet::Entry* atImage = changes_.find(image);
    ASSERT_NE(nullptr, atImage);
    if (c.bootimageSet) {
      EXPECT_EQ(ChangeKind::Symlink, atImage->kind);
      EXPECT_EQ(bootImage, atImage->source);
      ASSERT_NE(nullptr, changes_.find(bootImage));
      EXPECT_EQ(ChangeKind::Move, changes_.find(bootImage)->kind);
      EXPECT_EQ(file, changes_.find(bootImage)->source);
    } else {
      EXPECT_EQ(ChangeKind::Move, atImage->kind);
      EXPECT_EQ(file, atImage->source);
      EXPECT_EQ(nullptr, changes_.find(bootImage));
    }
  }
}

// The image path is a std::string built from the layout, so a root of 151 bytes takes it past 128
// bytes while the staged move and the committed file keep the full path.
TEST_F(DirectoryInstallTest, LongPathsAreNotCut) {
  // A root long enough that the image path passes 128 bytes.
  const std::string deep = "/" + std::string(150, 'd');
  for (const char* directory :
       {"/flash/rw/pckg", "/flash/var/pdb", "/ram", "/rw"}) {
    sandbox_.makeDir(deep + directory);
  }
  // Layout::rootedAt puts every router path under the deep root; this test uses its own installer
  // and change set with that layout.
  const Layout layout = Layout::rootedAt(sandbox_.root() + deep);
  Installer installer(out_, platform_, layout);
  ChangeSet changes(layout, platform_, out_);
  PackageRecipe recipe = package("sixteen-bytes-ok");
  recipe.imageData = std::string("image");
  const std::string file = layout.packageDir1 + "long.qpk";
  std::string error;
  // Written straight to layout.packageDir1 because drop() resolves paths under the sandbox root,
  // not under this deep layout.
  ASSERT_TRUE(writeBytesToFile(file, buildPackage(recipe), &error)) << error;
  installFromDirectories(installer, changes, kAcceptUpgrade);
  const std::string image = layout.database + "sixteen-bytes-ok/image";
  ASSERT_GT(image.size(), 128u);
  ASSERT_NE(nullptr, changes.find(image));
  EXPECT_EQ(file, changes.find(image)->source);
  changes.commit(false);
  // The committed image must equal the whole package file, because the image entry is that file
  // moved.
  EXPECT_EQ(buildPackage(recipe),
            sandbox_.readFile(deep + "/flash/var/pdb/"
                                     "sixteen-bytes-ok/image"));
}

// No installed records and no candidates: the run logs the failure and cancels, which also drops
// the link staged before it.
TEST_F(DirectoryInstallTest, EmptyInstalledSetIsAFailedRouterInstallation) {
  changes_.linkPath("/somewhere", sandbox_.path("/flash/link"));
  run();
  EXPECT_EQ(std::vector<std::string>{"ERROR: router installation failed!!!"},
            installer_.messageLog);
  EXPECT_TRUE(changes_.empty());
}

// First run: "base" is installed and there are no candidates, so the postlog is not read and the
// log stays empty. Second run: a candidate makes readPostlog load the earlier line ahead of the
// install message.
TEST_F(DirectoryInstallTest, PostlogIsReadOnlyWithCandidates) {
  addInstalled("base");
  sandbox_.writeFile("/flash/postlog", "earlier message\n");
  run();
  EXPECT_EQ("earlier message\n", sandbox_.readFile("/flash/postlog"));
  EXPECT_TRUE(installer_.messageLog.empty());

  drop("/flash/rw/pckg/", "a.qpk", buildPackage(package("a")));
  run();
  // Reading leaves the file as it was: a run that dies before it writes
  // the log anew loses no line.
  EXPECT_EQ("earlier message\n", sandbox_.readFile("/flash/postlog"));
  EXPECT_EQ((std::vector<std::string>{"earlier message", "installed a-2.0"}),
            installer_.messageLog);
}

}  // namespace
