/*
 * Checks installPackage and boardVariant against packages built in memory by the package builder
 * and read back through a PackageReader. Each install stages into the fixture's change set, and
 * the tests inspect staged paths and contents, the recorded file list, the message log and the
 * progress output. A fake platform sets the processor version, the flash driver's variant word and
 * the "bootimage" variable, so one package can be replayed per board. Cases cancel the change set
 * and clear the message log first, so that nothing staged or logged earlier leaks into the next
 * check.
 */
#include "store/package_install.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/installer.h"
#include "model/text.h"
#include "pkgfile/package_reader.h"
#include "store/change_set.h"
#include "tests/fake_platform.h"
#include "tests/installer_fixture.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"
#include "tools/package_builder.h"
#include "tools/signer.h"

namespace {

// Type bits of the mode word; any entry whose type is not kModeRegularFile has its data stepped
// over by unpackFiles and stages nothing.
constexpr uint16_t kRegular = kModeRegularFile;
constexpr uint16_t kDirectory = 0x4000;
constexpr uint16_t kSymlink = 0xA000;
// Shown as "1.0" in the messages and paths that the tests expect, as in "installed x-1.0".
constexpr Version kVersion = makeVersion(1, 0, 'f', 0);
// The "version" file of the packages made here.
const std::string kVersionLine = std::to_string(kVersion) + " 1000\n";

// Uses the fixture's installer_, sandbox_, changes_, platform_ and out_, so that every install in
// one test stages into the same change set unless a case cancels it.
class PackageInstallTest : public InstallerFixture {
 protected:

  // A signed package x-1.0 holding entries.
  static PackageRecipe packageWith(const std::vector<FileEntry>& entries,
                                 const std::string& name = "x") {
    // The build time of 1000 is what kVersionLine expects after the version in the database's
    // version file.
    PackageRecipe recipe;
    recipe.name = name;
    recipe.version = kVersion;
    recipe.buildTime = 1000;
    recipe.filesPayload = compressFiles(entries);
    return recipe;
  }

  // Reads the header of the package file in bytes, as the stream install
  // does, and installs it into package with the given state.
  bool install(const std::string& bytes, bool disabled = false,
               Package* into = nullptr) {
    // Gives the install somewhere to land when the caller does not need the Package back.
    Package local;
    Package& package = into != nullptr ? *into : local;
    std::istringstream source(bytes);
    PackageReader reader(source, true, nullptr);
    for (int id : {1, 18, 20, 16, 3, 19, 17, 21, 4, 9}) reader.want(id);
    // After readHeader the reader stands on the first part after the header, which is where
    // installPackage expects to find it.
    reader.nextPart();
    if (!readHeader(reader, package)) return false;
    package.disabled = disabled;
    lastFiles_ = {};
    bool installed = installPackage(installer_.system(), sandbox_.layout(),
                                    package, changes_, reader);
    // package.files keeps what was inserted before a refusal, so a test can also see what a failed
    // install had recorded.
    lastFiles_ = package.files;
    return installed;
  }

  std::vector<std::string> errors() const { return errorMessages(installer_); }

  std::set<std::string> lastFiles_;
};

// Traces of the decision: 0x802110FF masks to 0x80211000, so the driver is asked and the 0x10 bit
// gives 2. 0x80213000 is not one of the pair, and its family byte 0x21 gives 2 without asking the
// driver. 0x13020000 has family byte 0x02, but its upper half 0x1302 gives 3. 0x00001302 gives 0.
TEST_F(PackageInstallTest, BoardVariantFollowsProcessorAndFlashDriver) {
  struct Case {
    const char* label;
    bool hasPvr;
    uint32_t pvr;
    bool driverAnswers;
    uint32_t word;
    int expected;
    int driverCalls;
  };
  const Case cases[] = {
      {"host without register", false, 0, true, 0x10, 0, 0},
      {"0x80211000, word 0x10", true, 0x80211000, true, 0x10, 2, 1},
      {"0x80211000, word without 0x10", true, 0x80211000, true, 0xEF, 4, 1},
      {"0x80211000, driver silent", true, 0x80211000, false, 0, 4, 1},
      {"0x802110FF: revision ignored", true, 0x802110FF, true, 0x10, 2, 1},
      {"0x80212100, word 0x10", true, 0x80212100, true, 0x10, 2, 1},
      {"0x80212100, driver silent", true, 0x80212100, false, 0, 4, 1},
      // Same family byte 0x21, but not a board the driver tells apart.
      {"0x80213000", true, 0x80213000, false, 0, 2, 0},
      {"family 0x20", true, 0x00200000, true, 0, 2, 0},
      {"family 0x21", true, 0x00210001, true, 0, 2, 0},
      {"family 0x83", true, 0x00830000, true, 0, 1, 0},
      {"family 0x84", true, 0x12840000, true, 0, 1, 0},
      {"family 0x85", true, 0x00851234, true, 0, 1, 0},
      {"family 0x86", true, 0x00860000, true, 0, 0, 0},
      {"family 0x82", true, 0x00820000, true, 0, 0, 0},
      {"upper half 0x1302", true, 0x13020000, true, 0, 3, 0},
      {"upper half 0x1302, any revision", true, 0x1302FFFF, true, 0, 3, 0},
      {"upper half 0x1303", true, 0x13030000, true, 0, 0, 0},
      {"0x1302 in the lower half", true, 0x00001302, true, 0, 0, 0},
  };
  // A fresh FakePlatform per case keeps the flashVariantWord call count at zero before each check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakePlatform platform;
    if (c.hasPvr) platform.setProcessorVersion(c.pvr);
    if (c.driverAnswers) {
      platform.setFlashVariantWord(c.word);
    } else {
      // A driver that does not answer makes flashVariantWord return false, which gives 4 for the
      // pair.
      platform.failFlashVariantWord(ENODEV);
    }
    // driverCalls proves that only the two processors of the pair consult the driver.
    EXPECT_EQ(c.expected, boardVariant(platform));
    EXPECT_EQ(c.driverCalls, platform.callCount("flashVariantWord"));
  }
}

TEST_F(PackageInstallTest, InstallsRegularFilesForThisBoardOnly) {
  // The directory and symlink entries are skipped by type. Variant 9 never matches, because
  // boardVariant returns at most 4.
  const std::vector<FileEntry> entries = {
      {"bin", "dir data", kDirectory | 0755, 0},
      {"bin/tool", "tool data", kRegular | 0755, 0},
      {"bin/link", "tool", kSymlink | 0777, 0},
      {"lib/for1", "one", kRegular | 0644, 1},
      {"lib/for2", "two", kRegular | 0644, 2},
      {"lib/for3", "three", kRegular | 0644, 3},
      {"lib/for4", "four", kRegular | 0644, 4},
      {"lib/for9", "nine", kRegular | 0644, 9},
      {"etc/last", "last", kRegular | 0600, 0},
  };
  struct Case {
    const char* label;
    bool hasPvr;
    uint32_t pvr;
    std::set<std::string> variantFiles;
  };
  // A host whose processorVersion fails gets variant 0, as does the family byte 0x44, so every
  // variant entry is skipped. For 0x80211000 the fixture's flash driver must not report the 0x10
  // bit, since 4 is expected.
  const Case cases[] = {
      {"host", false, 0, {}},
      {"variant 1", true, 0x00830000, {"/flash/lib/for1"}},
      {"variant 2", true, 0x00200000, {"/flash/lib/for2"}},
      {"variant 3", true, 0x13020000, {"/flash/lib/for3"}},
      {"variant 4", true, 0x80211000, {"/flash/lib/for4"}},
      {"no variant", true, 0x44440000, {}},
  };
  const std::string bytes = buildPackage(packageWith(entries));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty change set. The variant is asked afresh in each install,
    // because unpackFiles keeps it in a local.
    changes_.cancel();
    if (c.hasPvr) {
      platform_.setProcessorVersion(c.pvr);
    } else {
      platform_.failProcessorVersion(ENOSYS);
    }
    ASSERT_TRUE(install(bytes));
    std::set<std::string> expected = {"/flash/bin/tool", "/flash/etc/last"};
    expected.insert(c.variantFiles.begin(), c.variantFiles.end());
    std::set<std::string> files;
    // The database entry is staged under /flash/var/, so only the package's own files are
    // compared.
    for (const std::string& path : stagedPaths()) {
      if (path.rfind("/flash/var/", 0) != 0) files.insert(path);
    }
    EXPECT_EQ(expected, files);
    std::set<std::string> recorded;
    for (const std::string& path : lastFiles_) {
      // package.files holds paths under the sandbox root; that root is cut off to compare them
      // with the layout paths.
      recorded.insert(path.substr(sandbox_.root().size()));
    }
    EXPECT_EQ(expected, recorded);
    EXPECT_EQ("tool data", stagedContent("/flash/bin/tool"));
    // The data of skipped entries is passed over, not taken for the next
    // entry.
    EXPECT_EQ("last", stagedContent("/flash/etc/last"));
    EXPECT_TRUE(errors().empty());
  }
}

TEST_F(PackageInstallTest, DestinationIgnoresLeadingSlashAndHonoursDisabled) {
  struct Case {
    std::string entryName;
    bool disabled;
    std::string destination;
  };
  // A disabled package lands under layout.aside plus its name, here /flash/x/pkg/.
  // normalizedEntryName drops the leading slash in both states.
  const Case cases[] = {
      {"bin/tool", false, "/flash/bin/tool"},
      {"/bin/tool", false, "/flash/bin/tool"},
      {"bin/tool", true, "/flash/x/pkg/bin/tool"},
      {"/bin/tool", true, "/flash/x/pkg/bin/tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entryName + (c.disabled ? " disabled" : " enabled"));
    changes_.cancel();
    ASSERT_TRUE(install(
        buildPackage(packageWith({{c.entryName, "data"}}, "pkg")), c.disabled));
    EXPECT_EQ("data", stagedContent(c.destination));
    EXPECT_EQ(std::set<std::string>{sandbox_.path(c.destination)}, lastFiles_);
  }
}

TEST_F(PackageInstallTest, CommitsFilesWithTheirModesAndTheDatabaseEntry) {
  // 40000 bytes exceed kCopyChunkSize, so copyEntryData writes 16384, 16384 and then 7232 bytes.
  // The i*7 pattern would show chunks that are out of order or repeated.
  std::string big(40000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(install(buildPackage(packageWith({
      {"bin/big", big, kRegular | 0755, 0},
      {"etc/empty", "", kRegular | 0600, 0},
  }))));
  // Only a commit places the staged files, so the modes and contents on disk are checked after it.
  changes_.commit(false);
  EXPECT_EQ(big, sandbox_.readFile("/flash/bin/big"));
  EXPECT_EQ("", sandbox_.readFile("/flash/etc/empty"));
  struct stat status;
  ASSERT_EQ(0, stat(sandbox_.path("/flash/etc/empty").c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 07777);
  ASSERT_EQ(0, stat(sandbox_.path("/flash/bin/big").c_str(), &status));
  EXPECT_EQ(0755u, status.st_mode & 07777);
  EXPECT_EQ(kVersionLine, sandbox_.readFile("/flash/var/pdb/x/version"));
  // The files list records each path without its leading slash.
  EXPECT_EQ(sandbox_.root().substr(1) + "/flash/bin/big\n" +
                sandbox_.root().substr(1) + "/flash/etc/empty\n",
            sandbox_.readFile("/flash/var/pdb/x/files"));
  EXPECT_EQ(std::vector<std::string>{"installed x-1.0"}, installer_.messageLog);
  // The marker is staged only for packages flagged kFlagBootImage.
  EXPECT_FALSE(sandbox_.exists("/flash/UPGRADED"));
}

TEST_F(PackageInstallTest, ClosingLineNamesDisabledPackagesAndNotMembers) {
  const std::string bytes = buildPackage(packageWith({{"a", "a"}}));
  // The label has two spaces, because progressLabel appends " (disabled) " after "installing ".
  ASSERT_TRUE(install(bytes, true));
  EXPECT_EQ(std::vector<std::string>{"installed (disabled) x-1.0"},
            installer_.messageLog);
  EXPECT_NE(std::string::npos,
            out_.str().find("installing  (disabled) x-1.0 ["));

  installer_.messageLog.clear();
  out_.str("");
  Package member;
  member.bundle.name = "bundle";
  member.bundle.minVersion = member.bundle.maxVersion =
      makeVersion(2, 0, 'f', 0);
  // A member has a bundle name, so installPackage returns before the closing line, and
  // progressLabel adds no "(disabled)" even though the member is installed disabled.
  ASSERT_TRUE(install(bytes, true, &member));
  EXPECT_TRUE(installer_.messageLog.empty());
  // A member's progress shows the bundle, and no "(disabled)".
  EXPECT_NE(std::string::npos, out_.str().find("installing bundle-2.0 ["));
  EXPECT_EQ(std::string::npos, out_.str().find("installing x"));
  EXPECT_EQ(std::string::npos, out_.str().find("(disabled)"));
}

TEST_F(PackageInstallTest, BootImagePackageUnderBootimageInstallsNoFiles) {
  struct Case {
    const char* label;
    uint32_t flags;
    bool bootimageSet;
    bool filesStaged;
    bool upgradedStaged;
  };
  // Files are skipped only when both the flag and the variable hold. The UPGRADED marker follows
  // the flag alone.
  const Case cases[] = {
      {"boot image, bootimage set", kFlagBootImage, true, false, true},
      {"boot image, bootimage unset", kFlagBootImage, false, true, true},
      {"plain, bootimage set", 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    if (c.bootimageSet) {
      platform_.setEnv("bootimage", "1");
    } else {
      platform_.unsetEnv("bootimage");
    }
    PackageRecipe recipe = packageWith({{"boot/kernel", "kernel"}});
    recipe.flags = c.flags;
    Package package;
    // The package is installed disabled, so its files would land in /flash/x/x/.
    ASSERT_TRUE(install(buildPackage(recipe), true, &package));
    EXPECT_EQ(c.filesStaged ? "kernel" : "<not staged>",
              stagedContent("/flash/x/x/boot/kernel"));
    EXPECT_EQ(c.filesStaged, !package.files.empty());
    EXPECT_EQ(c.upgradedStaged ? "" : "<not staged>",
              stagedContent("/flash/UPGRADED"));
    // The database entry and the state are written either way.
    EXPECT_EQ(kVersionLine, stagedContent("/flash/var/pdb/x/version"));
    EXPECT_EQ("auto\n", stagedContent("/flash/var/pdb/x/disabled"));
  }
}

TEST_F(PackageInstallTest, MagicBStagesFilesButNeverItsPackageDirectory) {
  // Something staged at the package directory itself: claiming it fails,
  // so the install shows whether it tries.
  const std::string packageDir = sandbox_.path("/flash/var/pdb/x/");
  // A move staged at the package directory makes claimPackageDir fail, which reveals whether the
  // install ever tries to claim it.
  changes_.movePath(sandbox_.path("/elsewhere"), packageDir);
  const std::string bytes =
      buildPackage(packageWith({{"bin/tool", "tool"}}), kMagicB);
  ASSERT_TRUE(install(bytes));
  EXPECT_EQ("tool", stagedContent("/flash/bin/tool"));
  EXPECT_EQ((std::set<std::string>{"/flash/bin/tool", "/flash/var/pdb/x/"}),
            stagedPaths());
  // The install never touched the move: a magic-B file claims no package directory.
  EXPECT_EQ(ChangeKind::Move, changes_.find(packageDir)->kind);
  EXPECT_EQ(std::vector<std::string>{"installed x-1.0"}, installer_.messageLog);

  // The same package with magic A needs its directory and is refused
  // without a message.
  installer_.messageLog.clear();
  // Magic A claims the directory, the claim fails, and the refusal is silent, as the header
  // promises.
  EXPECT_FALSE(install(buildPackage(packageWith({{"bin/tool", "tool"}}))));
  EXPECT_TRUE(installer_.messageLog.empty());
}

TEST_F(PackageInstallTest, DamagedPackagesAreBrokenWhereverTheDamageIs) {
  PackageRecipe recipe = packageWith({{"bin/a", "alpha"}, {"bin/b", "beta"}});
  recipe.depends = std::vector<DependencyEntry>{{"base", 0, 0, 0}};
  // An unknown part that the signature covers. Damage to it must fail the install as well.
  recipe.extraParts.push_back({77, "unknown part", partId(PartType::Depends)});
  const std::string good = buildPackage(recipe);
  // The unmodified package installs, so each failure below comes from the one byte or cut that was
  // changed.
  ASSERT_TRUE(install(good));

  // Every byte after the file header is covered by the signature (the
  // file header's body length only feeds the progress bar).
  for (size_t offset = kFileHeaderSize; offset < good.size(); ++offset) {
    SCOPED_TRACE("byte " + std::to_string(offset) + " flipped");
    changes_.cancel();
    installer_.messageLog.clear();
    EXPECT_FALSE(install(flipByte(good, offset)));
  }
  // Every prefix fails, including the empty one and a cut just before the end of the signature,
  // because the signature part and the end check need every byte.
  for (size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE("cut to " + std::to_string(length));
    changes_.cancel();
    EXPECT_FALSE(install(good.substr(0, length)));
  }
}

TEST_F(PackageInstallTest, BrokenPackageMessages) {
  PrivateKey otherKey;
  ASSERT_TRUE(generateKey(&otherKey));
  struct Case {
    const char* label;
    PackageRecipe recipe;
  };
  std::vector<Case> cases;
  {
    PackageRecipe recipe = packageWith({{"bin/a", "alpha"}});
    recipe.key = &otherKey;
    cases.push_back({"signed with another key", recipe});
  }
  {
    PackageRecipe recipe = packageWith({{"bin/a", "alpha"}});
    recipe.signaturePart = false;
    cases.push_back({"no signature part", recipe});
  }
  {
    PackageRecipe recipe = packageWith({{"bin/a", "alpha"}});
    // A signature one byte short of kSignatureSize.
    recipe.signatureSize = kSignatureSize - 1;
    cases.push_back({"signature of 67 bytes", recipe});
  }
  {
    // An entry that claims more data than the stream holds.
    std::string run = fileEntryBytes({{"bin/a", "alpha"}});
    // Dropping the last two data bytes makes source.read in copyEntryData fail partway through the
    // entry, which reports a broken package.
    run = run.substr(0, run.size() - 2);
    PackageRecipe recipe = packageWith({});
    std::string payload;
    ASSERT_TRUE(zlibCompress(run, 9, &payload));
    recipe.filesPayload = payload;
    cases.push_back({"data cut inside an entry", recipe});
  }
  {
    std::string run = fileEntryBytes({{"bin/a", "alpha"}});
    // The header and two bytes of the five-byte name "bin/a": the name read fails, and that counts
    // as broken. A cut inside the header would not.
    run = run.substr(0, kFileEntryHeaderSize + 2);
    PackageRecipe recipe = packageWith({});
    std::string payload;
    ASSERT_TRUE(zlibCompress(run, 9, &payload));
    recipe.filesPayload = payload;
    cases.push_back({"name cut", recipe});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    installer_.messageLog.clear();
    EXPECT_FALSE(install(buildPackage(c.recipe)));
    EXPECT_EQ(
        std::vector<std::string>{
            "ERROR: installation of x-1.0 failed: broken package"},
        installer_.messageLog);
  }
}

TEST_F(PackageInstallTest, HostileNamesAreBrokenPackages) {
  struct Case {
    const char* label;
    std::string packageName;
    std::string entryName;
  };
  const Case cases[] = {
      {"entry climbing out", "x", "../../etc/passwd"},
      {"entry climbing out from the middle", "x", "bin/../../../etc/passwd"},
      {"entry with a space", "x", "bin/my tool"},
      {"entry with a newline", "x", "bin/tool\nbin/other"},
      {"entry with a NUL", "x", std::string("bin/tool\0x", 10)},
      {"entry with a control byte", "x", "bin/\x1b"},
      {"entry naming the root", "x", "/"},
      {"empty entry name", "x", ""},
      {"package named ..", "..", "bin/tool"},
      {"package named .", ".", "bin/tool"},
      {"package with a slash", "a/b", "bin/tool"},
      {"package with a space", "a b", "bin/tool"},
      {"package with a tab", "a\tb", "bin/tool"},
      {"empty package name", "", "bin/tool"},
      {"hidden package name", ".hid", "bin/tool"},
      {"package named image", "image", "bin/tool"},
      // Entries that would land on the installer's own files, however the
      // name is written, and for a disabled package too.
      {"entry in the database", "x", "var/pdb/ghost/files"},
      {"entry rewriting another record", "x", "/var/pdb/victim/version"},
      {"entry as the database itself", "x", "var/pdb"},
      {"entry in the database, spelled oddly", "x", ".//var/./pdb//y/deps"},
      {"entry on the post-install log", "x", "postlog"},
      {"entry on the change marker", "x", "/PCKGS_CHANGED"},
      {"entry on the upgrade marker", "x", "UPGRADED"},
      {"entry on the boot image", "x", "./bootimage"},
      {"entry in the aside tree", "x", "x/other/bin/f"},
      {"entry as the aside tree", "x", "x"},
      // Paths no file system takes.
      {"component over 255 bytes", "x", "bin/" + std::string(256, 'c')},
      {"destination over 4095 bytes", "x",
       [] {
         std::string name;
         while (name.size() < 4100) name += std::string(200, 'd') + "/";
         return name + "f";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both states fail alike, because OwnPlaces judges the normalised name as for an enabled
    // package and fitsFileSystem is checked at the actual destination.
    for (bool disabled : {false, true}) {
      changes_.cancel();
      installer_.messageLog.clear();
      PackageRecipe recipe = packageWith({{c.entryName, "evil"}}, c.packageName);
      EXPECT_FALSE(install(buildPackage(recipe), disabled));
      EXPECT_EQ(std::vector<std::string>{"ERROR: installation of " +
                                         printable(c.packageName) +
                                         "-1.0 failed: broken package"},
                installer_.messageLog);
      // Only a staged file can reach flash; nothing was staged outside the
      // package's own places.
      for (const std::string& path : stagedPaths()) {
        // No staged path may carry "..", which shows that nothing escaped /flash.
        EXPECT_EQ(std::string::npos, path.find("..")) << path;
      }
    }
  }
  // Skipped entries touch nothing, whatever their names.
  changes_.cancel();
  installer_.messageLog.clear();
  // The directory entry's bad name is never checked, because the type test comes before
  // isSafeEntryName.
  EXPECT_TRUE(install(buildPackage(packageWith({
      {"../dir entry/", "", kDirectory | 0755, 0},
      {"bin/tool", "tool"},
  }))));
  EXPECT_TRUE(errors().empty());
}

// Names that only look like the installer's own places, and the longest
// component and path there are, stay installable.
TEST_F(PackageInstallTest, NamesBesideTheInstallersOwnFilesAreFine) {
  // 255 bytes is exactly kMaxComponent, so this component still fits.
  const std::string longest = "bin/" + std::string(255, 'c');
  // "var/pdbx" and "xx/f" only share a prefix with var/pdb and x. hold needs an exact match or a
  // "/" right after the name. "bin//./tool" normalises to bin/tool.
  EXPECT_TRUE(install(buildPackage(packageWith({
      {"var/pdbx/f", "1"},
      {"var/pd", "2"},
      {"postlog.old", "3"},
      {"xx/f", "4"},
      {"etc/x/f", "5"},
      {"bin//./tool", "6"},
      {longest, "7"},
  }))));
  EXPECT_TRUE(errors().empty()) << errors().front();
  EXPECT_EQ("6", stagedContent("/flash/bin/tool"));
  EXPECT_EQ("7", stagedContent("/flash/" + longest));
  // Disabled, the files land in the package's own aside directory.
  changes_.cancel();
  EXPECT_TRUE(install(buildPackage(packageWith({{"/bin/./tool", "t"}})), true));
  EXPECT_EQ("t", stagedContent("/flash/x/x/bin/tool"));
}

// One path cannot be a file and a directory: the commit could place only
// one of them.
TEST_F(PackageInstallTest, APathAsFileAndDirectoryIsBroken) {
  // In the first order, adding bin/f/g notes /flash/bin/f as a directory that is already among
  // package.files. In the second order, bin/f's destination is itself among the noted directories.
  // The third order shows that the clash is found after normalisation.
  for (const auto& entries : std::vector<std::vector<FileEntry>>{
           {{"bin/f", "file"}, {"bin/f/g", "below"}},
           {{"bin/f/g", "below"}, {"bin/f", "file"}},
           {{"bin/f/g/h", "deep"}, {"/bin//f", "file"}},
       }) {
    changes_.cancel();
    installer_.messageLog.clear();
    EXPECT_FALSE(install(buildPackage(packageWith(entries))));
    EXPECT_EQ(std::vector<std::string>{
                  "ERROR: installation of x-1.0 failed: broken package"},
              installer_.messageLog);
  }
  // Siblings that share a prefix are no clash.
  changes_.cancel();
  installer_.messageLog.clear();
  // The noted directory /flash/bin/f-g is not the file /flash/bin/f, so no clash arises.
  EXPECT_TRUE(install(
      buildPackage(packageWith({{"bin/f", "1"}, {"bin/f-g/h", "2"}}))));
}

// A directory on flash replaced by a link to elsewhere must not take the
// package's files with it.
TEST_F(PackageInstallTest, DirectoryLinkOutOfFlashFailsThePackage) {
  sandbox_.makeDir("/victim");
  // /flash/bin is replaced by an absolute link out of /flash, so placementOf answers Outside for
  // bin/a.
  ASSERT_EQ(0, symlink(sandbox_.path("/victim").c_str(),
                       sandbox_.path("/flash/bin").c_str()));
  EXPECT_FALSE(install(buildPackage(packageWith({{"bin/a", "evil"}}))));
  EXPECT_EQ(std::vector<std::string>{"ERROR: installation of x-1.0 failed: " +
                                     sandbox_.path("/flash/bin") +
                                     " leads outside " +
                                     sandbox_.path("/flash")},
            installer_.messageLog);
  changes_.commit(false);
  // The refusal came before staging, so even a commit writes nothing through the link.
  EXPECT_TRUE(sandbox_.list("/victim").empty());
  // A link that stays inside "/flash" is just a directory.
  changes_.cancel();
  installer_.messageLog.clear();
  unlink(sandbox_.path("/flash/bin").c_str());
  sandbox_.makeDir("/flash/real");
  // A relative link that resolves to /flash/real stays inside /flash, and the file is placed
  // through it.
  ASSERT_EQ(0, symlink("real", sandbox_.path("/flash/bin").c_str()));
  EXPECT_TRUE(install(buildPackage(packageWith({{"bin/a", "fine"}}))));
  changes_.commit(false);
  EXPECT_EQ("fine", sandbox_.readFile("/flash/real/a"));
}

// A sixteen-byte name must work both as the aside directory and as the database directory.
TEST_F(PackageInstallTest, NamesOfSixteenBytesStayValid) {
  const std::string name = "sixteen-bytes-ok";
  ASSERT_EQ(16u, name.size());
  ASSERT_TRUE(
      install(buildPackage(packageWith({{"bin/tool", "t"}}, name)), true));
  EXPECT_EQ("t", stagedContent("/flash/x/" + name + "/bin/tool"));
  EXPECT_EQ(kVersionLine, stagedContent("/flash/var/pdb/" + name + "/version"));
}

TEST_F(PackageInstallTest, ImageDataIsSteppedOverWithProgress) {
  PackageRecipe recipe = packageWith({{"bin/tool", "tool"}});
  // 64 KiB of image data is 16 steps of kImageSkipStep, and skipImageData draws the bar before
  // each step.
  recipe.imageData = std::string(64 * 1024, 'i');
  const std::string bytes = buildPackage(recipe);
  ASSERT_TRUE(install(bytes));
  EXPECT_EQ("tool", stagedContent("/flash/bin/tool"));
  // The bar is drawn again while the image streams past: one status line
  // per filled cell, not just one before and one after.
  std::set<std::string> bars;
  const std::string& shown = out_.str();
  for (size_t at = shown.find("installing x-1.0 ["); at != std::string::npos;
       at = shown.find("installing x-1.0 [", at + 1)) {
    bars.insert(shown.substr(at, shown.find(']', at) - at));
  }
  // Distinct bar texts are counted, so repeated drawings at the same fill do not count toward the
  // ten.
  EXPECT_GE(bars.size(), 10u);
}

TEST_F(PackageInstallTest, WriteFailuresNameTheEntry) {
  // Without "/ram" an empty file (size hint 0) has nowhere to be staged.
  Sandbox noRam({"/flash"});
  Installer installer(out_, platform_, noRam.layout());
  ChangeSet changes(noRam.layout(), platform_, out_);
  std::istringstream source(
      buildPackage(packageWith({{"etc/empty", "", kRegular | 0644, 0}})));
  PackageReader reader(source, true, nullptr);
  // The reader is set up as in install(), but against the layout and change set of this test's own
  // sandbox.
  for (int id : {1, 18, 20, 16, 3, 19, 17, 21, 4, 9}) reader.want(id);
  reader.nextPart();
  Package package;
  ASSERT_TRUE(readHeader(reader, package));
  EXPECT_FALSE(installPackage(installer.system(), noRam.layout(), package,
                              changes, reader));
  EXPECT_EQ(std::vector<std::string>{"ERROR: installation of x-1.0 failed: "
                                     "could not create etc/empty: No such "
                                     "file or directory"},
            installer.messageLog);
  // Cancelling drops whatever was staged before the failure.
  changes.cancel();
}

TEST_F(PackageInstallTest, FullDiskIsReported) {
  SKIP_WITHOUT_TMPFS();
  // Both file systems hold 64 KiB, so the 256 KiB entry cannot be staged or copied in full.
  ASSERT_TRUE(sandbox_.mountTmpfs("/ram", 64 * 1024));
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash", 64 * 1024));
  std::string big(256 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  EXPECT_FALSE(install(buildPackage(packageWith({{"bin/big", big}}))));
  EXPECT_EQ(
      std::vector<std::string>{
          "ERROR: installation of x-1.0 failed: disk is too small"},
      installer_.messageLog);
}

}  // namespace
