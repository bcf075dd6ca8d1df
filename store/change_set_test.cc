#include "store/change_set.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_platform.h"
#include "tests/sandbox.h"

namespace {

// One letter per kind, so that a StagedFile and a Move read apart.
std::string describe(const ChangeSet& changes, const std::string& root = "") {
  std::string text;
  for (const auto& [path, entry] : changes.entries()) {
    const char* kind = "?";
    switch (entry.kind) {
      case ChangeKind::Move:
        kind = "M";
        break;
      case ChangeKind::StagedFile:
        kind = "S";
        break;
      case ChangeKind::Symlink:
        kind = "L";
        break;
      case ChangeKind::Unlink:
        kind = "U";
        break;
    }
    std::string shown = path.compare(0, root.size(), root) == 0
                            ? path.substr(root.size())
                            : path;
    text += std::string(kind) + " " + shown;
    if (!entry.source.empty()) text += " " + entry.source;
    text += ";";
  }
  return text;
}

std::string describe(const std::vector<ChangeSet::Failure>& failures) {
  std::string text;
  for (const ChangeSet::Failure& failure : failures) {
    text += failure.action + " " + failure.path + ": " + failure.reason + ";";
  }
  return text;
}

class ChangeSetTest : public ::testing::Test {
 protected:
  std::string p(const std::string& routerPath) {
    return sandbox_.path(routerPath);
  }

  // Stages content for routerPath; false when the stream failed.
  bool stage(const std::string& routerPath, const std::string& content,
             uint64_t sizeHint = 0, uint32_t mode = 0) {
    std::ofstream out = changes_.stageFile(p(routerPath), sizeHint, mode);
    out << content;
    out.close();
    return !out.fail();
  }

  // The temporary file staged for routerPath, or "".
  std::string sourceOf(const std::string& routerPath) {
    const ChangeSet::Entry* entry = changes_.find(p(routerPath));
    return entry == nullptr ? "" : entry->source;
  }

  // Names of the temporary files in a directory.
  std::vector<std::string> tempFiles(const std::string& routerPath) {
    std::vector<std::string> found;
    for (const std::string& name : sandbox_.list(routerPath)) {
      if (name.compare(0, 3, "tmp") == 0) found.push_back(name);
    }
    return found;
  }

  mode_t modeOf(const std::string& routerPath) {
    struct stat status;
    if (stat(p(routerPath).c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
  }

  Sandbox sandbox_;
  FakePlatform platform_;
  std::ostringstream console_;
  ChangeSet changes_{sandbox_.layout(), platform_, console_};
};

TEST_F(ChangeSetTest, StagedFileReachesItsPathOnlyAtCommit) {
  ASSERT_TRUE(stage("/flash/etc/conf", "new content", 0, 0100640));
  EXPECT_FALSE(sandbox_.exists("/flash/etc"));
  EXPECT_EQ(1u, tempFiles("/ram").size());

  changes_.commit(false);
  EXPECT_EQ("new content", sandbox_.readFile("/flash/etc/conf"));
  EXPECT_EQ(0640u, modeOf("/flash/etc/conf"));
  EXPECT_TRUE(tempFiles("/ram").empty());
  EXPECT_EQ(1u, changes_.size());
  EXPECT_EQ("", console_.str());
}

TEST_F(ChangeSetTest, SizeHintPicksTheNearestExistingAncestor) {
  ASSERT_TRUE(sandbox_.makeDir("/flash/etc"));
  struct Case {
    const char* target;
    uint64_t sizeHint;
    const char* directory;
  } cases[] = {
      {"/flash/etc/conf", 0, "/ram"},
      {"/flash/etc/conf", 1, "/flash/etc"},
      {"/flash/var/pdb/pkg/files", 4096, "/flash"},
      {"/flash/etc/conf/deeper", 10, "/flash/etc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + std::string(" hint ") + std::to_string(c.sizeHint));
    ASSERT_TRUE(stage(c.target, "x", c.sizeHint));
    EXPECT_EQ(p(c.directory), parentDir(sourceOf(c.target)));
    changes_.cancel();
  }
}

TEST_F(ChangeSetTest, NearestAncestorIsLookedUpAgainWhenTheTreeChanges) {
  // The set remembers where each target directory's walk up the tree
  // ended; a commit creates directories and a vanished one must not be
  // used, so neither may leave a stale answer behind.
  ASSERT_TRUE(sandbox_.makeDir("/flash/etc"));
  ASSERT_TRUE(stage("/flash/etc/new/a", "x", 1));
  EXPECT_EQ(p("/flash/etc"), parentDir(sourceOf("/flash/etc/new/a")));
  ASSERT_TRUE(stage("/flash/etc/new/b", "x", 1));
  EXPECT_EQ(p("/flash/etc"), parentDir(sourceOf("/flash/etc/new/b")));

  changes_.commit(false);
  ASSERT_TRUE(sandbox_.exists("/flash/etc/new"));
  ASSERT_TRUE(stage("/flash/etc/new/c", "x", 1));
  EXPECT_EQ(p("/flash/etc/new"), parentDir(sourceOf("/flash/etc/new/c")));
  changes_.cancel();

  ASSERT_TRUE(stage("/flash/etc/new/deeper/d", "x", 1));
  EXPECT_EQ(p("/flash/etc/new"), parentDir(sourceOf("/flash/etc/new/deeper/d")));
  changes_.removePath(p("/flash/etc/new/deeper/d"));
  ASSERT_EQ(0, unlink(p("/flash/etc/new/a").c_str()));
  ASSERT_EQ(0, unlink(p("/flash/etc/new/b").c_str()));
  ASSERT_EQ(0, rmdir(p("/flash/etc/new").c_str()));
  ASSERT_TRUE(stage("/flash/etc/new/deeper/e", "x", 1));
  EXPECT_EQ(p("/flash/etc"), parentDir(sourceOf("/flash/etc/new/deeper/e")));
}

TEST_F(ChangeSetTest, StagedDescriptorBecomesThePathsContent) {
  StagedFd staged = changes_.stageFileFd(p("/flash/bin/tool"), 9, 0100750);
  ASSERT_TRUE(staged.isOpen());
  ASSERT_TRUE(staged.write("new ", 4));
  ASSERT_TRUE(staged.write("tool", 4));
  ASSERT_TRUE(staged.close());
  errno = 0;
  EXPECT_FALSE(staged.close());
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(p("/flash"), parentDir(sourceOf("/flash/bin/tool")));

  changes_.commit(false);
  EXPECT_EQ("new tool", sandbox_.readFile("/flash/bin/tool"));
  EXPECT_EQ(0750u, modeOf("/flash/bin/tool"));
}

TEST_F(ChangeSetTest, StagingAPathAgainKeepsOnlyTheNewTemporaryFile) {
  ASSERT_TRUE(stage("/flash/file", "first"));
  std::string first = sourceOf("/flash/file");
  ASSERT_TRUE(stage("/flash/file", "second"));
  std::string second = sourceOf("/flash/file");

  EXPECT_NE(first, second);
  EXPECT_EQ(1u, tempFiles("/ram").size());
  EXPECT_EQ(parentDir(second) + "/" + tempFiles("/ram")[0], second);
  changes_.commit(false);
  EXPECT_EQ("second", sandbox_.readFile("/flash/file"));
}

TEST(ChangeSetStageTest, NoTemporaryFileMeansNothingStaged) {
  Sandbox sandbox({"/flash"});  // no "/ram" to fall back to
  FakePlatform platform;
  std::ostringstream console;
  ChangeSet changes(sandbox.layout(), platform, console);
  changes.movePath("/elsewhere", sandbox.path("/flash/file"));

  errno = 0;
  std::ofstream out = changes.stageFile(sandbox.path("/flash/file"), 0, 0644);
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(out.is_open());
  EXPECT_FALSE(out.good());
  out << "lost";
  EXPECT_TRUE(out.fail());
  // The earlier entry is neither replaced nor dropped.
  EXPECT_EQ("M /flash/file /elsewhere;", describe(changes, sandbox.root()));
  // The descriptor form fails the same way and stages nothing either.
  errno = 0;
  StagedFd staged = changes.stageFileFd(sandbox.path("/flash/file"), 0, 0644);
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(staged.isOpen());
  EXPECT_EQ("M /flash/file /elsewhere;", describe(changes, sandbox.root()));
}

TEST_F(ChangeSetTest, RemovePathStagesARemovalOrForgetsTheChange) {
  struct Case {
    const char* name;
    bool onDisk;
    int before;  // 0 nothing, 1 staged file, 2 move
    const char* after;
  } cases[] = {
      {"existing, nothing staged", true, 0, "U /flash/f;"},
      {"existing, staged file", true, 1, "U /flash/f;"},
      {"existing, move", true, 2, "U /flash/f;"},
      {"missing, nothing staged", false, 0, ""},
      {"missing, staged file", false, 1, ""},
      {"missing, move", false, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onDisk) {
      ASSERT_TRUE(sandbox_.writeFile("/flash/f", "on disk"));
    }
    ASSERT_TRUE(sandbox_.writeFile("/rw/move-source", "kept"));
    if (c.before == 1) {
      ASSERT_TRUE(stage("/flash/f", "staged"));
    }
    if (c.before == 2) changes_.movePath(p("/rw/move-source"), p("/flash/f"));

    changes_.removePath(p("/flash/f"));
    EXPECT_EQ(c.after, describe(changes_, sandbox_.root()));
    // A forgotten or replaced staged file goes; a move's source never does.
    EXPECT_TRUE(tempFiles("/ram").empty());
    EXPECT_EQ("kept", sandbox_.readFile("/rw/move-source"));
    changes_.cancel();
    unlink(p("/flash/f").c_str());
  }
}

TEST_F(ChangeSetTest, ClaimDirectory) {
  ASSERT_TRUE(sandbox_.makeDir("/flash/dir"));
  ASSERT_TRUE(sandbox_.writeFile("/flash/file", "x"));
  struct Case {
    const char* name;
    const char* path;
    int staged;  // 0 nothing, 1 removal, 2 staged file, 3 link
    bool claimed;
    bool entryStays;
  } cases[] = {
      {"missing", "/flash/new", 0, true, false},
      {"directory", "/flash/dir", 0, true, false},
      {"plain file", "/flash/file", 0, false, false},
      {"plain file, written as a directory", "/flash/file/", 0, false, false},
      {"under a plain file", "/flash/file/dir/", 0, false, false},
      {"directory being removed", "/flash/dir", 1, true, false},
      {"file being removed", "/flash/file", 1, false, false},
      // A directory that exists cannot have a file staged over it at all.
      {"staged file", "/flash/new", 2, false, true},
      {"link", "/flash/new", 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.staged == 1) changes_.removePath(p(c.path));
    if (c.staged == 2) {
      ASSERT_TRUE(stage(c.path, "x"));
    }
    if (c.staged == 3) changes_.linkPath("/x", p(c.path));
    EXPECT_EQ(c.claimed, changes_.claimDirectory(p(c.path)));
    EXPECT_EQ(c.entryStays, changes_.find(p(c.path)) != nullptr);
    EXPECT_EQ(c.entryStays ? 1u : 0u, changes_.size());
    changes_.cancel();
  }
}

TEST_F(ChangeSetTest, RemovalsAndLinksComeBeforeEveryMove) {
  // Both moves sort before the entries they depend on, so a single pass in
  // path order would get both wrong.
  ASSERT_TRUE(sandbox_.makeDir("/ram/data"));
  ASSERT_TRUE(sandbox_.writeFile("/ram/data/f", "through the link"));
  ASSERT_TRUE(sandbox_.writeFile("/flash/y-old", "removed first"));
  changes_.linkPath(p("/ram/data"), p("/flash/z-link"));
  changes_.movePath(p("/flash/z-link/f"), p("/flash/a"));
  changes_.removePath(p("/flash/y-old"));
  changes_.movePath(p("/flash/y-old"), p("/flash/b"));

  std::vector<ChangeSet::Failure> failures;
  EXPECT_FALSE(changes_.commit(false, &failures));

  EXPECT_EQ("through the link", sandbox_.readFile("/flash/a"));
  EXPECT_FALSE(sandbox_.exists("/flash/b"));
  EXPECT_FALSE(sandbox_.exists("/flash/y-old"));
  EXPECT_EQ("move " + p("/flash/b") + ": " + strerror(ENOENT) + ";",
            describe(failures));
}

TEST_F(ChangeSetTest, FailedStepsArePrintedAndSkipped) {
  ASSERT_TRUE(sandbox_.writeFile("/flash/file", "a plain file"));
  ASSERT_TRUE(symlink("old", p("/flash/link").c_str()) == 0);
  changes_.linkPath("/new/text", p("/flash/file/link"));  // parent is a file
  changes_.linkPath("/new/text", p("/flash/link"));       // replaces a link
  changes_.movePath(p("/ram/none"), p("/flash/from-nowhere"));
  ASSERT_TRUE(stage("/flash/z/last", "still moved"));
  changes_.removePath(p("/flash/never-existed"));

  ::testing::internal::CaptureStderr();
  std::vector<ChangeSet::Failure> failures;
  EXPECT_FALSE(changes_.commit(false, &failures));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());

  EXPECT_EQ("make directory " + p("/flash/file") + ": " + strerror(ENOTDIR) +
                ";move " + p("/flash/from-nowhere") + ": " + strerror(ENOENT) +
                ";",
            describe(failures));
  char text[64] = {};
  ASSERT_GT(readlink(p("/flash/link").c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ("/new/text", text);
  EXPECT_EQ("still moved", sandbox_.readFile("/flash/z/last"));
}

TEST_F(ChangeSetTest, RemovedDirectoryEndsWithOnlyTheNewFiles) {
  // With a size hint the temporary file is made inside the very directory
  // being removed; it must survive the emptying.
  for (uint64_t sizeHint : {0, 1}) {
    SCOPED_TRACE("size hint " + std::to_string(sizeHint));
    ASSERT_TRUE(sandbox_.makeDir("/flash/dir"));
    ASSERT_TRUE(sandbox_.writeFile("/flash/dir/a", "old a"));
    ASSERT_TRUE(sandbox_.writeFile("/flash/dir/new", "old new"));
    changes_.removePath(p("/flash/dir"));
    ASSERT_TRUE(stage("/flash/dir/new", "fresh", sizeHint));

    changes_.commit(false);
    EXPECT_EQ(std::vector<std::string>{"new"}, sandbox_.list("/flash/dir"));
    EXPECT_EQ("fresh", sandbox_.readFile("/flash/dir/new"));
    changes_.cancel();
  }
}

TEST_F(ChangeSetTest, RemovedDirectoryKeepsDotFilesAndSubdirectories) {
  struct Case {
    const char* name;
    const char* keeper;
    bool isDirectory;
  } cases[] = {
      {"dot file", ".hidden", false},
      {"subdirectory", "sub", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keeper = std::string("/flash/dir/") + c.keeper;
    ASSERT_TRUE(sandbox_.makeDir("/flash/dir"));
    ASSERT_TRUE(sandbox_.writeFile("/flash/dir/plain", "p"));
    if (c.isDirectory) {
      ASSERT_TRUE(sandbox_.makeDir(keeper));
    } else {
      ASSERT_TRUE(sandbox_.writeFile(keeper, "k"));
    }
    changes_.removePath(p("/flash/dir"));
    changes_.commit(false);
    EXPECT_EQ(std::vector<std::string>{c.keeper}, sandbox_.list("/flash/dir"));
    changes_.cancel();
    remove(p(keeper).c_str());
  }
}

TEST_F(ChangeSetTest, CancelDeletesOnlyOwnedTemporaryFiles) {
  ASSERT_TRUE(stage("/flash/one", "1"));
  ASSERT_TRUE(stage("/flash/two", "2", 1));
  ASSERT_TRUE(sandbox_.writeFile("/rw/image", "not ours"));
  changes_.movePath(p("/rw/image"), p("/flash/image"));
  ASSERT_EQ(1u, tempFiles("/ram").size());
  ASSERT_EQ(1u, tempFiles("/flash").size());

  changes_.cancel();
  EXPECT_TRUE(changes_.empty());
  EXPECT_TRUE(tempFiles("/ram").empty());
  EXPECT_TRUE(tempFiles("/flash").empty());
  EXPECT_EQ("not ours", sandbox_.readFile("/rw/image"));
  EXPECT_FALSE(sandbox_.exists("/flash/one"));
}

// Read back from a MANIFEST, moves are not owned; claimStagedFiles takes
// back only what has the form of a temporary file that stageFile made for
// that target, so that cancel() deletes it and nothing else.
TEST_F(ChangeSetTest, ClaimStagedFilesTakesOnlyTheInstallersTemporaryFiles) {
  struct Case {
    const char* name;
    const char* path;
    const char* source;
    bool claimed;
  } cases[] = {
      {"in /ram", "/flash/bin/app", "/ram/tmpAbc123", true},
      {"beside the target", "/flash/bin/app", "/flash/bin/tmpAbc124", true},
      {"in an ancestor", "/flash/bin/app", "/flash/tmpAbc125", true},
      {"a package file", "/flash/var/pdb/k/image", "/flash/rw/pckg/k.qpk",
       false},
      {"not above the target", "/flash/bin/app", "/flash/rw/tmpAbc126", false},
      {"a prefix but no parent", "/flash/binx/app", "/flash/bin/tmpAbc127",
       false},
      {"a character mkstemp never uses", "/flash/bin/app",
       "/flash/bin/tmpAb-128", false},
      {"one character short", "/flash/bin/app", "/flash/bin/tmpAb129", false},
      {"one character long", "/flash/bin/app", "/flash/bin/tmpAbc1300", false},
  };
  for (const char* dir : {"/flash/bin", "/flash/rw", "/flash/rw/pckg"}) {
    ASSERT_TRUE(sandbox_.exists(dir) || sandbox_.makeDir(dir)) << dir;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox_.writeFile(c.source, "staged"));
    changes_.setEntry(p(c.path), ChangeKind::Move, p(c.source));
    changes_.linkPath("/flash/bin/app", p("/flash/bin/link"));
    changes_.claimStagedFiles();
    EXPECT_EQ(c.claimed ? ChangeKind::StagedFile : ChangeKind::Move,
              changes_.find(p(c.path))->kind);
    EXPECT_EQ(ChangeKind::Symlink, changes_.find(p("/flash/bin/link"))->kind);
    changes_.cancel();
    EXPECT_EQ(!c.claimed, sandbox_.exists(c.source));
  }
}

TEST_F(ChangeSetTest, ManifestText) {
  changes_.setEntry(p("/flash/d"), ChangeKind::StagedFile, p("/ram/tmpABCDEF"));
  changes_.setEntry(p("/flash/c"), ChangeKind::Move, p("/ram/x"));
  changes_.setEntry(p("/flash/\xc3\xa9t\xc3\xa9"), ChangeKind::Unlink, "");
  changes_.setEntry(p("/flash/b"), ChangeKind::Symlink, "/flash/bootimage");
  changes_.setEntry(p("/flash/a-b"), ChangeKind::Unlink, "");
  changes_.setEntry(p("/flash/a/x"), ChangeKind::Unlink, "");
  changes_.setEntry(p("/flash/B"), ChangeKind::Unlink, "");
  changes_.setEntry(p("/flash/var/pdb/gone/"), ChangeKind::Unlink, "");
  const std::string manifest = p("/ram/MANIFEST");

  ASSERT_TRUE(changes_.writeManifest(manifest));
  // Byte-wise order: upper case first, "-" before "/", high bytes last.
  const std::string expected =
      "U " + p("/flash/B") + "\n" +
      "U " + p("/flash/a-b") + "\n" +
      "U " + p("/flash/a/x") + "\n" +
      "L " + p("/flash/b") + " /flash/bootimage\n" +
      "M " + p("/flash/c") + " " + p("/ram/x") + "\n" +
      "M " + p("/flash/d") + " " + p("/ram/tmpABCDEF") + "\n" +
      "U " + p("/flash/var/pdb/gone/") + "\n" +
      "U " + p("/flash/\xc3\xa9t\xc3\xa9") + "\n";
  EXPECT_EQ(expected, sandbox_.readFile("/ram/MANIFEST"));

  ChangeSet readBack(sandbox_.layout(), platform_, console_);
  ASSERT_TRUE(readBack.readManifest(manifest));
  // A read-back staged file is a plain move: that run does not own it.
  ASSERT_NE(nullptr, readBack.find(p("/flash/d")));
  EXPECT_EQ(ChangeKind::Move, readBack.find(p("/flash/d"))->kind);
  ASSERT_TRUE(readBack.writeManifest(manifest));
  EXPECT_EQ(expected, sandbox_.readFile("/ram/MANIFEST"));
}

TEST_F(ChangeSetTest, ManifestCarriesACommitToALaterRun) {
  ASSERT_TRUE(stage("/flash/new", "staged earlier", 1));
  ASSERT_TRUE(sandbox_.writeFile("/flash/old", "x"));
  changes_.removePath(p("/flash/old"));
  changes_.linkPath(p("/flash/new"), p("/flash/link"));
  ASSERT_TRUE(changes_.writeManifest(sandbox_.layout().manifest));
  std::string temporary = sourceOf("/flash/new");

  // "--cancel" of a read-back set keeps the files the MANIFEST names.
  {
    ChangeSet later(sandbox_.layout(), platform_, console_);
    ASSERT_TRUE(later.readManifest(sandbox_.layout().manifest));
    later.cancel();
    struct stat status;
    EXPECT_EQ(0, stat(temporary.c_str(), &status));
  }
  ChangeSet later(sandbox_.layout(), platform_, console_);
  ASSERT_TRUE(later.readManifest(sandbox_.layout().manifest));
  later.commit(true);
  EXPECT_EQ("staged earlier", sandbox_.readFile("/flash/new"));
  EXPECT_FALSE(sandbox_.exists("/flash/old"));
  EXPECT_EQ("staged earlier", sandbox_.readFile("/flash/link"));
}

// In the cases, "@" stands for the sandbox's root.
TEST_F(ChangeSetTest, ReadManifestStopsAtTheFirstBadOrEmptyLine) {
  struct Case {
    const char* name;
    const char* text;
    bool result;
    const char* entries;
    const char* skipped;
  } cases[] = {
      {"empty file", "", true, "", ""},
      {"all kinds", "U @/flash/a\nL @/flash/b /t\nM @/ram/c @/flash/s\n", true,
       "U @/flash/a;L @/flash/b /t;M @/ram/c @/flash/s;", ""},
      // A whole MANIFEST ends with its newline; a line cut short is not
      // carried out.
      {"no final newline", "U @/flash/a\nM @/flash/c @/flash/s", true,
       "U @/flash/a;", ""},
      {"unknown tag skipped", "U @/flash/a\nX /b /c\nS /d /e\nM @/flash/c /s\n",
       true, "U @/flash/a;", "M @/flash/c /s|"},
      {"extra fields ignored", "M @/flash/c @/flash/s junk more\n", true,
       "M @/flash/c @/flash/s;", ""},
      {"later line wins", "M @/flash/c @/ram/s\nU @/flash/c\n", true,
       "U @/flash/c;", ""},
      {"move with two fields", "U @/flash/a\nM @/flash/b\nU @/flash/c\n", false,
       "U @/flash/a;", ""},
      {"link with two fields", "L @/flash/b\n", false, "", ""},
      {"one field", "U @/flash/a\nU\nU @/flash/c\n", false, "U @/flash/a;", ""},
      {"empty line ends it", "U @/flash/a\n\nU @/flash/b\n", true, "U @/flash/a;",
       ""},
      // Only the installer's own file systems may change; a link's text is
      // free, a directory's trailing "/" is its form in the set.
      {"places elsewhere skipped",
       "U /etc\nU @/flash/../etc/passwd\nU @/flash//a\nU @/flash/./a\n"
       "M /victim/new @/ram/tmpabcdef\nM @/flash/new /victim/passwd\n"
       "M @/flash/new @/ram/../victim\nU @/flash\nU @/flashy/a\n"
       "L @/flash/l /anywhere\nU @/flash/var/pdb/x/\n",
       true, "L @/flash/l /anywhere;U @/flash/var/pdb/x/;",
       "U /etc|U @/flash/../etc/passwd|U @/flash//a|U @/flash/./a|"
       "M /victim/new @/ram/tmpabcdef|M @/flash/new /victim/passwd|"
       "M @/flash/new @/ram/../victim|U @/flash|U @/flashy/a|"},
  };
  auto rooted = [this](std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) {
      text.replace(at, 1, sandbox_.root());
    }
    return text;
  };
  const std::string manifest = p("/ram/MANIFEST");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox_.writeFile("/ram/MANIFEST", rooted(c.text)));
    ChangeSet changes(sandbox_.layout(), platform_, console_);
    std::vector<std::string> skipped;
    EXPECT_EQ(c.result, changes.readManifest(manifest, &skipped));
    EXPECT_EQ(rooted(c.entries), describe(changes));
    std::string skippedText;
    for (const std::string& line : skipped) skippedText += line + "|";
    EXPECT_EQ(rooted(c.skipped), skippedText);
  }
  ChangeSet changes(sandbox_.layout(), platform_, console_);
  EXPECT_FALSE(changes.readManifest(p("/ram/none")));
  // A FIFO in its place is no MANIFEST, and reading it does not wait.
  unlink(manifest.c_str());
  ASSERT_EQ(0, mkfifo(manifest.c_str(), 0600));
  EXPECT_FALSE(changes.readManifest(manifest));
  EXPECT_TRUE(changes.empty());
}

// Entries that reach the set by other ways than a MANIFEST are held to the
// same places at commit, and nothing is done through a directory that a
// link leads out of them.
TEST_F(ChangeSetTest, CommitChangesOnlyTheInstallersOwnPlaces) {
  sandbox_.makeDir("/victim");
  ASSERT_TRUE(sandbox_.writeFile("/victim/passwd", "root"));
  ASSERT_EQ(0, symlink(p("/victim").c_str(), p("/flash/bin").c_str()));
  ASSERT_TRUE(sandbox_.writeFile("/flash/keep", "k"));
  changes_.setEntry(p("/victim/passwd"), ChangeKind::Unlink, "");
  changes_.setEntry(p("/flash/../victim/passwd"), ChangeKind::Unlink, "");
  changes_.setEntry(p("/flash/bin/passwd"), ChangeKind::Unlink, "");
  changes_.setEntry(p("/flash/bin/new"), ChangeKind::Move, p("/flash/keep"));
  changes_.setEntry(p("/flash/moved"), ChangeKind::Move, p("/victim/passwd"));
  changes_.commit(false);
  EXPECT_EQ("root", sandbox_.readFile("/victim/passwd"));
  EXPECT_EQ(std::vector<std::string>{"passwd"}, sandbox_.list("/victim"));
  EXPECT_EQ("k", sandbox_.readFile("/flash/keep"));
  EXPECT_FALSE(sandbox_.exists("/flash/moved"));

  // Nothing is staged through such a directory either.
  std::ofstream out = changes_.stageFile(p("/flash/bin/staged"), 10, 0);
  EXPECT_FALSE(out.is_open());
  EXPECT_EQ(EPERM, errno);
  std::string blocker;
  EXPECT_EQ(Placement::Outside,
            changes_.placementOf(p("/flash/bin/deeper/file"), &blocker));
  EXPECT_EQ(p("/flash/bin"), blocker);
  // A link that is the path itself is replaced, not followed.
  ASSERT_EQ(0, symlink(p("/victim/passwd").c_str(), p("/flash/marker").c_str()));
  ASSERT_TRUE(stage("/flash/marker", "", 1));
  changes_.commit(false);
  EXPECT_EQ("root", sandbox_.readFile("/victim/passwd"));
  EXPECT_EQ("", sandbox_.readFile("/flash/marker"));
}

TEST(ChangeSetSpaceTest, MissingBootFileSystemCountsInBytes) {
  // statfs fails for "/flash/boot": block size 1 and nothing free, so only
  // what the set frees under it can make room.
  Sandbox sandbox({"/flash", "/ram"});
  FakePlatform platform;
  std::ostringstream console;
  struct Case {
    std::vector<size_t> removedSizes;
    bool room;
  } cases[] = {
      {{}, false},      {{16}, false},   {{17}, true},
      {{10, 6}, false}, {{10, 7}, true},
  };
  for (const Case& c : cases) {
    ChangeSet changes(sandbox.layout(), platform, console);
    std::string label;
    for (size_t i = 0; i < c.removedSizes.size(); ++i) {
      // A plain prefix: "/flash/bootN" lies under "/flash/boot" too.
      std::string path = "/flash/boot" + std::to_string(i);
      ASSERT_TRUE(sandbox.writeFile(path, std::string(c.removedSizes[i], 'x')));
      changes.removePath(sandbox.path(path));
      label += std::to_string(c.removedSizes[i]) + " ";
    }
    FsSpace boot;
    FsSpace flash;
    projectSpace(changes, &boot, &flash);
    EXPECT_EQ(1u, boot.blockSize);
    EXPECT_EQ(c.room, changes.hasRoomForChanges()) << "removed " << label;
  }
}

class ChangeSetMountTest : public ChangeSetTest {
 protected:
  void SetUp() override {
    if (!canMountTmpfs()) GTEST_SKIP() << tmpfsSkipReason();
  }
};

TEST_F(ChangeSetMountTest, MoveAcrossFileSystemsCopiesThenDropsTheStagedFile) {
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash", 64 * 4096));
  ASSERT_TRUE(stage("/flash/bin/tool", std::string(40000, 't'), 0, 0100755));
  ASSERT_TRUE(sandbox_.writeFile("/ram/package.qpk", "package"));
  changes_.movePath(p("/ram/package.qpk"), p("/flash/kept"));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(changes_.commit(true));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());

  EXPECT_EQ(std::string(40000, 't'), sandbox_.readFile("/flash/bin/tool"));
  EXPECT_EQ(0755u, modeOf("/flash/bin/tool"));
  EXPECT_EQ(std::vector<std::string>{"tool"}, sandbox_.list("/flash/bin"));
  // Placed, the staged file in "/ram" is of no more use; a plain move's
  // source is not the set's to delete.
  EXPECT_TRUE(tempFiles("/ram").empty());
  EXPECT_EQ("package", sandbox_.readFile("/flash/kept"));
  EXPECT_EQ("package", sandbox_.readFile("/ram/package.qpk"));
  // The copy turned the spinner.
  EXPECT_EQ("|", console_.str().substr(0, 1));
}

// Counts this process's open descriptors.
size_t openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST_F(ChangeSetMountTest, CommitOverTwoFileSystemsClosesWhatItSynced) {
  // Staged files on the flash (a tmpfs here) and in "/ram" (the disk of the
  // test), a copy across them, a removal and a link: the commit holds one
  // directory open on each file system it syncs, and must let them go.
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash", 64 * 4096));
  ASSERT_TRUE(sandbox_.writeFile("/flash/old", "old"));
  ASSERT_TRUE(stage("/flash/a/on-flash", "same file system", 1));
  ASSERT_TRUE(stage("/flash/b/from-ram", "copied"));
  changes_.removePath(p("/flash/old"));
  changes_.linkPath("/flash/a/on-flash", p("/flash/c/link"));
  ASSERT_EQ(p("/flash"), parentDir(sourceOf("/flash/a/on-flash")));
  ASSERT_EQ(p("/ram"), parentDir(sourceOf("/flash/b/from-ram")));

  size_t before = openDescriptors();
  ::testing::internal::CaptureStderr();
  changes_.commit(false);
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(before, openDescriptors());

  EXPECT_EQ("same file system", sandbox_.readFile("/flash/a/on-flash"));
  EXPECT_EQ("copied", sandbox_.readFile("/flash/b/from-ram"));
  EXPECT_FALSE(sandbox_.exists("/flash/old"));
  char text[64] = {};
  ASSERT_GT(readlink(p("/flash/c/link").c_str(), text, sizeof text - 1), 0);
  EXPECT_STREQ("/flash/a/on-flash", text);
}

// Staging counts down what it staged instead of asking the file system
// before every file; each file must still land where a fresh look at the
// free space would put it: beside its target while the file system has
// room for the size plus a tenth, in "/ram" once it has not. Files of
// several sizes fill a small flash, in directories that exist and in new
// ones; every staged file is written whole before the next is staged.
TEST_F(ChangeSetMountTest, StagingPlacesEachFileAsAFreshLookWould) {
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash", 2 << 20));
  ASSERT_TRUE(sandbox_.makeDir("/flash/lib"));
  const size_t sizes[] = {1, 4096, 4097, 30000, 65536, 200000};
  size_t onFlash = 0;
  size_t inRam = 0;
  for (int i = 0; i < 120; ++i) {
    const size_t size = sizes[i % 6];
    const std::string target = (i % 3 == 0 ? "/flash/lib/f" : "/flash/new/f") +
                               std::to_string(i);
    struct statfs status;
    ASSERT_EQ(0, statfs(p("/flash").c_str(), &status));
    const uint64_t freeBytes =
        static_cast<uint64_t>(status.f_bsize) * status.f_bfree;
    const bool roomy = size + size / 10 < freeBytes;
    SCOPED_TRACE(target + " of " + std::to_string(size) + " bytes, " +
                 std::to_string(freeBytes) + " free");

    StagedFd staged = changes_.stageFileFd(p(target), size, 0100644);
    ASSERT_TRUE(staged.isOpen());
    const std::string where = parentDir(sourceOf(target));
    EXPECT_EQ(roomy ? p(i % 3 == 0 ? "/flash/lib" : "/flash") : p("/ram"),
              where);
    ASSERT_TRUE(staged.write(std::string(size, 'x').data(), size));
    ASSERT_TRUE(staged.close());
    (where == p("/ram") ? inRam : onFlash) += 1;
  }
  // Both places were used, so the count-down met the end of the room.
  EXPECT_GT(onFlash, 10u);
  EXPECT_GT(inRam, 10u);
}

TEST_F(ChangeSetMountTest, FreeSpaceTallyAfterCommit) {
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash", 64 * 4096));
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash/boot", 32 * 4096));
  ASSERT_TRUE(
      sandbox_.writeFile("/flash/boot/kernel", std::string(2 * 4096 + 1, 'k')));
  ASSERT_TRUE(
      sandbox_.writeFile("/flash/old", std::string(5 * 4096 - 100, 'o')));
  ASSERT_TRUE(sandbox_.writeFile("/flash/keep", std::string(4096, 'k')));
  ASSERT_TRUE(
      sandbox_.writeFile("/flash/incoming", std::string(3 * 4096, 'i')));
  ASSERT_TRUE(sandbox_.writeFile("/flash/gone", std::string(2 * 4096, 'g')));
  ASSERT_TRUE(
      sandbox_.writeFile("/ram/kernel.new", std::string(7 * 4096 - 1, 'n')));
  ASSERT_TRUE(sandbox_.writeFile("/rw/elsewhere", std::string(9 * 4096, 'e')));
  const FsSpace boot0 = FsSpace::of(sandbox_.layout().flashBoot);
  const FsSpace flash0 = FsSpace::of(sandbox_.layout().flash);
  ASSERT_EQ(4096u, boot0.blockSize);
  ASSERT_EQ(32 - 3, boot0.freeBlocks);

  // "/flash/boot" is a file system of its own here: what goes there is
  // charged to it alone.
  changes_.removePath(p("/flash/old"));  // flash +5
  changes_.movePath(p("/ram/kernel.new"),
                    p("/flash/boot/kernel"));  // boot -7 +3
  changes_.movePath(p("/ram/kernel.new"), p("/flash/boot/initrd"));  // boot -7
  // Same device: the new content is on the disk already, the old goes.
  changes_.movePath(p("/flash/incoming"), p("/flash/keep"));  // flash +1
  changes_.movePath(p("/ram/none"), p("/flash/gone"));  // fails: nothing
  changes_.linkPath("/flash/keep", p("/flash/link"));   // an inode
  changes_.removePath(p("/rw/elsewhere"));              // neither

  FsSpace boot;
  FsSpace flash;
  projectSpace(changes_, &boot, &flash);
  EXPECT_EQ(boot0.freeBlocks - 7 + 3 - 7, boot.freeBlocks);
  EXPECT_EQ(flash0.freeBlocks + 5 + 1, flash.freeBlocks);
  EXPECT_EQ(boot0.freeInodes - 1, boot.freeInodes);  // initrd
  // old and keep go, link comes.
  EXPECT_EQ(flash0.freeInodes + 2 - 1, flash.freeInodes);

  // 18 blocks are left on boot in the end, but in path order the initrd
  // comes in first, and the new kernel is copied in beside the old one
  // before that goes: 29 - 7 - 7 = 15 at the lowest, too few.
  EXPECT_EQ(boot0.freeBlocks - 7 - 7, boot.lowestBlocks);
  EXPECT_FALSE(changes_.hasRoomForChanges());
  changes_.removePath(p("/flash/boot/initrd"));  // never staged: forgotten
  EXPECT_TRUE(changes_.hasRoomForChanges());     // 29 - 7 = 22 at the lowest
}

TEST_F(ChangeSetMountTest, TallySeesFilesBesideDirectoriesThatDoNotExist) {
  // Moves into directories that do not exist yet are looked at once per
  // directory; files whose paths merely share a prefix with such a
  // directory, or come after it, must still count.
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash", 64 * 4096));
  ASSERT_TRUE(sandbox_.makeDir("/flash/new2"));
  ASSERT_TRUE(sandbox_.writeFile("/flash/new2/f", std::string(2 * 4096, '2')));
  ASSERT_TRUE(sandbox_.writeFile("/flash/newer", std::string(5 * 4096, '5')));
  ASSERT_TRUE(sandbox_.writeFile("/flash/xy", std::string(3 * 4096, '3')));
  ASSERT_TRUE(sandbox_.writeFile("/ram/page", std::string(4096, 'p')));
  const FsSpace flash0 = FsSpace::of(sandbox_.layout().flash);

  for (const char* missing :
       {"/flash/new/a/f1", "/flash/new/a/f2", "/flash/new/b/f3",
        "/flash/x/y/f"}) {
    changes_.movePath(p("/ram/page"), p(missing));  // -1 each
  }
  changes_.movePath(p("/ram/page"), p("/flash/new2/f"));  // -1 +2
  changes_.removePath(p("/flash/newer"));                 // +5
  changes_.movePath(p("/ram/page"), p("/flash/xy"));      // -1 +3

  FsSpace boot;
  FsSpace flash;
  projectSpace(changes_, &boot, &flash);
  EXPECT_EQ(flash0.freeBlocks - 4 + 1 + 5 + 2, flash.freeBlocks);
}

// Frees all but `pages` pages of the file system of routerPath's directory
// with a filler file there.
void leavePages(const Sandbox& sandbox, const std::string& fillerPath,
                int64_t pages) {
  struct statfs status;
  ASSERT_EQ(0, statfs(sandbox.path("/flash").c_str(), &status));
  int64_t fill = static_cast<int64_t>(status.f_bfree) - pages;
  ASSERT_GE(fill, 0);
  if (fill == 0) return;
  int fd = open(sandbox.path(fillerPath).c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, fallocate(fd, 0, 0, fill * status.f_bsize));
  close(fd);
  ASSERT_EQ(0, statfs(sandbox.path("/flash").c_str(), &status));
  ASSERT_EQ(pages, static_cast<int64_t>(status.f_bfree));
}

// The boundary the check holds to, whichever way a file reaches its place:
// with 17 blocks free at the lowest point of the commit it fits, with 16 it
// does not. A temporary file already on the flash is not charged again,
// and its rename gives the old file back; a file staged in "/ram" is
// charged once, and is copied in beside the file it replaces before that
// one goes, so that either is whole at any moment.
TEST(ChangeSetBoundaryTest, SeventeenBlocksLeftFitSixteenDoNot) {
  SKIP_WITHOUT_TMPFS();
  struct Case {
    const char* label;
    bool stagedOnFlash;
    int64_t oldPages;  // 0: a new path
    int64_t newPages;
  };
  const Case cases[] = {
      {"staged on flash, new path", true, 0, 3},
      {"staged on flash, replacing", true, 2, 3},
      {"staged in ram, new path", false, 0, 3},
      {"staged in ram, replacing", false, 2, 3},
      {"staged in ram, replacing a larger file", false, 5, 3},
  };
  for (const Case& c : cases) {
    for (int64_t lowest : {17, 16}) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(lowest) +
                   " at the lowest");
      Sandbox sandbox({"/flash", "/ram"});
      ASSERT_TRUE(sandbox.mountTmpfs("/flash", 64 * 4096));
      ASSERT_TRUE(sandbox.makeDir("/flash/boot"));
      FakePlatform platform;
      std::ostringstream console;
      ChangeSet changes(sandbox.layout(), platform, console);
      if (c.oldPages > 0) {
        ASSERT_TRUE(sandbox.writeFile("/flash/f",
                                      std::string(c.oldPages * 4096, 'o')));
      }
      const std::string data(c.newPages * 4096, 'n');
      std::string source = c.stagedOnFlash ? "/flash/tmpAbCdEf" : "/ram/new";
      ASSERT_TRUE(sandbox.writeFile(source, data));
      changes.setEntry(sandbox.path("/flash/f"), ChangeKind::StagedFile,
                       sandbox.path(source));
      // Free now: a rename's lowest point is its end, with the old file
      // given back; a copy's is the moment it is whole beside the old one.
      int64_t freeNow =
          c.stagedOnFlash ? lowest - c.oldPages : lowest + c.newPages;
      ASSERT_NO_FATAL_FAILURE(leavePages(sandbox, "/flash/.filler", freeNow));
      EXPECT_EQ(lowest == 17, changes.hasRoomForChanges());
      if (lowest == 17) {
        EXPECT_TRUE(changes.commit(false));
        EXPECT_EQ(data, sandbox.readFile("/flash/f"));
        struct statfs status;
        ASSERT_EQ(0, statfs(sandbox.path("/flash").c_str(), &status));
        EXPECT_EQ(static_cast<uint64_t>(
                      c.stagedOnFlash ? lowest : lowest + c.oldPages),
                  status.f_bfree);
      }
      changes.cancel();
    }
  }
}

// Every file and directory a commit makes takes an inode; a flash that
// runs out of them would take some of the files and refuse the rest.
TEST(ChangeSetBoundaryTest, InodesForNewFilesAndDirectoriesAreCounted) {
  SKIP_WITHOUT_TMPFS();
  // Two directories and two files are made: four inodes.
  for (size_t spare : {4u, 3u}) {
    SCOPED_TRACE(std::to_string(spare) + " inodes free");
    Sandbox sandbox({"/flash", "/ram"});
    // The root and "/flash/boot" take one each.
    ASSERT_TRUE(sandbox.mountTmpfs("/flash", 64 * 4096, 2 + spare));
    ASSERT_TRUE(sandbox.makeDir("/flash/boot"));
    FakePlatform platform;
    std::ostringstream console;
    ChangeSet changes(sandbox.layout(), platform, console);
    ASSERT_TRUE(sandbox.writeFile("/ram/a", "a"));
    ASSERT_TRUE(sandbox.writeFile("/ram/b", "b"));
    changes.setEntry(sandbox.path("/flash/new/dir/a"), ChangeKind::StagedFile,
                     sandbox.path("/ram/a"));
    changes.setEntry(sandbox.path("/flash/new/dir/b"), ChangeKind::StagedFile,
                     sandbox.path("/ram/b"));
    EXPECT_EQ(spare == 4, changes.hasRoomForChanges());
    // Carried out regardless, the short one fails part-way: the check is
    // what keeps that from happening.
    std::vector<ChangeSet::Failure> failures;
    EXPECT_EQ(spare == 4, changes.commit(false, &failures));
    EXPECT_EQ(spare == 4 ? 0u : 1u, failures.size());
  }
}

// Everything outside the package database is in place before anything in
// it changes, so an entry never names files that are not there yet.
TEST_F(ChangeSetTest, DatabaseChangesComeLast) {
  ASSERT_TRUE(sandbox_.writeFile("/flash/old", "o"));
  ASSERT_TRUE(sandbox_.makeDir("/flash/var/pdb/gone"));
  ASSERT_TRUE(sandbox_.writeFile("/flash/var/pdb/gone/version", "v"));
  ASSERT_TRUE(stage("/flash/var/pdb/a/version", "1 2\n"));
  ASSERT_TRUE(stage("/flash/var/pdb/a/files", "flash/x/a/f\n"));
  ASSERT_TRUE(stage("/flash/www/index", "w"));
  ASSERT_TRUE(stage("/flash/x/a/f", "f"));
  ASSERT_TRUE(stage("/flash/bin/b", "b"));
  changes_.removePath(p("/flash/var/pdb/gone/"));
  changes_.removePath(p("/flash/old"));
  changes_.linkPath("/flash/bootimage", p("/flash/var/pdb/a/image"));
  std::string order;
  for (const auto* item : changes_.commitOrder()) {
    order += item->first.substr(sandbox_.root().size()) + ";";
  }
  EXPECT_EQ("/flash/old;/flash/bin/b;/flash/www/index;/flash/x/a/f;"
            "/flash/var/pdb/a/image;/flash/var/pdb/gone/;"
            "/flash/var/pdb/a/files;/flash/var/pdb/a/version;",
            order);
  EXPECT_TRUE(changes_.commit(false));
  EXPECT_EQ("f", sandbox_.readFile("/flash/x/a/f"));
  EXPECT_FALSE(sandbox_.exists("/flash/var/pdb/gone"));
}

TEST_F(ChangeSetMountTest, NegativeTallyHasNoRoom) {
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash", 64 * 4096));
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash/boot", 32 * 4096));
  ASSERT_TRUE(sandbox_.writeFile("/ram/huge", std::string(80 * 4096, 'h')));
  changes_.movePath(p("/ram/huge"), p("/flash/huge"));
  FsSpace boot;
  FsSpace flash;
  projectSpace(changes_, &boot, &flash);
  EXPECT_EQ(64 - 80, flash.freeBlocks);
  EXPECT_FALSE(changes_.hasRoomForChanges());
}

TEST_F(ChangeSetMountTest, TemporaryFileNeedsRoomForTheSizeAndATenth) {
  ASSERT_TRUE(sandbox_.mountTmpfs("/flash/var", 16 * 4096));
  // 65536 bytes free: the hint plus a tenth must stay below that.
  struct Case {
    uint64_t sizeHint;
    const char* directory;
  } cases[] = {
      {59578, "/flash/var"},  // 59578 + 5957 = 65535
      {59579, "/ram"},        // 59579 + 5957 = 65536
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeHint);
    ASSERT_TRUE(stage("/flash/var/pdb/pkg/files", "x", c.sizeHint));
    EXPECT_EQ(p(c.directory), parentDir(sourceOf("/flash/var/pdb/pkg/files")));
    changes_.cancel();
  }

  ASSERT_TRUE(sandbox_.fillUp("/flash/var"));
  ASSERT_TRUE(stage("/flash/var/file", "fits in ram", 1));
  EXPECT_EQ(p("/ram"), parentDir(sourceOf("/flash/var/file")));
}

}  // namespace
