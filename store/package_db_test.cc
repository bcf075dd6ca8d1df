/*
 * Tests the package database: staging a package's meta files (version, deps, provides, conflicts,
 * files, bundle and the disabled/enabled state files) into a ChangeSet, reading them back into a
 * Package, and the enable, disable, uninstall, entry-removal and directory-claim operations that
 * move or remove files. PackageDbTest builds one PackageDb on the fixture's installer and sandbox,
 * and tests inspect what a call staged through the inherited staged() and stagedContent() helpers
 * before calling commit(false) to check the result on disk. Table-driven tests cancel changes_ or
 * use a fresh name per case, so one case's entries never leak into the next. The full-disk tests
 * build their own sandbox with small tmpfs mounts instead of the fixture.
 */
#include "store/package_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/installer.h"
#include "model/package.h"
#include "model/version.h"
#include "store/change_set.h"
#include "tests/fake_platform.h"
#include "tests/installer_fixture.h"
#include "tests/package_fixtures.h"
#include "tests/sandbox.h"

namespace {

constexpr Version kVersion123 = makeVersion(1, 2, 'f', 3);  // 16934403

// A router path inside the package directory of name.
std::string dbPath(const std::string& name, const std::string& file) {
  // Returns a router path, not a host path; callers that touch the disk pass it through
  // sandbox_.path() first.
  return "/flash/var/pdb/" + name + "/" + file;
}

class PackageDbTest : public InstallerFixture {
 protected:
  // installer_ and sandbox_ belong to the base fixture, so they are built before db_ is; the
  // constructor then makes the flash database root and the "/ram" root that holds schedule files.
  PackageDbTest() : db_(installer_.system(), sandbox_.layout()) {
    sandbox_.makeDir("/flash/var/pdb");
    sandbox_.makeDir("/ram/pdb");
  }

  // Writes a file of a package directory, creating the directory.
  void writeDbFile(const std::string& name, const std::string& file,
                   const std::string& content) {
    sandbox_.makeDir("/flash/var/pdb/" + name);
    sandbox_.writeFile(dbPath(name, file), content);
  }

  // Schedule files sit in "/ram/pdb/NAME/schedule", apart from the flash database; readPackageMeta
  // turns their word into pendingAction (see ReadsScheduleWords).
  void writeSchedule(const std::string& name, const std::string& word) {
    sandbox_.makeDir("/ram/pdb/" + name);
    sandbox_.writeFile("/ram/pdb/" + name + "/schedule", word);
  }

  // True only for a staged unlink; no entry, a staged file or a staged move all give false, so a
  // removal is told apart from a rewrite.
  bool stagedRemoval(const std::string& routerPath) const {
    const ChangeSet::Entry* entry = staged(routerPath);
    return entry != nullptr && entry->kind == ChangeKind::Unlink;
  }

  // A fresh record of name, read back from the database.
  std::unique_ptr<Package> readBack(const std::string& name) {
    // Only the name is set, so every other field comes from the files; a record whose version is
    // already set is read differently (see RecordFromImageKeepsItsHeaderAndGetsItsFiles).
    auto package = std::make_unique<Package>();
    package->name = name;
    db_.readPackageMeta(*package);
    return package;
  }

  PackageDb db_;
};

// Renders each entry as "name min max precedence;" so whole lists compare as strings and a
// mismatch prints readably; an entry read without a precedence shows 0, e.g. "a 1 2" gives "a 1 2
// 0;".
std::string describe(const std::vector<DependencyEntry>& entries) {
  std::string text;
  for (const DependencyEntry& e : entries) {
    text += e.name + " " + std::to_string(e.minVersion) + " " +
            std::to_string(e.maxVersion) + " " + std::to_string(e.precedence) +
            ";";
  }
  return text;
}

TEST_F(PackageDbTest, PackageDirIsDatabaseRootPlusNameWithSlash) {
  Package package;
  package.name = "tool";
  EXPECT_EQ(sandbox_.path("/flash/var/pdb/tool/"), db_.packageDir(package));
}

TEST_F(PackageDbTest, WritesMetaFilesByteForByte) {
  Package package;
  package.name = "tool";
  package.version = kVersion123;
  package.buildTime = 1700000000;
  package.depends = {entry("system", makeVersion(3, 20, 'f', 0), 0),
                     entry("lib", 5, 4294967295u)};
  package.provides = {entry("feature", 1, 2, -3), entry("other", 0, 0, 7)};
  package.conflicts = {entry("enemy", 0, 9)};
  package.files = {sandbox_.path("/flash/bin/tool"),
                   sandbox_.path("/flash/bin/a"), ""};
  package.disabled = true;
  package.userForced = true;

  // Nothing reaches the disk until commit, so each file's content below is read from its staged
  // temporary file.
  ASSERT_TRUE(db_.writePackageMeta(package, changes_));

  EXPECT_EQ("16934403 1700000000\n", stagedContent(dbPath("tool", "version")));
  // Deps and conflicts lines carry name, min and max only, with no precedence; the 4294967295 max
  // shows versions are written as unsigned 32-bit decimals.
  EXPECT_EQ("system 51668480 0\nlib 5 4294967295\n",
            stagedContent(dbPath("tool", "deps")));
  // Provides lines keep all four fields, negative precedence included.
  EXPECT_EQ("feature 1 2 -3\nother 0 0 7\n",
            stagedContent(dbPath("tool", "provides")));
  EXPECT_EQ("enemy 0 9\n", stagedContent(dbPath("tool", "conflicts")));
  // Stored without the leading "/", in byte order, empty paths left out.
  const std::string root = sandbox_.root().substr(1);
  // The files set is written sorted by bytes ("a" before "tool"), each path without its leading
  // "/", and the empty path is dropped.
  EXPECT_EQ(root + "/flash/bin/a\n" + root + "/flash/bin/tool\n",
            stagedContent(dbPath("tool", "files")));
  EXPECT_EQ("user\n", stagedContent(dbPath("tool", "disabled")));
  // With no bundle and no such file on disk, nothing at all is staged for these; the next test
  // puts state files on disk first, so leaving one out shows up as a staged removal instead.
  EXPECT_EQ(nullptr, staged(dbPath("tool", "bundle")));
  EXPECT_EQ(nullptr, staged(dbPath("tool", "enabled")));
  // A successful write prints nothing.
  EXPECT_TRUE(out_.str().empty());
}

TEST_F(PackageDbTest, WritesStateFilesForEveryStoredState) {
  struct Case {
    const char* label;
    bool disabled;
    bool userForced;
    const char* disabledFile;  // expected staged content, or nullptr
    const char* enabledFile;
  };
  // The disabled file holds "user" or "auto" by userForced; the enabled file exists only for a
  // package the user enabled; a package enabled as installed has neither.
  const Case cases[] = {
      {"enabled as installed", false, false, nullptr, nullptr},
      {"enabled by the user", false, true, nullptr, "user\n"},
      {"disabled by the user", true, true, "user\n", nullptr},
      {"disabled by the installer", true, false, "auto\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the previous case's staging so staged() sees only this case's entries.
    changes_.cancel();
    // Both state files exist from before, so leaving one out shows as its
    // staged removal.
    writeDbFile("tool", "disabled", "user\n");
    writeDbFile("tool", "enabled", "user\n");
    Package package;
    package.name = "tool";
    package.version = kVersion123;
    package.disabled = c.disabled;
    package.userForced = c.userForced;
    ASSERT_TRUE(db_.writePackageMeta(package, changes_));
    if (c.disabledFile != nullptr) {
      EXPECT_EQ(c.disabledFile, stagedContent(dbPath("tool", "disabled")));
    } else {
      EXPECT_TRUE(stagedRemoval(dbPath("tool", "disabled")));
    }
    if (c.enabledFile != nullptr) {
      EXPECT_EQ(c.enabledFile, stagedContent(dbPath("tool", "enabled")));
    } else {
      EXPECT_TRUE(stagedRemoval(dbPath("tool", "enabled")));
    }
  }
}

TEST_F(PackageDbTest, RoundTripsThroughTheDatabase) {
  struct Case {
    const char* label;
    bool disabled;
    bool userForced;
    bool isBundle;
    const char* bundle;
  };
  const Case cases[] = {
      {"enabled", false, false, false, ""},
      {"enabled by the user", false, true, false, ""},
      {"disabled by the user", true, true, false, ""},
      {"disabled by the installer", true, false, false, ""},
      {"bundle record", false, false, true, ""},
      {"bundle member", false, false, false, "bund"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh sandbox, installer and database per case, so each commit lands in an empty database
    // and no file from an earlier case is read back.
    Sandbox sandbox;
    sandbox.makeDir("/flash/var/pdb");
    Installer installer(out_, platform_, sandbox.layout());
    PackageDb db(installer.system(), sandbox.layout());
    Package package;
    package.name = "tool";
    package.version = kVersion123;
    package.buildTime = 4294967294u;
    package.depends = {entry("system", 1, 2), entry("lib", 0, 0)};
    package.provides = {entry("feature", 3, 4, -2147483647 - 1)};
    package.conflicts = {entry("enemy", 5, 0)};
    // A bundle record has no file list: a missing files file is what marks a bundle record when
    // read (MissingFilesListMeansBundleRecord), so giving it files would read back as an ordinary
    // package.
    if (!c.isBundle) {
      package.files = {sandbox.path("/flash/bin/tool"),
                       sandbox.path("/flash/x/tool/lib/z")};
    }
    package.isBundle = c.isBundle;
    package.disabled = c.disabled;
    package.userForced = c.userForced;
    package.bundle = entry(c.bundle, kVersion123, kVersion123);

    {
      // The inner scope ends this ChangeSet right after its commit, so the read below sees only
      // committed files.
      ChangeSet changes(sandbox.layout(), platform_, out_);
      ASSERT_TRUE(db.writePackageMeta(package, changes));
      changes.commit(false);
    }
    Package back;
    back.name = "tool";
    db.readPackageMeta(back);
    EXPECT_EQ(package.version, back.version);
    EXPECT_EQ(package.buildTime, back.buildTime);
    EXPECT_EQ(describe(package.depends), describe(back.depends));
    EXPECT_EQ(describe(package.provides), describe(back.provides));
    EXPECT_EQ(describe(package.conflicts), describe(back.conflicts));
    EXPECT_EQ(package.files, back.files);
    EXPECT_EQ(c.isBundle, back.isBundle);
    EXPECT_EQ(c.disabled, back.disabled);
    EXPECT_EQ(c.userForced, back.userForced);
    // A member read from the database alone has lost its bundle's image:
    // it stays, as a package of its own, in its state.
    EXPECT_EQ("", back.bundle.name);
    EXPECT_EQ(PendingAction::None, back.pendingAction);

    // Writing what was read gives the same bytes again.
    ChangeSet again(sandbox.layout(), platform_, out_);
    // Writing the read record again must reproduce every file byte for byte; the loop compares
    // each staged rewrite with the committed file.
    ASSERT_TRUE(db.writePackageMeta(back, again));
    for (const char* file : {"version", "deps", "provides", "conflicts",
                             "bundle", "files", "disabled", "enabled"}) {
      SCOPED_TRACE(file);
      const std::string path = sandbox.path(dbPath("tool", file));
      const ChangeSet::Entry* rewritten = again.find(path);
      // For the member case the committed bundle file is on disk but back.bundle.name is empty, so
      // the rewrite stages its removal instead of content.
      if (std::string(file) == "bundle" && *c.bundle) {
        // Written anew, the lost link goes.
        ASSERT_NE(nullptr, rewritten);
        EXPECT_EQ(ChangeKind::Unlink, rewritten->kind);
        continue;
      }
      // A file not rewritten with content (nothing staged, such as "bundle" for a non-member or
      // "files" for the bundle record) must also be absent from the first commit.
      if (rewritten == nullptr || rewritten->kind != ChangeKind::StagedFile) {
        EXPECT_FALSE(sandbox.exists(dbPath("tool", file)));
        continue;
      }
      // The staged entry's source is the temporary file holding the bytes the commit would
      // install.
      std::ifstream in(rewritten->source);
      std::ostringstream content;
      content << in.rdbuf();
      EXPECT_EQ(sandbox.readFile(dbPath("tool", file)), content.str());
    }
    // Discards the second staging so nothing of it lands in the sandbox.
    again.cancel();
  }
}

// A kept image is the package's record, but it does not say which files
// were unpacked from it: its file list is written like every other
// package's. Flag 0x2 asks for no meta files at all.
TEST_F(PackageDbTest, SkipsMetaFilesForKeptImagesAndNoMetaFlag) {
  struct Case {
    const char* label;
    bool keepsImage;
    uint32_t flags;
    bool metaWritten;
    bool filesWritten;
  };
  // A kept image suppresses version and deps but still gets a files list; the no-meta flag
  // suppresses both; the boot flag alone changes nothing.
  const Case cases[] = {
      {"plain", false, 0, true, true},
      {"kept image", true, 0, false, true},
      {"no-meta flag", false, kFlagNoMeta, false, false},
      {"kept image, no-meta flag", true, kFlagNoMeta, false, false},
      {"boot flag only", false, kFlagBootImage, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    Package package;
    package.name = "tool";
    package.version = kVersion123;
    package.keepsImage = c.keepsImage;
    package.flags = c.flags;
    package.disabled = true;
    package.files = {sandbox_.path("/flash/x/tool/bin/tool")};
    ASSERT_TRUE(db_.writePackageMeta(package, changes_));
    // Version and deps stand for the meta files here.
    for (const char* file : {"version", "deps"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(c.metaWritten, staged(dbPath("tool", file)) != nullptr);
    }
    if (c.filesWritten) {
      EXPECT_EQ(sandbox_.path("/flash/x/tool/bin/tool").substr(1) + "\n",
                stagedContent(dbPath("tool", "files")));
    } else {
      EXPECT_EQ(nullptr, staged(dbPath("tool", "files")));
    }
    // State files are written either way.
    EXPECT_EQ("auto\n", stagedContent(dbPath("tool", "disabled")));
  }
}

// Lists a new version no longer has go with their files: the package
// directory is reused by an upgrade, and a stale list would go on speaking
// for the package (a dropped conflict would still disable others).
TEST_F(PackageDbTest, EmptyListsAndTheBundleFileGo) {
  // These files stand for an earlier version's entry in the same package directory.
  writeDbFile("tool", "provides", "old 1 2 3\n");
  writeDbFile("tool", "conflicts", "old 1 2\n");
  writeDbFile("tool", "bundle", "bund\n");
  Package package;
  package.name = "tool";
  package.version = kVersion123;
  package.isBundle = true;
  // A bundle record with empty lists: each stale file must be staged for removal, not left or
  // rewritten.
  ASSERT_TRUE(db_.writePackageMeta(package, changes_));

  EXPECT_TRUE(stagedRemoval(dbPath("tool", "provides")));
  EXPECT_TRUE(stagedRemoval(dbPath("tool", "conflicts")));
  EXPECT_TRUE(stagedRemoval(dbPath("tool", "bundle")));
  // An empty depends list still gives a file; a bundle record has no list.
  EXPECT_EQ("", stagedContent(dbPath("tool", "deps")));
  EXPECT_EQ(nullptr, staged(dbPath("tool", "files")));

  // After the commit the removals have happened, and reading back shows the dropped lists as empty
  // rather than the old entries.
  changes_.commit(false);
  for (const char* file : {"provides", "conflicts", "bundle"}) {
    EXPECT_FALSE(sandbox_.exists(dbPath("tool", file))) << file;
  }
  auto back = readBack("tool");
  EXPECT_TRUE(back->provides.empty());
  EXPECT_TRUE(back->conflicts.empty());
}

TEST_F(PackageDbTest, ReadingDamagedEntriesTurnsIntoUninstall) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, const char*>> files;
    PendingAction action;
    const char* depends;  // describe() of the depends read
  };
  // The version file needs two numbers, version and build time; a lone number or a non-number
  // marks the entry for uninstall. In deps, complete lines before a bad one are kept ("a 1 2" and
  // "b 3 4" stay, "c 5" is dropped) while the entry is still marked; a last line without a newline
  // is complete. Provides needs four fields, conflicts three.
  const Case cases[] = {
      {"complete entry", {{"version", "5 6\n"}}, PendingAction::None, ""},
      {"no version file", {}, PendingAction::Uninstall, ""},
      {"single-number version",
       {{"version", "16934403\n"}},
       PendingAction::Uninstall,
       ""},
      {"version not a number",
       {{"version", "x 6\n"}},
       PendingAction::Uninstall,
       ""},
      {"incomplete last deps line",
       {{"version", "5 6\n"}, {"deps", "a 1 2\nb 3 4\nc 5\n"}},
       PendingAction::Uninstall,
       "a 1 2 0;b 3 4 0;"},
      {"deps without final newline",
       {{"version", "5 6\n"}, {"deps", "a 1 2"}},
       PendingAction::None,
       "a 1 2 0;"},
      {"provides without precedence",
       {{"version", "5 6\n"}, {"provides", "p 1 2\n"}},
       PendingAction::Uninstall,
       ""},
      {"conflicts with a name only",
       {{"version", "5 6\n"}, {"conflicts", "c\n"}},
       PendingAction::Uninstall,
       ""},
      // Not damage: the member has lost its bundle's image, and stays.
      {"bundle file without image",
       {{"version", "5 6\n"}, {"bundle", "bund\n"}},
       PendingAction::None,
       ""},
      {"empty bundle file",
       {{"version", "5 6\n"}, {"bundle", ""}},
       PendingAction::None,
       ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new name per case keeps each case's directory and files apart.
    const std::string name = "p" + std::to_string(index++);
    // Made explicitly because the "no version file" case writes no file, yet its directory must
    // exist to be read as an entry.
    sandbox_.makeDir("/flash/var/pdb/" + name);
    for (const auto& file : c.files) writeDbFile(name, file.first, file.second);
    auto package = readBack(name);
    EXPECT_EQ(c.action, package->pendingAction);
    EXPECT_EQ(c.depends, describe(package->depends));
  }
}

// Database and schedule files may have been replaced by anything: a FIFO
// or device is never read (it could block for ever or never end). In place
// of a meta file it means a damaged entry; in place of a state file or the
// schedule it counts as absent.
TEST_F(PackageDbTest, FilesThatAreNotRegularAreNeverRead) {
  struct Case {
    const char* file;
    PendingAction action;
    bool disabled;
  };
  const Case cases[] = {
      {"version", PendingAction::Uninstall, false},
      {"deps", PendingAction::Uninstall, false},
      {"provides", PendingAction::Uninstall, false},
      {"conflicts", PendingAction::Uninstall, false},
      {"files", PendingAction::Uninstall, false},
      {"bundle", PendingAction::None, false},
      {"disabled", PendingAction::None, false},
      {"enabled", PendingAction::None, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = "f" + std::to_string(index++);
    // The entry is otherwise complete, and has a files file so it is not taken as a bundle record,
    // so any Uninstall comes from the FIFO alone.
    writeDbFile(name, "version", "5 6\n");
    writeDbFile(name, "files", "flash/bin/x\n");
    // mkfifo fails on an existing path, so any file written above is unlinked first; for the other
    // files the unlink finds nothing.
    unlink(sandbox_.path(dbPath(name, c.file)).c_str());
    ASSERT_EQ(0, mkfifo(sandbox_.path(dbPath(name, c.file)).c_str(), 0644));
    // Opening a FIFO for reading with no writer blocks, so reaching the checks at all shows the
    // FIFO was not read.
    auto package = readBack(name);
    EXPECT_EQ(c.action, package->pendingAction);
    // A state file that is a FIFO counts as absent, so the package stays enabled.
    EXPECT_EQ(c.disabled, package->disabled);
    EXPECT_FALSE(package->userForced);
    EXPECT_FALSE(package->isBundle);
  }
  // A schedule that is a FIFO, or a link to an endless device, schedules
  // nothing.
  writeDbFile("s", "version", "5 6\n");
  sandbox_.makeDir("/ram/pdb/s");
  ASSERT_EQ(0, mkfifo(sandbox_.path("/ram/pdb/s/schedule").c_str(), 0644));
  EXPECT_EQ(PendingAction::None, readBack("s")->pendingAction);
  unlink(sandbox_.path("/ram/pdb/s/schedule").c_str());
  // A link to a device that never reaches end of file; following it and reading would never
  // finish.
  ASSERT_EQ(0, symlink("/dev/zero", sandbox_.path("/ram/pdb/s/schedule").c_str()));
  EXPECT_EQ(PendingAction::None, readBack("s")->pendingAction);
}

// A file list is read back from flash, where anything may have been
// written into it: only plain paths under "/flash" are ever removed.
TEST_F(PackageDbTest, UninstallRemovesOnlyPathsUnderFlash) {
  sandbox_.makeDir("/flash/bin");
  sandbox_.makeDir("/victim");
  sandbox_.writeFile("/flash/bin/ok", "x");
  sandbox_.writeFile("/victim/passwd", "root");
  const std::string flash = sandbox_.path("/flash");
  // Seven paths, one plain path under "/flash": "..", a doubled slash, "/./", a trailing slash, a
  // path outside flash and "/etc/passwd" are each rejected.
  Package package;
  package.name = "tool";
  package.files = {flash + "/bin/ok",
                   flash + "/../victim/passwd",
                   flash + "//bin/ok",
                   flash + "/./bin/ok",
                   flash + "/bin/",
                   sandbox_.path("/victim/passwd"),
                   "/etc/passwd"};
  db_.uninstallPackage(package, changes_);
  EXPECT_TRUE(stagedRemoval("/flash/bin/ok"));
  // Only the one plain path gets a staged removal, and each of the other six gives one warning.
  EXPECT_EQ(1u, changes_.size());
  ASSERT_EQ(6u, installer_.messageLog.size());
  for (const std::string& message : installer_.messageLog) {
    EXPECT_EQ(0u, message.find("WARNING: not removing ")) << message;
  }
  // In the file list's order, which puts "/etc" first.
  EXPECT_EQ("WARNING: not removing /etc/passwd of tool: not a path under " +
                flash,
            installer_.messageLog.front());
  changes_.commit(false);
  // The file reached through ".." is left untouched by the commit.
  EXPECT_EQ("root", sandbox_.readFile("/victim/passwd"));
  EXPECT_FALSE(sandbox_.exists("/flash/bin/ok"));
}

// Bad deps and bundle files mark the entry for uninstall, but the lists after them are still read.
TEST_F(PackageDbTest, ReadsEveryListEvenAfterADamagedOne) {
  writeDbFile("tool", "version", "5 6\n");
  writeDbFile("tool", "deps", "a 1\n");
  writeDbFile("tool", "provides", "p 1 2 -4\n");
  writeDbFile("tool", "conflicts", "c 3 4\n");
  writeDbFile("tool", "bundle", "bund extra\n");
  writeDbFile("tool", "files", "flash/a\n\n/flash/b\nflash/c");
  auto package = readBack("tool");
  EXPECT_EQ(PendingAction::Uninstall, package->pendingAction);
  EXPECT_EQ(5u, package->version);
  EXPECT_EQ(6u, package->buildTime);
  EXPECT_EQ("p 1 2 -4;", describe(package->provides));
  EXPECT_EQ("c 3 4 0;", describe(package->conflicts));
  EXPECT_EQ("", package->bundle.name);
  EXPECT_FALSE(package->isBundle);
  // In the files list an empty line is skipped, a line already starting with "/" is kept as is, a
  // last line without a newline counts, and each path is read back with a leading "/".
  EXPECT_EQ((std::set<std::string>{"/flash/a", "/flash/b", "/flash/c"}),
            package->files);
}

// No files file marks a bundle record; an empty files file is an ordinary package with no files.
TEST_F(PackageDbTest, MissingFilesListMeansBundleRecord) {
  writeDbFile("bund", "version", "5 6\n");
  EXPECT_TRUE(readBack("bund")->isBundle);
  writeDbFile("tool", "version", "5 6\n");
  writeDbFile("tool", "files", "");
  EXPECT_FALSE(readBack("tool")->isBundle);
}

TEST_F(PackageDbTest, RecordFromImageKeepsItsHeaderAndGetsItsFiles) {
  // Only the files list is taken from an entry whose image gave the rest;
  // a damaged version or a bundle file there does not matter.
  writeDbFile("tool", "version", "1\n");
  // A deps line missing its max would be damage in a full read; here it is not read at all.
  writeDbFile("tool", "deps", "a 1\n");
  writeDbFile("tool", "bundle", "bund\n");
  writeDbFile("tool", "files", "flash/bin/tool\n");
  Package package;
  package.name = "tool";
  package.version = kVersion123;
  package.buildTime = 9;
  // The version is set beforehand, which makes this a record from an image: the stored version,
  // deps and bundle are ignored and only the files list is taken.
  db_.readPackageMeta(package);
  EXPECT_EQ(PendingAction::None, package.pendingAction);
  EXPECT_EQ(kVersion123, package.version);
  EXPECT_EQ(9u, package.buildTime);
  EXPECT_TRUE(package.depends.empty());
  EXPECT_TRUE(package.bundle.name.empty());
  EXPECT_FALSE(package.isBundle);
  EXPECT_EQ(std::set<std::string>{"/flash/bin/tool"}, package.files);
}

TEST_F(PackageDbTest, ReadsStoredStates) {
  struct Case {
    const char* label;
    const char* disabledFile;  // nullptr: absent
    const char* enabledFile;
    bool disabled;
    bool userForced;
  };
  // Only a line that is exactly "auto", with or without its newline, means disabled by the
  // installer; any other content, empty included, means disabled by the user. The disabled file
  // wins over an enabled file: both together read as disabled, with userForced from the disabled
  // file's word.
  const Case cases[] = {
      {"no state files", nullptr, nullptr, false, false},
      {"enabled by the user", nullptr, "user\n", false, true},
      {"disabled by the user", "user\n", nullptr, true, true},
      {"disabled by the installer", "auto\n", nullptr, true, false},
      {"auto without newline", "auto", nullptr, true, false},
      {"empty disabled file", "", nullptr, true, true},
      {"auto with trailing blank", "auto \n", nullptr, true, true},
      {"auto on the second line", "\nauto\n", nullptr, true, true},
      {"enabled next to disabled", "auto\n", "user\n", true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "s" + std::to_string(index++);
    writeDbFile(name, "version", "5 6\n");
    if (c.disabledFile) writeDbFile(name, "disabled", c.disabledFile);
    if (c.enabledFile) writeDbFile(name, "enabled", c.enabledFile);
    auto package = readBack(name);
    EXPECT_EQ(c.disabled, package->disabled);
    EXPECT_EQ(c.userForced, package->userForced);
    EXPECT_EQ(PendingAction::None, package->pendingAction);
  }
}

TEST_F(PackageDbTest, ReadsScheduleWords) {
  struct Case {
    const char* label;
    const char* version;
    const char* disabledFile;  // nullptr: absent
    const char* schedule;      // nullptr: no schedule file
    PendingAction action;
    bool disabled;
    bool userForced;
  };
  // An uninstall word leaves userForced as the state files set it, while enable and disable set
  // it. Leading blanks are skipped and the first word is taken ("  disable now"); a word with a
  // suffix or an unknown word schedules nothing. Scheduling enable on a disabled package only sets
  // pendingAction; disabled stays true. The entry labelled placeholder ignores its schedule.
  const Case cases[] = {
      {"no schedule", "5 6\n", nullptr, nullptr, PendingAction::None, false,
       false},
      {"uninstall keeps userForced", "5 6\n", "auto\n", "uninstall\n",
       PendingAction::Uninstall, true, false},
      {"enable on a disabled package", "5 6\n", "auto\n", "enable",
       PendingAction::Enable, true, true},
      {"disable", "5 6\n", nullptr, "  disable now\n", PendingAction::Disable,
       false, true},
      {"unknown word", "5 6\n", nullptr, "remove\n", PendingAction::None, false,
       false},
      {"word with a suffix", "5 6\n", nullptr, "enabled\n", PendingAction::None,
       false, false},
      {"empty schedule", "5 6\n", nullptr, "", PendingAction::None, false,
       false},
      {"placeholder ignores its schedule", "4294967295 4294967295\n", nullptr,
       "uninstall\n", PendingAction::None, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "w" + std::to_string(index++);
    // Each case gets its own name, so its schedule under "/ram/pdb" is read only for this entry.
    writeDbFile(name, "version", c.version);
    if (c.disabledFile) writeDbFile(name, "disabled", c.disabledFile);
    if (c.schedule) writeSchedule(name, c.schedule);
    auto package = readBack(name);
    EXPECT_EQ(c.action, package->pendingAction);
    EXPECT_EQ(c.disabled, package->disabled);
    EXPECT_EQ(c.userForced, package->userForced);
  }
}

TEST_F(PackageDbTest, ReadEntryFileKeepsCompleteEntries) {
  sandbox_.writeFile("/ram/list", "a 1 2 -3\nb 4 5 6\nc 7 8\n");
  std::vector<DependencyEntry> entries;
  // With true each entry takes four fields, as provides lines do; the incomplete "c 7 8" makes it
  // return false while the two complete entries before it stay.
  EXPECT_FALSE(db_.readEntryFile(sandbox_.path("/ram/list"), &entries, true));
  EXPECT_EQ("a 1 2 -3;b 4 5 6;", describe(entries));

  entries.clear();
  // A missing file is not damage: true, with nothing read.
  EXPECT_TRUE(
      db_.readEntryFile(sandbox_.path("/ram/missing"), &entries, false));
  EXPECT_TRUE(entries.empty());

  // Whitespace of any kind separates the fields.
  sandbox_.writeFile("/ram/spaced", "a\t1\n2  b 3 4");
  // Fields are read as a stream, not by lines: "a\t1\n2" spans a line break and still forms one
  // entry, then "b 3 4" with no final newline is the second.
  EXPECT_TRUE(db_.readEntryFile(sandbox_.path("/ram/spaced"), &entries, false));
  EXPECT_EQ("a 1 2 0;b 3 4 0;", describe(entries));
}

TEST_F(PackageDbTest, EnableAndDisableStageStateFiles) {
  writeDbFile("tool", "disabled", "auto\n");
  writeDbFile("tool", "enabled", "user\n");
  Package package;
  package.name = "tool";
  package.disabled = true;
  package.userForced = true;
  package.pendingAction = PendingAction::Enable;
  // Enabling clears disabled and the pending action, stages removal of the disabled file, and, as
  // userForced is set, writes the enabled file with "user".
  db_.enablePackage(package, changes_);
  EXPECT_FALSE(package.disabled);
  EXPECT_EQ(PendingAction::None, package.pendingAction);
  EXPECT_TRUE(stagedRemoval(dbPath("tool", "disabled")));
  EXPECT_EQ("user\n", stagedContent(dbPath("tool", "enabled")));

  package.userForced = false;
  package.pendingAction = PendingAction::Disable;
  // Disabling without userForced writes "auto" and stages removal of the enabled file still on
  // disk.
  db_.disablePackage(package, changes_);
  EXPECT_TRUE(package.disabled);
  EXPECT_EQ(PendingAction::None, package.pendingAction);
  EXPECT_EQ("auto\n", stagedContent(dbPath("tool", "disabled")));
  EXPECT_TRUE(stagedRemoval(dbPath("tool", "enabled")));

  // Enabling with userForced clear writes no enabled file, so the one on disk is staged for
  // removal again.
  db_.enablePackage(package, changes_);
  EXPECT_TRUE(stagedRemoval(dbPath("tool", "enabled")));

  package.userForced = true;
  // A user-forced disable writes "user" instead of "auto".
  db_.disablePackage(package, changes_);
  EXPECT_EQ("user\n", stagedContent(dbPath("tool", "disabled")));
}

// Disabling moves a package's files aside, under "/flash/x/NAME/";
// enabling moves them back; the file list follows them.
TEST_F(PackageDbTest, EnableAndDisableMoveTheFiles) {
  writeDbFile("tool", "version", "5 6\n");
  sandbox_.makeDir("/flash/bin");
  sandbox_.writeFile("/flash/bin/tool", "binary");
  sandbox_.makeDir("/flash/etc");
  sandbox_.writeFile("/flash/etc/tool.conf", "conf");
  Package package;
  package.name = "tool";
  package.files = {sandbox_.path("/flash/bin/tool"),
                   sandbox_.path("/flash/etc/tool.conf")};
  // The sandbox root without its leading "/", as the files list stores paths.
  const std::string root = sandbox_.root().substr(1);

  db_.disablePackage(package, changes_);
  // Each path keeps its part after "/flash" and is put under "/flash/x/tool/"; the files list is
  // staged with the new paths.
  EXPECT_EQ((std::set<std::string>{sandbox_.path("/flash/x/tool/bin/tool"),
                                    sandbox_.path("/flash/x/tool/etc/tool.conf")}),
            package.files);
  EXPECT_EQ(root + "/flash/x/tool/bin/tool\n" + root +
                "/flash/x/tool/etc/tool.conf\n",
            stagedContent(dbPath("tool", "files")));
  // A move is staged under its destination, with the old place as its source.
  const ChangeSet::Entry* move = staged("/flash/x/tool/bin/tool");
  ASSERT_NE(nullptr, move);
  EXPECT_EQ(ChangeKind::Move, move->kind);
  EXPECT_EQ(sandbox_.path("/flash/bin/tool"), move->source);
  changes_.commit(false);
  EXPECT_EQ("binary", sandbox_.readFile("/flash/x/tool/bin/tool"));
  EXPECT_FALSE(sandbox_.exists("/flash/bin/tool"));

  // So changes_ starts empty for the enable step, which moves the files back and rewrites the
  // list.
  changes_.cancel();
  db_.enablePackage(package, changes_);
  changes_.commit(false);
  EXPECT_EQ("binary", sandbox_.readFile("/flash/bin/tool"));
  EXPECT_EQ("conf", sandbox_.readFile("/flash/etc/tool.conf"));
  EXPECT_TRUE(sandbox_.list("/flash/x/tool/bin").empty());
  EXPECT_EQ(root + "/flash/bin/tool\n" + root + "/flash/etc/tool.conf\n",
            sandbox_.readFile(dbPath("tool", "files")));
}

// A package installed disabled and enabled again in one run: its staged
// files go straight to their final place, with no copy and no temporary
// file left behind; what an earlier version left at the aside place goes.
TEST_F(PackageDbTest, FilesStagedInTheRunGoStraightToTheirNewPlace) {
  writeDbFile("tool", "version", "5 6\n");
  sandbox_.makeDir("/flash/x/tool/bin");
  sandbox_.writeFile("/flash/x/tool/bin/old", "of an earlier version");
  Package package;
  package.name = "tool";
  package.disabled = true;
  for (const char* name : {"/flash/x/tool/bin/tool", "/flash/x/tool/bin/old"}) {
    std::ofstream out = changes_.stageFile(sandbox_.path(name), 10, 0);
    out << "new " << name;
    out.close();
    package.files.insert(sandbox_.path(name));
  }
  // The temporary file behind the staged write, used to show below that enabling reuses it.
  const std::string temporary = staged("/flash/x/tool/bin/tool")->source;

  db_.enablePackage(package, changes_);
  // The staged write itself is moved to the final place; no Move of a file that is not yet on disk
  // is staged.
  EXPECT_EQ(nullptr, staged("/flash/x/tool/bin/tool"));
  EXPECT_EQ("new /flash/x/tool/bin/tool", stagedContent("/flash/bin/tool"));
  // The same temporary file, not a copy of it.
  const std::string now = staged("/flash/bin/tool")->source;
  // Only the file names after the last "/" are compared, as the temporary may sit in another
  // directory after the move.
  EXPECT_EQ(temporary.substr(temporary.rfind('/')),
            now.substr(now.rfind('/')));
  // The file the earlier version left at the aside place is staged for removal, while the staged
  // "old" goes to "/flash/bin/old".
  EXPECT_TRUE(stagedRemoval("/flash/x/tool/bin/old"));
  changes_.commit(false);
  EXPECT_EQ("new /flash/x/tool/bin/tool", sandbox_.readFile("/flash/bin/tool"));
  EXPECT_EQ("new /flash/x/tool/bin/old", sandbox_.readFile("/flash/bin/old"));
  EXPECT_FALSE(sandbox_.exists("/flash/x/tool/bin/old"));
  // No name in these directories may start with "tmp": find returns 0 only for such a prefix.
  for (const char* directory : {"/flash", "/flash/bin", "/flash/x/tool"}) {
    for (const std::string& name : sandbox_.list(directory)) {
      EXPECT_NE(0u, name.find("tmp")) << directory << "/" << name;
    }
  }
}

// A file already where it belongs (a run killed half-way moved it) counts
// as moved. A place another installed package's file takes is left to it:
// the file stays where it was, listed there, and the run says so.
TEST_F(PackageDbTest, MovesThatAreDoneOrBlockedLeaveFilesWhereTheyAre) {
  writeDbFile("tool", "version", "5 6\n");
  sandbox_.makeDir("/flash/x/tool/bin");
  sandbox_.makeDir("/flash/bin");
  sandbox_.writeFile("/flash/bin/moved", "moved already");
  sandbox_.writeFile("/flash/x/tool/bin/shared", "tool's");
  sandbox_.writeFile("/flash/bin/shared", "other's");
  // Registers "other" as installed, so its files list is what marks "/flash/bin/shared" as taken.
  Package& other = addInstalledRecord(installer_, "other", 1);
  other.files = {sandbox_.path("/flash/bin/shared")};
  Package package;
  package.name = "tool";
  package.disabled = true;
  package.files = {sandbox_.path("/flash/x/tool/bin/moved"),
                   sandbox_.path("/flash/x/tool/bin/shared")};

  // "moved" is already at its enabled place and no longer aside, so it counts as moved; "shared"
  // finds its place taken and stays aside.
  db_.enablePackage(package, changes_);
  EXPECT_EQ((std::set<std::string>{sandbox_.path("/flash/bin/moved"),
                                    sandbox_.path("/flash/x/tool/bin/shared")}),
            package.files);
  // Neither gets a staged change: one needs none, the other is left where it is.
  EXPECT_EQ(nullptr, staged("/flash/bin/moved"));
  EXPECT_EQ(nullptr, staged("/flash/bin/shared"));
  EXPECT_EQ(std::vector<std::string>{"WARNING: keeping " +
                                     sandbox_.path("/flash/x/tool/bin/shared") +
                                     " of tool where it is: " +
                                     sandbox_.path("/flash/bin/shared") +
                                     " is another package's"},
            installer_.messageLog);
  changes_.commit(false);
  EXPECT_EQ("other's", sandbox_.readFile("/flash/bin/shared"));
  EXPECT_EQ("tool's", sandbox_.readFile("/flash/x/tool/bin/shared"));
}

TEST_F(PackageDbTest, UninstallRemovesFilesAndEntry) {
  writeDbFile("tool", "version", "5 6\n");
  writeDbFile("tool", "image", "package");
  sandbox_.makeDir("/flash/bin");
  sandbox_.writeFile("/flash/bin/tool", "x");
  sandbox_.writeFile("/flash/bin/other", "y");
  Package package;
  package.name = "tool";
  package.files = {sandbox_.path("/flash/bin/tool")};
  package.pendingAction = PendingAction::Uninstall;
  // Three removals are staged: the listed file, the package directory, and the "image" file inside
  // it, which is removed by itself; the unlisted "/flash/bin/other" is untouched.
  db_.uninstallPackage(package, changes_);

  EXPECT_TRUE(package.files.empty());
  EXPECT_EQ(PendingAction::None, package.pendingAction);
  EXPECT_TRUE(stagedRemoval("/flash/bin/tool"));
  EXPECT_TRUE(stagedRemoval("/flash/var/pdb/tool/"));
  EXPECT_TRUE(stagedRemoval(dbPath("tool", "image")));
  EXPECT_EQ(3u, changes_.size());

  changes_.commit(false);
  EXPECT_FALSE(sandbox_.exists("/flash/bin/tool"));
  EXPECT_TRUE(sandbox_.exists("/flash/bin/other"));
  EXPECT_FALSE(sandbox_.exists("/flash/var/pdb/tool"));
}

// A bundle upgrade in which a file moves from a dropped member ("old") to
// a member installed in the same run ("heir"): the dropped member's
// uninstall must not turn the heir's staged file into a removal. A file
// staged that no other installed package lists is still removed.
TEST_F(PackageDbTest, UninstallLeavesAFileStagedForAnotherInstalledPackage) {
  sandbox_.makeDir("/flash/bin");
  for (const char* file : {"/flash/bin/moved", "/flash/bin/own",
                           "/flash/bin/restaged"}) {
    sandbox_.writeFile(file, "old");
  }
  // Stages new content over a file already on disk, as a run installing a package would.
  auto stage = [this](const std::string& routerPath, const char* content) {
    std::ofstream out = changes_.stageFile(sandbox_.path(routerPath), 8, 0);
    out << content;
  };
  stage("/flash/bin/moved", "heir's");
  stage("/flash/bin/restaged", "nobody's");

  // The heir is installed and lists "moved", so the old member's uninstall leaves that staged
  // write in place; "restaged" is listed by no other package, so its staged write becomes a
  // removal.
  auto heir = std::make_unique<Package>();
  heir->name = "heir";
  heir->files = {sandbox_.path("/flash/bin/moved")};
  installer_.installed.push_back(std::move(heir));
  auto old = std::make_unique<Package>();
  old->name = "old";
  old->files = {sandbox_.path("/flash/bin/moved"),
                sandbox_.path("/flash/bin/own"),
                sandbox_.path("/flash/bin/restaged")};
  // The reference is taken before the unique_ptr moves into the vector; moving the pointer does
  // not move the Package, so the reference stays valid.
  Package& dropped = *old;
  installer_.installed.push_back(std::move(old));
  db_.uninstallPackage(dropped, changes_);

  EXPECT_EQ("heir's", stagedContent("/flash/bin/moved"));
  EXPECT_TRUE(stagedRemoval("/flash/bin/own"));
  EXPECT_TRUE(stagedRemoval("/flash/bin/restaged"));
  EXPECT_TRUE(dropped.files.empty());

  changes_.commit(false);
  EXPECT_EQ("heir's", sandbox_.readFile("/flash/bin/moved"));
  EXPECT_FALSE(sandbox_.exists("/flash/bin/own"));
}

// With the boot flag, removing the entry also stages removal of "/flash/bootimage", but only while
// it has a single link; a second hard link keeps it. Without the flag it is never touched.
TEST_F(PackageDbTest, BootImageIsRemovedOnlyWhenItHasOneLink) {
  struct Case {
    const char* label;
    uint32_t flags;
    bool secondLink;
    bool removed;
  };
  const Case cases[] = {
      {"boot package, one link", kFlagBootImage, false, true},
      {"boot package, two links", kFlagBootImage, true, false},
      {"other package", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    changes_.cancel();
    // Removes the previous case's second link so each case starts with one; when there is none the
    // call just fails.
    unlink(sandbox_.path("/flash/boot/copy").c_str());
    sandbox_.writeFile("/flash/bootimage", "image");
    if (c.secondLink) {
      ASSERT_EQ(0, link(sandbox_.path("/flash/bootimage").c_str(),
                        sandbox_.path("/flash/boot/copy").c_str()));
    }
    writeDbFile("sys", "version", "5 6\n");
    Package package;
    package.name = "sys";
    package.flags = c.flags;
    db_.removePackageEntry(package, changes_);
    EXPECT_TRUE(stagedRemoval("/flash/var/pdb/sys/"));
    EXPECT_EQ(c.removed, stagedRemoval("/flash/bootimage"));
  }
}

TEST_F(PackageDbTest, ClaimPackageDir) {
  Package package;
  package.name = "tool";

  // A directory that does not exist yet may be made.
  EXPECT_TRUE(db_.claimPackageDir(package, changes_));

  // An older version uninstalled in this run leaves its directory to be
  // reused, not removed.
  writeDbFile("tool", "version", "5 6\n");
  db_.uninstallPackage(package, changes_);
  ASSERT_TRUE(stagedRemoval("/flash/var/pdb/tool/"));
  // Claiming cancels the staged removal of the directory, so it is reused.
  EXPECT_TRUE(db_.claimPackageDir(package, changes_));
  EXPECT_EQ(nullptr, staged("/flash/var/pdb/tool/"));

  // Something else staged for the directory path refuses it.
  changes_.movePath(sandbox_.path("/ram/x"),
                    sandbox_.path("/flash/var/pdb/tool/"));
  EXPECT_FALSE(db_.claimPackageDir(package, changes_));
  changes_.cancel();
  // (A file cannot be staged over the directory that exists now, so the
  // staged write goes where a directory is still to be made.)
  Package fresh;
  fresh.name = "fresh";
  {
    // The stream being open shows the write really was staged before the claim is tried.
    std::ofstream stream =
        changes_.stageFile(sandbox_.path("/flash/var/pdb/fresh/"), 0, 0);
    EXPECT_TRUE(stream.is_open());
  }
  EXPECT_FALSE(db_.claimPackageDir(fresh, changes_));
  changes_.cancel();

  // So does a file standing where the directory should be.
  sandbox_.writeFile("/flash/var/pdb/file", "");
  Package file;
  file.name = "file";
  EXPECT_FALSE(db_.claimPackageDir(file, changes_));
}

TEST_F(PackageDbTest, RegisterPackageStopsAtARefusedClaim) {
  sandbox_.writeFile("/flash/var/pdb/tool", "");
  Package package;
  package.name = "tool";
  package.version = kVersion123;
  // The refused claim stops registration before anything is staged, and one error naming the
  // package and the blocking path is printed.
  EXPECT_FALSE(db_.registerPackage(package, changes_));
  EXPECT_TRUE(changes_.empty());
  // A plain file in the way is said once: nothing else would tell why the
  // package never goes in.
  EXPECT_NE(out_.str().find("ERROR: installation of tool-"), std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("/flash/var/pdb/tool is not a directory\n"),
            std::string::npos)
      << out_.str();

  Package other;
  other.name = "other";
  other.version = kVersion123;
  // A package whose directory is free registers normally; its build time was left at 0 and the
  // version file shows that.
  EXPECT_TRUE(db_.registerPackage(other, changes_));
  EXPECT_EQ("16934403 0\n", stagedContent(dbPath("other", "version")));
}

TEST_F(PackageDbTest, DisplayNameNamesTheBundleOfAMember) {
  Package package;
  package.name = "tool";
  package.version = kVersion123;
  // A package outside a bundle is shown by its own name and version.
  EXPECT_EQ("tool-1.2.3", displayName(package));
  package.bundle = entry("bund", makeVersion(2, 0, 'f', 0), 0);
  // A member is shown by its bundle's name and version; a bundle version of 0 leaves the name
  // alone.
  EXPECT_EQ("bund-2.0", displayName(package));
  package.bundle = entry("bund", 0, 0);
  EXPECT_EQ("bund", displayName(package));
}

TEST_F(PackageDbTest, WriteFailuresAreWordedByErrno) {
  Package package;
  package.name = "tool";
  package.version = kVersion123;
  // ENOSPC and EIO get fixed wordings; any other errno gives "could not create" with the label and
  // the system's text for the error.
  struct Case {
    int error;
    const char* message;
  };
  const Case cases[] = {
      {ENOSPC, "ERROR: installation of tool-1.2.3 failed: disk is too small"},
      {EIO, "ERROR: installation of tool-1.2.3 failed: disk error"},
      {ENOENT,
       "ERROR: installation of tool-1.2.3 failed: could not create "
       "meta/deps: No such file or directory"},
      {EROFS,
       "ERROR: installation of tool-1.2.3 failed: could not create "
       "meta/deps: Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    installer_.messageLog.clear();
    // Set just before the call, since reportWriteFailure reads errno itself.
    errno = c.error;
    reportWriteFailure(installer_, package, "meta/deps");
    EXPECT_EQ(std::vector<std::string>{c.message}, installer_.messageLog);
  }
  installer_.messageLog.clear();
  package.bundle = entry("bund", makeVersion(2, 0, 'f', 0), 0);
  // The broken-package report also names the bundle rather than the member.
  reportBrokenPackage(installer_, package);
  EXPECT_EQ(
      std::vector<std::string>{
          "ERROR: installation of bund-2.0 failed: broken package"},
      installer_.messageLog);
}

// A real full disk: the flash and "/ram" are small tmpfs mounts filled up.
TEST(PackageDbFullDiskTest, NoSpaceIsReportedAtTheFirstMetaFile) {
  SKIP_WITHOUT_TMPFS();
  Sandbox sandbox{"/rw"};
  ASSERT_TRUE(sandbox.mountTmpfs("/flash", 64 * 1024));
  ASSERT_TRUE(sandbox.mountTmpfs("/ram", 64 * 1024));
  ASSERT_TRUE(sandbox.makeDir("/flash/var/pdb"));
  // Filling both mounts leaves no space anywhere for a temporary file.
  ASSERT_TRUE(sandbox.fillUp("/flash"));
  ASSERT_TRUE(sandbox.fillUp("/ram"));
  FakePlatform platform;
  std::ostringstream out;
  Installer installer(out, platform, sandbox.layout());
  ChangeSet changes(sandbox.layout(), platform, out);
  PackageDb db(installer.system(), sandbox.layout());
  Package package;
  package.name = "tool";
  package.version = kVersion123;
  package.bundle = entry("bund", makeVersion(2, 0, 'f', 0), 0);

  // The write fails at the version file, reported once with the ENOSPC wording under the bundle's
  // name.
  EXPECT_FALSE(db.writePackageMeta(package, changes));
  EXPECT_EQ(
      std::vector<std::string>{
          "ERROR: installation of bund-2.0 failed: disk is too small"},
      installer.messageLog);
  // Nothing after the failing file was staged.
  EXPECT_EQ(nullptr, changes.find(sandbox.path(dbPath("tool", "deps"))));
  changes.cancel();
}

// With the flash full and no "/ram" to fall back on, the temporary file
// cannot be made at all: the system's text names the reason.
TEST(PackageDbFullDiskTest, MissingFallbackIsReportedWithTheLabel) {
  // Only "/flash" is mounted here and filled, so there is no "/ram" at all.
  SKIP_WITHOUT_TMPFS();
  Sandbox sandbox{"/rw"};
  ASSERT_TRUE(sandbox.mountTmpfs("/flash", 64 * 1024));
  ASSERT_TRUE(sandbox.makeDir("/flash/var/pdb"));
  ASSERT_TRUE(sandbox.fillUp("/flash"));
  FakePlatform platform;
  std::ostringstream out;
  Installer installer(out, platform, sandbox.layout());
  ChangeSet changes(sandbox.layout(), platform, out);
  PackageDb db(installer.system(), sandbox.layout());
  Package package;
  package.name = "tool";
  package.version = kVersion123;

  // The system's text for the failure comes with the label of the first meta file, and nothing was
  // staged.
  EXPECT_FALSE(db.writePackageMeta(package, changes));
  EXPECT_EQ(
      std::vector<std::string>{
          "ERROR: installation of tool-1.2.3 failed: could not create "
          "meta/version: No such file or directory"},
      installer.messageLog);
  EXPECT_TRUE(changes.empty());
}

}  // namespace
