#include <memory>
#include <string>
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

std::string padLeft(const std::string& text, size_t width) {
  return text.size() >= width ? text
                              : std::string(width - text.size(), ' ') + text;
}

// Stream mode: one package or bundle image on standard input ("-").
class StreamModeTest : public e2e::RootTest {};

TEST_F(StreamModeTest, InstallsPlainPackageFromStandardInput) {
  std::string bytes = buildPackage(packageRecipe(
      "hello", finalRelease(1, 0),
      {fileEntry("bin/hello", "hello\n", 0755)}));
  e2e::Snapshot before = root().snapshot();

  RunResult result = root().run({"-"}, bytes);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(e2e::messagesOf(result.out), "installed hello-1.0\n");
  // No marker of a directory run, and no copy of an image that is not
  // kept: the received bytes do not stay on flash.
  EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
            (std::set<std::string>{
                "/flash/bin", "/flash/bin/hello", "/flash/postlog",
                "/flash/var/pdb/hello", "/flash/var/pdb/hello/deps",
                "/flash/var/pdb/hello/files", "/flash/var/pdb/hello/version"}));
  EXPECT_EQ(root().readFile("/flash/bin/hello"), "hello\n");
  EXPECT_EQ(root().readFile("/flash/postlog"), "installed hello-1.0\n");
  EXPECT_FALSE(root().exists("/image"));
}

// Options before "-" still count; "--safe" does not keep stream mode from
// committing.
TEST_F(StreamModeTest, SafeAndQuietBeforeTheDash) {
  std::string bytes = buildPackage(packageRecipe(
      "hello", finalRelease(1, 0), {fileEntry("bin/hello", "hello\n")}));
  RunResult result = root().run({"-q", "--safe", "-"}, bytes);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(root().readFile("/flash/bin/hello"), "hello\n");
  EXPECT_FALSE(root().exists("/ram/MANIFEST"));
  // Quiet runs log nothing either.
  EXPECT_FALSE(root().exists("/flash/postlog"));
}

// A bundle from standard input: its BundleList member goes in disabled
// (there is no user state in stream mode), and the bundle keeps its image.
TEST_F(StreamModeTest, InstallsBundle) {
  BundleRecipe bundle;
  bundle.name = "suite";
  bundle.version = finalRelease(2, 0);
  bundle.buildTime = e2e::kBuildTime;
  bundle.imageData = "suite image";
  bundle.bundleList = std::vector<DependencyEntry>{entry("extra")};
  bundle.members.push_back(packageRecipe("core", finalRelease(2, 0),
                                       {fileEntry("bin/core", "core\n")}));
  bundle.members.push_back(packageRecipe("extra", finalRelease(2, 0),
                                       {fileEntry("bin/extra", "extra\n")}));
  std::string bytes = buildBundle(bundle);

  RunResult result = root().run({"-"}, bytes);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out), "installed suite-2.0\n");
  EXPECT_EQ(root().readFile("/flash/bin/core"), "core\n");
  EXPECT_EQ(root().readFile("/flash/x/extra/bin/extra"), "extra\n");
  EXPECT_EQ(root().readFile("/flash/var/pdb/extra/disabled"), "auto\n");
  EXPECT_EQ(root().readFile("/flash/var/pdb/suite/image"), bytes);
  EXPECT_FALSE(root().exists("/flash/var/pdb/image"));

  // The next run reads the members from the kept image: members first,
  // then the bundle record.
  RunResult show = root().run({"--show"});
  std::string built = " Nov/14/2023 22:13:20 ";
  std::string blankNote(40, ' ');
  EXPECT_EQ(show.out.substr(show.out.find('\n', show.out.find("---")) + 1),
            padLeft("core", 16) + "  B " + padLeft("2.0", 13) + built +
                blankNote + "\n" + padLeft("extra", 16) + " XB " +
                padLeft("2.0", 13) + built + blankNote + "\n" +
                padLeft("suite", 16) + "    " + padLeft("2.0", 13) + built +
                blankNote + "\n");
}

// A package with ImageData keeps the received bytes as its database image,
// from which the next run reads it (note included).
TEST_F(StreamModeTest, KeptImageLandsInItsDatabaseDirectory) {
  PackageRecipe recipe = packageRecipe("firmware", finalRelease(3, 1),
                                 {fileEntry("lib/fw.bin", "fw\n")});
  recipe.imageData = std::string(10000, 'i');
  recipe.note = "radio firmware";
  std::string bytes = buildPackage(recipe);

  RunResult result = root().run({"-"}, bytes);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(e2e::messagesOf(result.out), "installed firmware-3.1\n");
  EXPECT_EQ(root().readFile("/flash/var/pdb/firmware/image"), bytes);
  EXPECT_FALSE(root().exists("/flash/var/pdb/image"));
  EXPECT_EQ(root().readFile("/flash/lib/fw.bin"), "fw\n");
  EXPECT_TRUE(root().temporaryFiles("/flash").empty());

  RunResult show = root().run({"--show"});
  EXPECT_NE(show.out.find(padLeft("firmware", 16) + "    " +
                          padLeft("3.1", 13) + " Nov/14/2023 22:13:20 " +
                          padLeft("radio firmware", 40) + "\n"),
            std::string::npos)
      << show.out;
}

// A package with the boot-image flag: with "bootimage" in the environment
// its file becomes "/flash/bootimage", linked from its database directory,
// and none of its files is unpacked; without it, it installs like any
// kept-image package. Either way "/flash/UPGRADED" marks the upgrade.
// A stream run killed while it received leaves a partial image; the next
// run takes it away, and it is never taken for a package.
TEST_F(StreamModeTest, PartialImageOfAKilledRunIsRemoved) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-"}, {"--show"}}) {
    SCOPED_TRACE(args.empty() ? "directory" : args[0]);
    root().writeFile("/flash/var/pdb/image", "the first bytes of a packa");
    std::string input;
    if (!args.empty() && args[0] == "-") {
      input = buildPackage(packageRecipe("hello", finalRelease(1, 0),
                                       {fileEntry("bin/hello", "hi\n")}));
    }
    RunResult result = root().run(args, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.find("image"), std::string::npos) << result.out;
    if (args.empty() || args[0] != "--show") {
      EXPECT_FALSE(root().exists("/flash/var/pdb/image"));
    }
  }
}

TEST_F(StreamModeTest, BootImagePackage) {
  PackageRecipe recipe = packageRecipe("kernel", finalRelease(5, 4),
                                 {fileEntry("boot/vmlinux", "kernel\n")});
  recipe.flags = kFlagBootImage;
  recipe.imageData = "boot loader data";
  std::string bytes = buildPackage(recipe);

  for (bool bootEnv : {true, false}) {
    SCOPED_TRACE(bootEnv ? "bootimage set" : "bootimage unset");
    ASSERT_NO_FATAL_FAILURE(newRoot());
    e2e::Environment env;
    if (bootEnv) env["bootimage"] = "1";

    RunResult result = root().run({"-"}, bytes, env);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out), "installed kernel-5.4\n");
    EXPECT_EQ(root().readFile("/flash/UPGRADED"), "");
    EXPECT_FALSE(root().exists("/flash/var/pdb/image"));
    if (bootEnv) {
      EXPECT_EQ(root().readFile("/flash/bootimage"), bytes);
      ASSERT_TRUE(root().isSymlink("/flash/var/pdb/kernel/image"));
      EXPECT_EQ(root().linkText("/flash/var/pdb/kernel/image"),
                "/flash/bootimage");
      EXPECT_FALSE(root().exists("/flash/boot/vmlinux"));
    } else {
      EXPECT_FALSE(root().exists("/flash/bootimage"));
      EXPECT_EQ(root().readFile("/flash/var/pdb/kernel/image"), bytes);
      EXPECT_EQ(root().readFile("/flash/boot/vmlinux"), "kernel\n");
    }
  }
}

// A stream that does not install ends with the result of the install as
// exit status, changes nothing on flash but the post-install log, and
// leaves neither the received image nor a temporary file behind.
TEST_F(StreamModeTest, FailedInstallChangesNothing) {
  std::string sound = buildPackage(packageRecipe(
      "evil", finalRelease(1, 0),
      {fileEntry("bin/evil", std::string(3000, 'e'))}));

  auto hostileName = [](const std::string& name) {
    return buildPackage(packageRecipe(name, finalRelease(1, 0),
                                    {fileEntry("bin/evil", "evil\n")}));
  };
  auto hostileEntry = [](const std::string& entryName) {
    return buildPackage(packageRecipe(
        "evil", finalRelease(1, 0),
        {fileEntry("bin/fine", "fine\n"), fileEntry(entryName, "evil\n")}));
  };
  PackageRecipe wrongArch = packageRecipe("arm", finalRelease(1, 0),
                                      {fileEntry("bin/arm", "arm\n")});
  wrongArch.architecture = "powerpc";
  BundleRecipe noMember;
  noMember.name = "armsuite";
  noMember.version = finalRelease(1, 0);
  noMember.buildTime = e2e::kBuildTime;
  noMember.members.push_back(wrongArch);

  BundleRecipe olderSuite;
  olderSuite.name = "suite";
  olderSuite.version = finalRelease(0, 9);
  olderSuite.buildTime = e2e::kBuildTime;
  olderSuite.members.push_back(packageRecipe(
      "core", finalRelease(0, 9), {fileEntry("bin/core", "0.9\n")}));

  struct Case {
    std::string label;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"tampered", flipByte(sound, sound.size() - 100), 1},
      {"truncated", sound.substr(0, sound.size() - 40), 1},
      {"not a package", "hello, world\n", 1},
      {"empty", "", 1},
      {"wrong architecture", buildPackage(wrongArch), 1},
      {"name with slash", hostileName("../rw/evil"), 1},
      {"name dot dot", hostileName(".."), 1},
      {"name with blank", hostileName("a b"), 1},
      {"name with control character", hostileName("a\x1bz"), 1},
      {"entry climbing out", hostileEntry("../rw/evil"), 1},
      {"entry with blank", hostileEntry("bin/a b"), 1},
      {"entry with control character", hostileEntry("bin/a\x01"), 1},
      {"bundle older than the installed one", buildBundle(olderSuite), 2},
      {"bundle without an installable member", buildBundle(noMember), 3},
  };
  // Installed first: a package the failures must leave alone, and
  // version 1.0 of the bundle "suite".
  BundleRecipe suite = olderSuite;
  suite.version = finalRelease(1, 0);
  suite.imageData = "suite image";
  suite.members[0] = packageRecipe("core", finalRelease(1, 0),
                                 {fileEntry("bin/core", "1.0\n")});
  std::string installedSuite = buildBundle(suite);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(newRoot());
    ASSERT_EQ(root().run({"-"}, installedSuite).status, 0);
    e2e::Snapshot before = root().snapshot();
    e2e::Snapshot ramBefore = root().snapshot("/ram");
    e2e::Snapshot rwBefore = root().snapshot("/rw");

    RunResult result = root().run({"-"}, c.bytes);

    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_EQ(result.err, "");
    std::set<std::string> changed =
        e2e::changedPaths(before, root().snapshot());
    changed.erase("/flash/postlog");
    EXPECT_EQ(changed, std::set<std::string>());
    EXPECT_FALSE(root().exists("/flash/var/pdb/image"));
    EXPECT_FALSE(root().exists("/image"));
    EXPECT_EQ(e2e::changedPaths(ramBefore, root().snapshot("/ram")),
              std::set<std::string>());
    for (const std::string& path : root().temporaryFiles("/flash")) {
      ADD_FAILURE() << "left behind: " << path;
    }
    EXPECT_EQ(root().readFile("/flash/bin/core"), "1.0\n");
    EXPECT_EQ(e2e::changedPaths(rwBefore, root().snapshot("/rw")),
              std::set<std::string>());
  }
}

// Without a package database the image file cannot be created: the run
// ends at once with 255 and writes no log.
TEST_F(StreamModeTest, NoDatabaseDirectoryEndsWith255) {
  root().remove("/flash/var/pdb");
  std::string bytes = buildPackage(packageRecipe(
      "hello", finalRelease(1, 0), {fileEntry("bin/hello", "hello\n")}));
  e2e::Snapshot before = root().snapshot();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-"}, std::vector<std::string>{"-q", "-"}}) {
    SCOPED_TRACE(args.size());
    RunResult result = root().run(args, bytes);
    EXPECT_EQ(result.status, 255);
    // Printed even when quiet.
    EXPECT_EQ(result.out, std::string(args.size() == 1
                                          ? "WARNING: could not open repo\n"
                                          : "") +
                              "ERROR: could not open image\n");
    EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
              std::set<std::string>());
  }
}

// A root without "/flash/boot" has no room by the space check's measure;
// the run says which directory is missing before it refuses, and changes
// nothing.
TEST_F(StreamModeTest, MissingBootDirectoryIsNamedBeforeTheSpaceError) {
  root().remove("/flash/boot");
  std::string bytes = buildPackage(packageRecipe(
      "hello", finalRelease(1, 0), {fileEntry("bin/hello", "hello\n")}));
  RunResult result = root().run({"-"}, bytes);
  EXPECT_EQ(result.status, 28);
  // "installed" tells of the staging, which the space check then drops.
  EXPECT_EQ(e2e::messagesOf(result.out),
            "installed hello-1.0\n"
            "WARNING: cannot read /flash/boot (No such file or directory): "
            "the root needs the directories /flash, /flash/boot, /ram and "
            "/rw\nERROR: not enough space for upgrade\n");
  EXPECT_FALSE(root().exists("/flash/bin/hello"));
}

}  // namespace
