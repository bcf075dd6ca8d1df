#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/installer.h"
#include "frontend/stream_install.h"
#include "model/package.h"
#include "pkgfile/bundle_signature.h"
#include "pkgfile/package_format.h"
#include "store/change_set.h"
#include "tests/installer_fixture.h"
#include "tests/package_fixtures.h"
#include "tools/package_builder.h"

namespace {

constexpr Version kV1 = makeVersion(1, 0, 'f', 0);
constexpr Version kV2 = makeVersion(2, 0, 'f', 0);

const char kBroken[] = "ERROR: installation of b-2.0 failed: broken package";

// What a bundle may do with and without its own signature: a signed one is
// held to every byte of its own parts and to the members it names, an
// unsigned one (as tools that sign only the members make them) installs
// within limits.
class SignedBundleTest : public InstallerFixture {
 protected:
  static PackageRecipe member(const std::string& name) {
    return oneFilePackage(name, kV2);
  }

  static BundleRecipe bundle(const std::vector<PackageRecipe>& members,
                             bool sealed = true) {
    BundleRecipe recipe;
    recipe.name = "b";
    recipe.version = kV2;
    recipe.buildTime = 500;
    recipe.note = std::string("the bundle's note");
    recipe.bundleList = std::vector<DependencyEntry>{entry("m2")};
    recipe.members = members;
    recipe.bundleSignature = sealed;
    return recipe;
  }

  // A bundle whose signature names the members signed, but that carries
  // the members delivered instead.
  static std::string swapMembers(const std::vector<PackageRecipe>& signedFor,
                                 const std::vector<PackageRecipe>& delivered) {
    std::vector<std::string> bodies;
    for (const PackageRecipe& recipe : signedFor) {
      bodies.push_back(buildPackageBody(recipe));
    }
    std::string body = bundleBody(bundle({}), bodies);
    size_t membersSize = 0;
    for (const std::string& one : bodies) membersSize += one.size();
    body.resize(body.size() - membersSize);
    for (const PackageRecipe& recipe : delivered) {
      body += buildPackageBody(recipe);
    }
    return fileHeaderBytes(kMagicA, static_cast<uint32_t>(body.size())) + body;
  }

  int stream(const std::string& bytes) {
    std::istringstream source(bytes);
    return installStream(installer_, changes_, source, kAcceptUpgrade, {},
                         nullptr, nullptr, nullptr);
  }

  void reset() {
    changes_.cancel();
    installer_.installed.clear();
    installer_.messageLog.clear();
  }

  Package* installed(const std::string& name) {
    return findInstalled(installer_.installed, name);
  }

  // An installed bundle b-1.0 with the members given, each with a file.
  void installOldBundle(const std::vector<std::string>& members) {
    addInstalledRecord(installer_, "b", kV1).isBundle = true;
    for (const std::string& name : members) {
      Package& record = addInstalledRecord(installer_, name, kV1, "b");
      record.bundle.minVersion = record.bundle.maxVersion = kV1;
      sandbox_.makeDir("/flash/bin");
      sandbox_.writeFile("/flash/bin/old-" + name, "old");
      record.files.insert(sandbox_.path("/flash/bin/old-" + name));
    }
  }
};

TEST_F(SignedBundleTest, EveryByteOfTheBundlesOwnPartsCounts) {
  const BundleRecipe recipe = bundle({member("m1"), member("m2")});
  const std::string bytes = buildBundle(recipe);
  ASSERT_EQ(kStreamInstalled, stream(bytes));
  ASSERT_NE(nullptr, installed("m1"));
  EXPECT_TRUE(installed("b")->flags & kFlagSignedBundle);

  const size_t ownEnd = bytes.size() -
                        buildPackageBody(recipe.members[0]).size() -
                        buildPackageBody(recipe.members[1]).size();
  for (size_t offset = kFileHeaderSize; offset < ownEnd; ++offset) {
    SCOPED_TRACE(offset);
    reset();
    EXPECT_EQ(kStreamFailed, stream(flipByte(bytes, offset)));
    EXPECT_EQ(nullptr, installed("m1"));
    EXPECT_EQ(nullptr, installed("m2"));
  }
}

// The signature binds the members in number and order, each by its own
// signature bytes: genuine members rearranged, or a genuine package of the
// same name and version put in one's place, fail the bundle. So does a
// member that is passed over because it is installed already.
TEST_F(SignedBundleTest, MembersAreTheOnesTheSignatureNames) {
  PackageRecipe other = member("m2");
  other.filesPayload = compressFiles({{"bin/m2", "other data"}});
  const PackageRecipe m1 = member("m1");
  const PackageRecipe m2 = member("m2");
  const PackageRecipe m3 = member("m3");
  struct Case {
    const char* label;
    std::vector<PackageRecipe> signedFor;
    std::vector<PackageRecipe> delivered;
    bool m2Installed;
  };
  const Case cases[] = {
      {"dropped", {m1, m2, m3}, {m1, m3}, false},
      {"dropped last", {m1, m2}, {m1}, false},
      {"added", {m1, m2}, {m1, m2, m3}, false},
      {"swapped", {m1, m2}, {m1, other}, false},
      {"reordered", {m1, m2}, {m2, m1}, false},
      {"swapped while installed", {m1, m2}, {m1, other}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    if (c.m2Installed) {
      Package& same = addInstalledRecord(installer_, "m2", kV2, "b");
      same.buildTime = 500;
    }
    EXPECT_EQ(kStreamFailed, stream(swapMembers(c.signedFor, c.delivered)));
    EXPECT_EQ(std::vector<std::string>{kBroken}, errorMessages(installer_));
  }
  // The same members as signed go in, one of them passed over as
  // installed already.
  reset();
  Package& same = addInstalledRecord(installer_, "m2", kV2, "b");
  same.buildTime = 500;
  EXPECT_EQ(kStreamInstalled, stream(swapMembers({m1, m2}, {m1, m2})));
  EXPECT_EQ(nullptr, staged("/flash/bin/m2"));
  EXPECT_NE(nullptr, staged("/flash/bin/m1"));
}

// The signed flag sits inside what the signature covers: taking the
// signature part away, or renaming it, leaves a bundle that says it is
// signed and is not.
TEST_F(SignedBundleTest, SignatureTakenOutOfASignedBundleFailsIt) {
  const BundleRecipe recipe = bundle({member("m1")});
  const std::string bytes = buildBundle(recipe);
  BundleRecipe unsealed = recipe;
  unsealed.bundleSignature = false;
  unsealed.flags |= kFlagSignedBundle;
  const size_t sealAt = bytes.size() -
                        buildPackageBody(recipe.members[0]).size() -
                        kPartHeaderSize - bundleSignatureSize(1);
  std::string renamed = bytes;
  renamed[sealAt] = 77;
  for (const std::string& forged : {buildBundle(unsealed), renamed}) {
    reset();
    EXPECT_EQ(kStreamFailed, stream(forged));
    EXPECT_EQ(std::vector<std::string>{kBroken}, errorMessages(installer_));
    EXPECT_TRUE(changes_.empty());
  }
}

TEST_F(SignedBundleTest, UnsignedBundleInstallsWithinLimits) {
  // As the format alone describes it, it installs.
  ASSERT_EQ(kStreamInstalled,
            stream(buildBundle(bundle({member("m1"), member("m2")}, false))));
  ASSERT_NE(nullptr, installed("m2"));
  EXPECT_TRUE(installed("m2")->disabled);
  EXPECT_EQ("b", installed("m1")->bundle.name);

  // It does not take the place of a package that is not a bundle; signed,
  // it does.
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    reset();
    addInstalledRecord(installer_, "b", kV1);
    const int result = stream(buildBundle(bundle({member("m1")}, sealed)));
    ASSERT_NE(nullptr, installed("b"));
    if (sealed) {
      EXPECT_EQ(kStreamInstalled, result);
      EXPECT_TRUE(installed("b")->isBundle);
    } else {
      EXPECT_EQ(kStreamBundleRefused, result);
      EXPECT_FALSE(installed("b")->isBundle);
      EXPECT_EQ(PendingAction::None, installed("b")->pendingAction);
      EXPECT_EQ(nullptr, installed("m1"));
      EXPECT_EQ(std::vector<std::string>{"WARNING: can not install b-2.0: an "
                                         "unsigned bundle does not replace "
                                         "the package b-1.0"},
                installer_.messageLog);
      EXPECT_TRUE(changes_.empty());
    }
  }

  // It does not uninstall the members of the installed bundle that it does
  // not bring; signed, it does.
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed);
    reset();
    installOldBundle({"m1", "gone"});
    ASSERT_EQ(kStreamInstalled,
              stream(buildBundle(bundle({member("m1")}, sealed))));
    const ChangeSet::Entry* removal =
        changes_.find(sandbox_.path("/flash/bin/old-gone"));
    if (sealed) {
      EXPECT_EQ(nullptr, installed("gone"));
      ASSERT_NE(nullptr, removal);
      EXPECT_EQ(ChangeKind::Unlink, removal->kind);
    } else {
      ASSERT_NE(nullptr, installed("gone"));
      EXPECT_EQ(PendingAction::None, installed("gone")->pendingAction);
      EXPECT_EQ(nullptr, removal);
      EXPECT_EQ(std::vector<std::string>(
                    {"WARNING: gone-1.0 stays: the unsigned bundle b-2.0 "
                     "does not remove it",
                     "installed b-2.0"}),
                installer_.messageLog);
    }
  }
}

TEST_F(SignedBundleTest, RequiredSignatureRefusesUnsignedBundles) {
  EXPECT_FALSE(installer_.requireSignedBundles);
  installer_.requireSignedBundles = true;
  EXPECT_EQ(kStreamBundleRefused,
            stream(buildBundle(bundle({member("m1")}, false))));
  EXPECT_EQ(std::vector<std::string>{"ERROR: can not install b-2.0: the "
                                     "bundle is not signed"},
            installer_.messageLog);
  EXPECT_EQ(nullptr, installed("m1"));
  EXPECT_TRUE(changes_.empty());
  reset();
  EXPECT_EQ(kStreamInstalled, stream(buildBundle(bundle({member("m1")}))));
}

}  // namespace
