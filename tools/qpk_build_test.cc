/*
 * Tests "qpk build" through the QpkTest fixture's build and qpk helpers and its sandbox_. A built
 * package is read back with scanPackageFile and filesOf to check header fields, file order, modes
 * and variants. Further tests cover magic B, SOURCE_DATE_EPOCH reproducibility, bad input that
 * must leave no output, and tree rules for links, names and the installer's own paths. The rest
 * cover following links and loops, keeping an earlier output on failure, and recipe files.
 */
#include "tools/qpk_build.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/version.h"
#include "pkgfile/package_reader.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_test_fixture.h"

namespace {

TEST_F(QpkTest, BuiltPackageReadsBackThroughTheInstallersReader) {
  // The image holds a NUL byte, so the length 8 is given to keep all its bytes.
  sandbox_.writeFile("/out/image", std::string("IMG\0DATA", 8));
  ASSERT_EQ(kQpkOk,
            build("/out/tool.qpk",
                  {"--arch", "powerpc", "--flags", "0x3", "--note",
                   "tool for tests", "--text2", "t2", "--text24", "t24",
                   "--depends", "system>=3.20", "--depends", "libc",
                   "--provides", "shell=1.0..2.0:-1", "--conflicts",
                   "oldtool<=1.0", "--image", path("/out/image"),
                   "--variant", "/bin/tool=3"}))
      << err_;

  PackageFile file;
  file.path = path("/out/tool.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_EQ("tool", file.name);
  EXPECT_EQ(makeVersion(3, 20, 'f', 1), file.version);
  EXPECT_EQ(1700000000u, file.buildTime);
  // The flags given, and the magic the package is made with.
  EXPECT_EQ(0x3u | kFlagMadeMagicA, file.flags);
  EXPECT_EQ("powerpc", file.architecture);
  EXPECT_EQ("tool for tests", file.note);
  EXPECT_EQ("t2", file.text2);
  EXPECT_EQ("t24", file.text24);
  EXPECT_TRUE(file.keepsImage);
  EXPECT_FALSE(file.isBundle);
  EXPECT_FALSE(file.magicB);
  ASSERT_EQ(2u, file.depends.size());
  EXPECT_EQ("system", file.depends[0].name);
  // "system>=3.20" gives only a lower bound, read back as minVersion.
  EXPECT_EQ(makeVersion(3, 20, 'f', 0), file.depends[0].minVersion);
  EXPECT_EQ("libc", file.depends[1].name);
  ASSERT_EQ(1u, file.provides.size());
  // From "shell=1.0..2.0:-1", the part after ":" comes back as precedence -1 and the upper end 2.0
  // as maxVersion.
  EXPECT_EQ(-1, file.provides[0].precedence);
  EXPECT_EQ(makeVersion(2, 0, 'f', 0), file.provides[0].maxVersion);
  ASSERT_EQ(1u, file.conflicts.size());
  EXPECT_EQ(makeVersion(1, 0, 'f', 0), file.conflicts[0].maxVersion);

  // Files sorted by path, modes from the tree, the variant where asked.
  std::vector<Entry> entries = filesOf("/out/tool.qpk");
  ASSERT_EQ(2u, entries.size());
  // Entries come in sorted path order, bin/tool before etc/tool.conf. "/bin/tool=3" reached
  // bin/tool once its leading slash was dropped.
  EXPECT_EQ("bin/tool", entries[0].name);
  EXPECT_EQ(0100755, entries[0].mode);
  EXPECT_EQ(3u, entries[0].variant);
  EXPECT_EQ("#!/bin/sh\necho tool\n", entries[0].data);
  EXPECT_EQ("etc/tool.conf", entries[1].name);
  EXPECT_EQ(0100640, entries[1].mode);
  // etc/tool.conf was named by no --variant, so it keeps 0.
  EXPECT_EQ(0u, entries[1].variant);
  EXPECT_EQ("level=3\n", entries[1].data);
}

TEST_F(QpkTest, MagicBIsStatedInTheSignedFlags) {
  ASSERT_EQ(kQpkOk, build("/out/b.qpk", {"--magic-b"})) << err_;
  PackageFile file;
  file.path = path("/out/b.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_TRUE(file.magicB);
  // Only --magic-b is given, so the flags hold just kFlagMadeMagicB, set by completeHeader in
  // place of kFlagMadeMagicA.
  EXPECT_EQ(kFlagMadeMagicB, file.flags);
  EXPECT_EQ("i386", file.architecture);
  EXPECT_FALSE(file.keepsImage);
  EXPECT_TRUE(file.depends.empty());
}

TEST_F(QpkTest, BuildTimeComesFromSourceDateEpoch) {
  ASSERT_EQ(0, setenv("SOURCE_DATE_EPOCH", "1234567890", 1));
  int status = qpk({"build", "--name", "tool", "--version", "1.0", "-o",
                    path("/out/a.qpk"), path("/tree")});
  int again = qpk({"build", "--name", "tool", "--version", "1.0", "-o",
                   path("/out/b.qpk"), path("/tree")});
  // The variable is removed before the ASSERTs. A failing ASSERT returns at once, and would
  // otherwise leave it set for later tests.
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(kQpkOk, status);
  ASSERT_EQ(kQpkOk, again);
  PackageFile file;
  file.path = path("/out/a.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_EQ(1234567890u, file.buildTime);
  // Same tree, same time: the same bytes, signature included.
  EXPECT_EQ(sandbox_.readFile("/out/a.qpk"), sandbox_.readFile("/out/b.qpk"));
}

TEST_F(QpkTest, BadInputFailsWithoutOutput) {
  sandbox_.writeFile("/out/plain", "x");
  const struct {
    const char* what;
    int status;
    std::vector<std::string> args;
  } cases[] = {
      {"missing dir", kQpkFailed,
       {"--name", "tool", "--version", "1.0", path("/nowhere")}},
      {"dir is a file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", path("/out/plain")}},
      {"bad version", kQpkFailed,
       {"--name", "tool", "--version", "3.2x", path("/tree")}},
      {"long name", kQpkFailed,
       {"--name", "seventeen-bytes-x", "--version", "1.0", path("/tree")}},
      {"name with slash", kQpkFailed,
       {"--name", "a/b", "--version", "1.0", path("/tree")}},
      {"bad entry", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--depends", "x>",
        path("/tree")}},
      {"bad flags", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--flags", "-1", path("/tree")}},
      {"bad build time", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--build-time", "4294967296",
        path("/tree")}},
      {"variant of a missing file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--variant", "bin/none=2",
        path("/tree")}},
      {"variant out of range", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--variant", "bin/tool=256",
        path("/tree")}},
      {"missing key file", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--key", path("/out/nokey"),
        path("/tree")}},
      {"missing image", kQpkFailed,
       {"--name", "tool", "--version", "1.0", "--image", path("/out/noimg"),
        path("/tree")}},
      {"no name", kQpkUsage, {"--version", "1.0", path("/tree")}},
      {"unknown option", kQpkUsage,
       {"--name", "tool", "--version", "1.0", "--colour", path("/tree")}},
      {"option without value", kQpkUsage,
       {path("/tree"), "--name", "tool", "--version"}},
      {"two trees", kQpkUsage,
       {"--name", "tool", "--version", "1.0", path("/tree"), path("/tree")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // -o comes first, so the "option without value" case ends on a bare --version and reaches the
    // missing-value path.
    std::vector<std::string> args = {"build", "-o", path("/out/result.qpk")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(c.status, qpk(args));
    EXPECT_FALSE(err_.empty());
    // No case may leave output, whether it failed during option reading or later while building.
    EXPECT_FALSE(sandbox_.exists("/out/result.qpk"));
  }
  // No temporary file stays behind either.
  EXPECT_EQ(std::vector<std::string>{"plain"}, sandbox_.list("/out"));
}

// What the installer could not install as it stands in the tree is refused
// with the path and the rule, and nothing is written.
TEST_F(QpkTest, TreeRulesAreStatedWithThePath) {
  const struct {
    const char* what;
    std::string path;  // made in the tree, removed after the case
    bool link;
    std::string message;
  } cases[] = {
      {"symbolic link", "/tree/bin/link", true,
       path("/tree/bin/link") +
           ": a symbolic link; a package holds regular files only "
           "(--follow-links stores what it points to)"},
      {"space in a name", "/tree/bin/with space", false,
       path("/tree/bin/with space") +
           ": the installer refuses this file name: it holds white space, a "
           "control character or a NUL byte (the router's file lists are "
           "split at white space)"},
      {"the installer's own database", "/tree/var/pdb/tool/version", false,
       path("/tree/var/pdb/tool/version") +
           ": the installer refuses this file name: /flash/var/pdb/tool/"
           "version is the installer's own (its database, the files of "
           "disabled packages, its log and markers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path(c.path);
    // For "/tree/var/pdb/tool/version" this gives "/tree/var/pdb/tool", made before the file.
    const std::string dir = c.path.substr(0, c.path.rfind('/'));
    ASSERT_TRUE(sandbox_.makeDir(dir));
    if (c.link) {
      // The target "tool" is relative to bin/, so the link points at an existing file. It is still
      // refused without --follow-links.
      ASSERT_EQ(0, symlink("tool", file.c_str()));
    } else {
      sandbox_.writeFile(c.path, "x");
    }
    EXPECT_EQ(kQpkFailed, build("/out/tool.qpk"));
    // All of err_ is compared, so the rule message must be the only thing written to it.
    EXPECT_EQ("qpk: " + c.message + "\n", err_);
    EXPECT_FALSE(sandbox_.exists("/out/tool.qpk"));
    ::unlink(file.c_str());
  }
}

TEST_F(QpkTest, LinksAreFollowedWhenAskedAndEmptyDirectoriesReported) {
  // bin/alias points to bin/tool and sorts before it, so it is entries[0]. It carries the same
  // data and mode, because the target's stat is what gets stored.
  ASSERT_EQ(0, symlink("tool", path("/tree/bin/alias").c_str()));
  ASSERT_TRUE(sandbox_.makeDir("/tree/empty"));
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk", {"--follow-links"})) << err_;
  EXPECT_NE(std::string::npos,
            err_.find("qpk: warning: " + path("/tree/empty") +
                      ": empty directory, left out"))
      << err_;
  std::vector<Entry> entries = filesOf("/out/tool.qpk");
  // bin/alias, bin/tool and etc/tool.conf; the empty directory adds no entry.
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("bin/alias", entries[0].name);
  EXPECT_EQ(entries[1].data, entries[0].data);
  EXPECT_EQ(entries[1].mode, entries[0].mode);

  // A link back up the tree would be walked for ever; one to nothing has
  // nothing to store.
  ASSERT_EQ(0, symlink("..", path("/tree/bin/up").c_str()));
  EXPECT_EQ(kQpkFailed, build("/out/loop.qpk", {"--follow-links"}));
  EXPECT_NE(std::string::npos, err_.find("leads back to a directory above it"))
      << err_;
  ::unlink(path("/tree/bin/up").c_str());
  // Following this link fails in the second stat, since "missing" does not exist.
  ASSERT_EQ(0, symlink("missing", path("/tree/bin/dangling").c_str()));
  EXPECT_EQ(kQpkFailed, build("/out/dangling.qpk", {"--follow-links"}));
  EXPECT_NE(std::string::npos, err_.find("a symbolic link to nothing"))
      << err_;
}

TEST_F(QpkTest, FailedBuildKeepsThePreviousOutput) {
  sandbox_.writeFile("/out/tool.qpk", "previous");
  // "nope=1" names no file, so applyVariants fails before the output is opened and the earlier
  // file stays.
  EXPECT_EQ(kQpkFailed, build("/out/tool.qpk", {"--variant", "nope=1"}));
  EXPECT_EQ("previous", sandbox_.readFile("/out/tool.qpk"));
  ASSERT_EQ(kQpkOk, build("/out/tool.qpk")) << err_;
  EXPECT_NE("previous", sandbox_.readFile("/out/tool.qpk"));
}

// A recipe beside the tree describes the package; options on the command
// line replace what it says, a list option its whole list.
TEST_F(QpkTest, RecipeBesideTheTree) {
  // Keys and values may have spaces around them, and "depends" lines add up: the second build
  // below carries three entries, from "system>=3.20 libc" and "zlib".
  sandbox_.writeFile("/tree.recipe",
                     "# the tool\n"
                     "name = tool\n"
                     "version=3.20.1\n"
                     "  arch = powerpc  \n"
                     "note = from the recipe\n"
                     "depends = system>=3.20 libc\n"
                     "depends = zlib\n"
                     "conflicts = oldtool<=1.0\n"
                     "variant = bin/tool=3\n"
                     "build-time = 1700000000\n");
  // --depends on the command line replaces the recipe's whole list, so only system>=3.22 remains,
  // checked below as one entry.
  ASSERT_EQ(kQpkOk, qpk({"build", "-o", path("/out/tool.qpk"),
                         "--depends", "system>=3.22", path("/tree")}))
      << err_;
  EXPECT_NE(std::string::npos,
            out_.find("using recipe " + path("/tree.recipe")))
      << out_;
  PackageFile file;
  file.path = path("/out/tool.qpk");
  ASSERT_TRUE(scanPackageFile(file));
  EXPECT_EQ("tool", file.name);
  EXPECT_EQ(makeVersion(3, 20, 'f', 1), file.version);
  EXPECT_EQ("powerpc", file.architecture);
  EXPECT_EQ("from the recipe", file.note);
  EXPECT_EQ(1700000000u, file.buildTime);
  ASSERT_EQ(1u, file.depends.size());
  EXPECT_EQ("system", file.depends[0].name);
  ASSERT_EQ(1u, file.conflicts.size());
  EXPECT_EQ(3u, filesOf("/out/tool.qpk")[0].variant);

  // Given on the command line, a field replaces the recipe's.
  ASSERT_EQ(kQpkOk, qpk({"build", "-o", path("/out/tool.qpk"), "--note",
                         "mine", "--version", "3.21", path("/tree")}))
      << err_;
  PackageFile again;
  again.path = path("/out/tool.qpk");
  ASSERT_TRUE(scanPackageFile(again));
  EXPECT_EQ("mine", again.note);
  EXPECT_EQ(makeVersion(3, 21, 'f', 0), again.version);
  // No --depends is given this time, so the recipe's three entries apply.
  EXPECT_EQ(3u, again.depends.size());

  // Mistakes name the file and line; a recipe named with --recipe must be
  // there.
  sandbox_.writeFile("/tree.recipe", "name = tool\nversoin = 1.0\n");
  EXPECT_EQ(kQpkFailed, qpk({"build", "-o", path("/out/x.qpk"),
                             path("/tree")}));
  // Position 0 means err_ starts with the message; ":2:" points at the line with the misspelt key.
  EXPECT_EQ(0u, err_.find("qpk: " + path("/tree.recipe") +
                          ":2: unknown key \"versoin\""))
      << err_;
  sandbox_.writeFile("/tree.recipe", "name tool\n");
  EXPECT_EQ(kQpkFailed, qpk({"build", "-o", path("/out/x.qpk"),
                             path("/tree")}));
  EXPECT_EQ("qpk: " + path("/tree.recipe") + ":1: expected KEY = VALUE\n",
            err_);
  // A recipe named with --recipe must exist: instead of being skipped like a missing default
  // recipe, it fails the build.
  EXPECT_EQ(kQpkFailed,
            qpk({"build", "-o", path("/out/x.qpk"), "--recipe",
                 path("/out/none.recipe"), path("/tree")}));
  EXPECT_NE(std::string::npos, err_.find("none.recipe")) << err_;
  EXPECT_FALSE(sandbox_.exists("/out/x.qpk"));
}

}  // namespace
