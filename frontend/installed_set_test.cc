/*
 * Runs loadInstalled against a sandbox with a package database under "/flash/var/pdb" and kept
 * images under "/rw/pckg/.images". Images come from the package builder and state files are
 * written as plain text. Each test checks the loaded names in order and the fields each record
 * ends with, covering bundles, database-only entries, duplicates, damaged or unsafely named
 * images, a truncated bundle and a missing database.
 */
#include "frontend/installed_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/installer.h"
#include "model/package.h"
#include "model/version.h"
#include "tests/fake_platform.h"
#include "tests/installer_fixture.h"
#include "tests/sandbox.h"
#include "tools/package_builder.h"

namespace {

// Three different versions, so a record's version shows whether it came from the bundle header or
// from a member header.
constexpr Version kBundleVersion = makeVersion(2, 0, 'f', 0);
constexpr Version kAlphaVersion = makeVersion(1, 1, 'f', 0);
constexpr Version kBetaVersion = makeVersion(1, 2, 'b', 1);

class InstalledSetTest : public InstallerFixture {
 protected:
  // Creates the database and kept-images directories, both empty at the start of each test.
  InstalledSetTest() {
    sandbox_.makeDir("/flash/var/pdb");
    sandbox_.makeDir("/rw/pckg/.images");
  }

  void writeDbFile(const std::string& name, const std::string& file,
                   const std::string& content) {
    sandbox_.makeDir("/flash/var/pdb/" + name);
    sandbox_.writeFile("/flash/var/pdb/" + name + "/" + file, content);
  }

  // The installed names in load order.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& package : installer_.installed) {
      result.push_back(package->name);
    }
    return result;
  }
};

// buildTime 1000 sets an image header's build time apart from one read from a database "version"
// file, where "5 6" gives version 5 and build time 6.
PackageRecipe package(const std::string& name, Version version) {
  PackageRecipe recipe;
  recipe.name = name;
  recipe.version = version;
  recipe.buildTime = 1000;
  return recipe;
}

// Bundle "bund" at kBundleVersion with two members: alpha, with a note, a dependency on "system"
// with minVersion 7 and one file, and beta with none of these.
BundleRecipe bundle() {
  BundleRecipe recipe;
  recipe.name = "bund";
  recipe.version = kBundleVersion;
  recipe.buildTime = 500;
  recipe.note = "bundle note";
  recipe.imageData = "image bytes";
  recipe.bundleList = std::vector<DependencyEntry>{};
  PackageRecipe alpha = package("alpha", kAlphaVersion);
  alpha.note = "alpha note";
  DependencyEntry system;
  system.name = "system";
  system.minVersion = 7;
  alpha.depends = std::vector<DependencyEntry>{system};
  alpha.filesPayload = compressFiles({FileEntry{"bin/a", "data"}});
  recipe.members.push_back(alpha);
  recipe.members.push_back(package("beta", kBetaVersion));
  return recipe;
}

// Members are pushed as loadImage reads them, and the bundle record last. Each member's link names
// bund with minVersion and maxVersion both kBundleVersion.
TEST_F(InstalledSetTest, BundleImageYieldsMembersBeforeTheBundle) {
  writeDbFile("bund", "image", buildBundle(bundle()));
  // Its "version" says 99 99, but the image header wins; "disabled" holding "auto" leaves alpha
  // disabled but not user-forced.
  writeDbFile("alpha", "version", "99 99\n");
  writeDbFile("alpha", "files", "flash/bin/a\n");
  writeDbFile("alpha", "disabled", "auto\n");
  // The bundle file of a member matters only for a member without image.
  writeDbFile("beta", "bundle", "bund\n");

  loadInstalled(installer_, false, "powerpc");

  EXPECT_EQ("powerpc", installer_.architecture);
  EXPECT_FALSE(installer_.quiet);
  ASSERT_EQ((std::vector<std::string>{"alpha", "beta", "bund"}), names());
  const Package& alpha = *installer_.installed[0];
  const Package& beta = *installer_.installed[1];
  const Package& bund = *installer_.installed[2];
  for (const Package* member : {&alpha, &beta}) {
    SCOPED_TRACE(member->name);
    EXPECT_EQ("bund", member->bundle.name);
    EXPECT_EQ(kBundleVersion, member->bundle.minVersion);
    EXPECT_EQ(kBundleVersion, member->bundle.maxVersion);
    EXPECT_EQ(0, member->bundle.precedence);
    EXPECT_FALSE(member->isBundle);
    EXPECT_EQ(PendingAction::None, member->pendingAction);
  }
  // The image's header wins over the database entry; the state files and
  // the file list still come from the database.
  EXPECT_EQ(kAlphaVersion, alpha.version);
  EXPECT_EQ(1000u, alpha.buildTime);
  EXPECT_EQ("alpha note", alpha.note);
  ASSERT_EQ(1u, alpha.depends.size());
  EXPECT_EQ("system", alpha.depends[0].name);
  EXPECT_TRUE(alpha.disabled);
  EXPECT_FALSE(alpha.userForced);
  EXPECT_EQ(std::set<std::string>{"/flash/bin/a"}, alpha.files);
  EXPECT_EQ(kBetaVersion, beta.version);
  EXPECT_TRUE(beta.bundle.name == "bund");

  EXPECT_TRUE(bund.isBundle);
  EXPECT_TRUE(bund.bundle.name.empty());
  EXPECT_EQ(kBundleVersion, bund.version);
  EXPECT_EQ("bundle note", bund.note);
  // Nothing is printed for a complete bundle.
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(InstalledSetTest, DatabaseEntriesWithoutImagesAndKeptImages) {
  // No image anywhere: the database entry alone.
  writeDbFile("plain", "version", "5 6\n");
  writeDbFile("plain", "enabled", "user\n");
  // Found in both places: loaded twice, the database's copy first.
  writeDbFile("twice", "image", buildPackage(package("twice", 3)));
  sandbox_.writeFile("/rw/pckg/.images/twice",
                     buildPackage(package("twice", 4)));
  // Only a kept image, for a database directory without one.
  sandbox_.makeDir("/flash/var/pdb/kept");
  sandbox_.writeFile("/rw/pckg/.images/kept", buildPackage(package("kept", 8)));
  // Kept images are looked for by database entry only.
  sandbox_.writeFile("/rw/pckg/.images/stray",
                     buildPackage(package("stray", 1)));
  // Hidden entries are not packages.
  writeDbFile(".hidden", "version", "1 1\n");

  loadInstalled(installer_, true, "i386");

  std::vector<std::string> loaded = names();
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ((std::vector<std::string>{"kept", "plain", "twice", "twice"}),
            loaded);

  const Package* plain = findInstalled(installer_.installed, "plain");
  ASSERT_NE(nullptr, plain);
  // plain comes from its database entry alone: "5 6" gives version and build time, and "enabled"
  // holding "user" sets userForced.
  EXPECT_EQ(5u, plain->version);
  EXPECT_EQ(6u, plain->buildTime);
  EXPECT_TRUE(plain->userForced);
  EXPECT_TRUE(plain->note.empty());
  EXPECT_EQ(PendingAction::None, plain->pendingAction);

  std::vector<Version> twice;
  for (const auto& record : installer_.installed) {
    if (record->name == "twice") twice.push_back(record->version);
  }
  EXPECT_EQ((std::vector<Version>{3, 4}), twice);
  EXPECT_EQ(3u, findInstalled(installer_.installed, "twice")->version);

  const Package* kept = findInstalled(installer_.installed, "kept");
  ASSERT_NE(nullptr, kept);
  EXPECT_EQ(8u, kept->version);
  // A version from the image means the database entry is not asked for
  // one, so the missing "version" file is no reason to remove it.
  EXPECT_EQ(PendingAction::None, kept->pendingAction);
}

// A file that is not a package and a header cut short both still leave a record named after the
// entry, and its database "version" file then supplies the version.
TEST_F(InstalledSetTest, DamagedImagesFallBackToTheDatabaseEntry) {
  writeDbFile("garbage", "image", "not a package file at all");
  writeDbFile("garbage", "version", "5 6\n");
  std::string cut = buildPackage(package("cut", 9));
  // Cut inside the header payload.
  writeDbFile("cut", "image", cut.substr(0, 8 + 6 + 10));
  writeDbFile("cut", "version", "7 8\n");

  loadInstalled(installer_, false, "i386");

  std::vector<std::string> loaded = names();
  std::sort(loaded.begin(), loaded.end());
  ASSERT_EQ((std::vector<std::string>{"cut", "garbage"}), loaded);
  EXPECT_EQ(5u, findInstalled(installer_.installed, "garbage")->version);
  EXPECT_EQ(7u, findInstalled(installer_.installed, "cut")->version);
}

// A damaged header whose name is no package's ("", "..") must not become
// a record: its package directory would be the database root or the
// directory above it, which an uninstall empties.
TEST_F(InstalledSetTest, ImagesNamingNoSafePackageFallBackToTheDatabaseEntry) {
  // The header names "..", so loadImage adds no record; the database pass then adds "dots" by its
  // entry name, with version 5.
  writeDbFile("dots", "image", buildPackage(package("..", 9)));
  writeDbFile("dots", "version", "5 6\n");
  // An empty bundle name makes loadImage return before reading members, so this image adds neither
  // members nor a bundle record.
  BundleRecipe unnamed = bundle();
  unnamed.name = "";
  writeDbFile("unnamed", "image", buildBundle(unnamed));
  writeDbFile("unnamed", "version", "7 8\n");
  // Only the second member is renamed ".."; it is skipped while alpha and the bund record remain.
  BundleRecipe badMember = bundle();
  badMember.members[1].name = "..";
  writeDbFile("bund", "image", buildBundle(badMember));

  loadInstalled(installer_, false, "i386");

  std::vector<std::string> loaded = names();
  std::sort(loaded.begin(), loaded.end());
  ASSERT_EQ((std::vector<std::string>{"alpha", "bund", "dots", "unnamed"}),
            loaded);
  EXPECT_EQ(5u, findInstalled(installer_.installed, "dots")->version);
  EXPECT_EQ(7u, findInstalled(installer_.installed, "unnamed")->version);
  EXPECT_EQ("bund", findInstalled(installer_.installed, "alpha")->bundle.name);
}

// The last member's header is cut, so it is read incomplete with no safe name; it is skipped and
// the loop stops, and the bund record is still pushed after alpha.
TEST_F(InstalledSetTest, BundleCutInsideAMemberHeaderKeepsEarlierMembers) {
  BundleRecipe recipe = bundle();
  const std::string bytes = buildBundle(recipe);
  const std::string lastMember = buildPackageBody(recipe.members.back());
  // Cut ten bytes into the last member's header payload.
  writeDbFile("bund", "image",
              bytes.substr(0, bytes.size() - lastMember.size() + 6 + 10));

  loadInstalled(installer_, false, "i386");

  ASSERT_EQ((std::vector<std::string>{"alpha", "bund"}), names());
  EXPECT_EQ("bund", installer_.installed[0]->bundle.name);
  EXPECT_TRUE(installer_.installed[1]->isBundle);
}

// With no database directory the first scan fails, so the kept image is never read; the warning is
// printed only when not quiet.
TEST_F(InstalledSetTest, MissingDatabaseWarnsAndLeavesTheSetEmpty) {
  struct Case {
    bool quiet;
    const char* printed;
  };
  for (const Case& c :
       {Case{false, "WARNING: could not open repo\n"}, Case{true, ""}}) {
    SCOPED_TRACE(c.quiet);
    Sandbox sandbox;
    std::ostringstream out;
    Installer installer(out, platform_, sandbox.layout());
    sandbox.makeDir("/rw/pckg/.images");
    sandbox.writeFile("/rw/pckg/.images/kept",
                      buildPackage(package("kept", 8)));

    loadInstalled(installer, c.quiet, "i386");

    EXPECT_TRUE(installer.installed.empty());
    EXPECT_EQ(c.printed, out.str());
    // quiet is set before any scan, so it holds even when loading fails.
    EXPECT_EQ(c.quiet, installer.quiet);
  }
}

}  // namespace
