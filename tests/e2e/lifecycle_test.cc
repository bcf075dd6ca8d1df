#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tools/package_builder.h"

// A router lives through many runs of the installer on one flash: packages
// come in, are disabled and enabled by other components, upgraded, and
// the database is read back at every start. These tests drive one root
// through such a life and check after every run that the database and the
// files on flash still tell the same story.

namespace {

using e2e::entry;
using e2e::fileEntry;
using e2e::linesOf;
using e2e::finalRelease;
using e2e::packageRecipe;
using e2e::RunResult;
using e2e::Snapshot;
using e2e::TestRoot;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether path lies below directory (not directory itself).
bool isUnder(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() + 1 && startsWith(path, directory) &&
         path[directory.size()] == '/';
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The messages of a run as a sorted list: several package files waiting
// together are taken in the order the file system lists them.
std::vector<std::string> sortedMessages(const RunResult& result) {
  std::vector<std::string> lines = linesOf(e2e::messagesOf(result.out));
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string plainPackage(const std::string& name, Version version,
                         const std::vector<FileEntry>& files) {
  return buildPackage(packageRecipe(name, version, files));
}

class LifecycleTest : public e2e::RootTest {
 protected:

  // Schedules an action as another component of the router does.
  void schedule(const std::string& name, const std::string& action) {
    root().writeFile("/ram/pdb/" + name + "/schedule", action + "\n");
  }

  // The component that scheduled an action takes it back once it is done.
  void clearSchedules() {
    for (const std::string& name : root().list("/ram/pdb")) {
      root().remove("/ram/pdb/" + name);
    }
  }

  // One run of the installer, followed by the consistency check every
  // run must pass.
  // A run with nothing to do succeeds and changes nothing on flash.
  RunResult idleRunChangesNothing() {
    Snapshot before = root().snapshot();
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
              std::set<std::string>());
    return result;
  }

  RunResult cycle(const std::vector<std::string>& args = {}) {
    RunResult result = root().run(args);
    EXPECT_LT(result.status, 128) << "killed by signal " << result.status - 128
                                  << "\n"
                                  << result.err;
    expectConsistent();
    return result;
  }

  std::string db(const std::string& name, const std::string& file) {
    return root().readFile("/flash/var/pdb/" + name + "/" + file);
  }

  bool hasDb(const std::string& name, const std::string& file) {
    return root().exists("/flash/var/pdb/" + name + "/" + file);
  }

  // The temporary files a saved change set ("/ram/MANIFEST") still needs
  // for its "--commit": the sources of its moves.
  std::set<std::string> savedSources() {
    std::set<std::string> sources;
    if (!root().exists("/ram/MANIFEST")) return sources;
    for (const std::string& line : linesOf(root().readFile("/ram/MANIFEST"))) {
      std::istringstream in(line);
      std::string kind, path, source;
      if (in >> kind >> path >> source && kind == "M") sources.insert(source);
    }
    return sources;
  }

  // The package database, the aside tree and the files on flash agree:
  //  - every line of a "files" list is a path without its leading "/" of
  //    a regular file that is there, under "/flash/x/NAME/" for a disabled
  //    package and outside "/flash/x/" for an enabled one, and not at the
  //    package's other place;
  //  - the state files hold what the loader reads ("user" or "auto" in
  //    "disabled", "user" in "enabled"), never both at once;
  //  - a member's "bundle" file names a bundle that is still installed;
  //  - every file on flash outside the installer's own places is listed by
  //    exactly one package, and a file under "/flash/x/NAME/" by NAME
  //    while NAME is disabled;
  //  - no temporary file is left, but those a saved set waits with.
  void expectConsistent() {
    SCOPED_TRACE("consistency of flash and database");
    const Snapshot flash = root().snapshot("/flash");
    const std::set<std::string> saved = savedSources();
    for (const std::string& path : root().temporaryFiles("/flash")) {
      EXPECT_EQ(saved.count(path), 1u) << "temporary file left: " << path;
    }

    std::map<std::string, std::string> owner;  // path -> package
    std::set<std::string> disabledPackages;
    for (const std::string& name : root().list("/flash/var/pdb")) {
      const std::string dir = "/flash/var/pdb/" + name;
      if (!root().isDirectory(dir)) continue;
      SCOPED_TRACE("package " + name);
      const bool disabled = root().exists(dir + "/disabled");
      if (disabled) {
        disabledPackages.insert(name);
        const std::string who = root().readFile(dir + "/disabled");
        EXPECT_TRUE(who == "user\n" || who == "auto\n") << who;
        EXPECT_FALSE(root().exists(dir + "/enabled"));
      } else if (root().exists(dir + "/enabled")) {
        EXPECT_EQ(root().readFile(dir + "/enabled"), "user\n");
      }
      if (root().exists(dir + "/bundle")) {
        const std::string bundle = root().readFile(dir + "/bundle");
        EXPECT_FALSE(bundle.empty());
        EXPECT_TRUE(root().isDirectory("/flash/var/pdb/" +
                                       bundle.substr(0, bundle.find('\n'))))
            << "member of a bundle that is gone: " << bundle;
      }
      if (!root().exists(dir + "/files")) continue;
      const std::string aside = "/flash/x/" + name + "/";
      for (const std::string& line : linesOf(root().readFile(dir + "/files"))) {
        if (line.empty() || line[0] == '/') {
          ADD_FAILURE() << "malformed line in the file list: \"" << line
                        << "\"";
          continue;
        }
        const std::string path = "/" + line;
        EXPECT_TRUE(owner.emplace(path, name).second)
            << path << " is listed by " << owner[path] << " too";
        auto found = flash.find(path);
        EXPECT_TRUE(found != flash.end() && found->second.type == 'f')
            << path << " is listed but is no file on flash";
        if (disabled) {
          if (!startsWith(path, aside)) {
            ADD_FAILURE() << path << " of a disabled package is not aside";
            continue;
          }
          EXPECT_FALSE(
              root().exists("/flash/" + path.substr(aside.size())))
              << path << " is at its enabled place too";
        } else {
          if (!startsWith(path, "/flash/") || startsWith(path, "/flash/x/")) {
            ADD_FAILURE() << path << " of an enabled package is not in place";
            continue;
          }
          EXPECT_FALSE(root().exists(aside + path.substr(7)))
              << path << " of an enabled package is aside too";
        }
      }
    }

    for (const auto& item : flash) {
      const std::string& path = item.first;
      if (item.second.type == 'd') continue;
      if (isUnder(path, "/flash/var/pdb") || isUnder(path, "/flash/rw") ||
          path == "/flash/postlog" || path == "/flash/PCKGS_CHANGED" ||
          saved.count(path) != 0) {
        continue;
      }
      auto listed = owner.find(path);
      if (listed == owner.end()) {
        ADD_FAILURE() << path << " is on flash but no package lists it";
        continue;
      }
      if (isUnder(path, "/flash/x")) {
        const std::string name =
            path.substr(9, path.find('/', 9) - 9);
        EXPECT_EQ(listed->second, name) << path;
        EXPECT_EQ(disabledPackages.count(name), 1u)
            << path << " is aside, but " << name << " is enabled";
      }
    }
  }

  // Files of the aside tree, directories left out.
  std::vector<std::string> filesAside() {
    std::vector<std::string> files;
    for (const auto& item : root().snapshot("/flash/x")) {
      if (item.second.type != 'd') files.push_back(item.first);
    }
    return files;
  }

  // The inode of every regular file under "/flash" but the log: a file
  // that is written again, even with the same bytes, gets a new one.
  std::map<std::string, ino_t> inodes() {
    std::map<std::string, ino_t> result;
    for (const auto& item : root().snapshot("/flash")) {
      if (item.second.type != 'f' || item.first == "/flash/postlog") continue;
      struct stat status;
      if (lstat(root().host(item.first).c_str(), &status) != 0) {
        ADD_FAILURE() << item.first << ": " << std::strerror(errno);
        continue;
      }
      result[item.first] = status.st_ino;
    }
    return result;
  }

  // The package names the listing shows.
  std::set<std::string> listedNames() {
    RunResult show = root().run({"--show"});
    EXPECT_EQ(show.status, 0);
    std::vector<std::string> lines = linesOf(show.out);
    std::set<std::string> names;
    EXPECT_GE(lines.size(), 2u) << show.out;
    for (size_t i = 2; i < lines.size(); ++i) {
      names.insert(trimmed(lines[i].substr(0, 16)));
    }
    return names;
  }

  // The state columns of one package's row in the listing: " X  " for a
  // disabled package, "  B " for a bundle member, and so on.
  std::string listedState(const std::string& name) {
    RunResult show = root().run({"--show"});
    for (const std::string& line : linesOf(show.out)) {
      if (line.size() >= 20 && trimmed(line.substr(0, 16)) == name) {
        return line.substr(16, 4);
      }
    }
    return "not listed";
  }
};

std::string toolPackage() {
  return plainPackage("tool", finalRelease(1, 0),
                      {fileEntry("bin/tool", "#!/bin/sh\necho tool\n", 0755),
                       fileEntry("etc/tool.conf", "level=1\n"),
                       fileEntry("share/tool/doc/README", "read me\n")});
}

std::string basePackage() {
  return plainPackage("base", finalRelease(1, 0),
                      {fileEntry("lib/base.so", "base\n")});
}

const std::vector<std::string> kToolPaths = {
    "bin/tool", "etc/tool.conf", "share/tool/doc/README"};

// The files of "tool" stand where its state says, with their content and
// mode carried along by every move.
void expectToolAt(TestRoot& root, const std::string& prefix) {
  EXPECT_EQ(root.readFile(prefix + "bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(root.snapshot(prefix + "bin")[prefix + "bin/tool"].mode, 0755u);
  EXPECT_EQ(root.readFile(prefix + "etc/tool.conf"), "level=1\n");
  EXPECT_EQ(root.readFile(prefix + "share/tool/doc/README"), "read me\n");
}

std::string toolFileList(const std::string& prefix) {
  std::string list;
  for (const std::string& path : kToolPaths) list += prefix + path + "\n";
  return list;
}

// Disabling and enabling by schedule move the files between "/flash" and
// "/flash/x/tool/" and rewrite the list; a run in between with nothing to
// do leaves the state alone; the uninstall at the end, from either state,
// leaves nothing of the package anywhere.
TEST_F(LifecycleTest, ScheduledDisableEnableAndUninstall) {
  for (bool uninstallWhileDisabled : {false, true}) {
    SCOPED_TRACE(uninstallWhileDisabled ? "uninstalled while disabled"
                                        : "uninstalled while enabled");
    ASSERT_NO_FATAL_FAILURE(newRoot());
    {
      SCOPED_TRACE("install");
      putPackages({{"tool.qpk", toolPackage()}, {"base.qpk", basePackage()}});
      RunResult result = cycle();
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(sortedMessages(result),
                (std::vector<std::string>{"installed base-1.0",
                                          "installed tool-1.0"}));
      expectToolAt(root(), "/flash/");
      EXPECT_EQ(db("tool", "files"), toolFileList("flash/"));
      putPackages({});
      root().remove("/flash/PCKGS_CHANGED");
    }
    {
      SCOPED_TRACE("disable");
      schedule("tool", "disable");
      RunResult result = cycle();
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(e2e::messagesOf(result.out), "disabled tool-1.0\n");
      expectToolAt(root(), "/flash/x/tool/");
      for (const std::string& path : kToolPaths) {
        EXPECT_FALSE(root().exists("/flash/" + path)) << path;
      }
      EXPECT_EQ(db("tool", "files"), toolFileList("flash/x/tool/"));
      EXPECT_EQ(db("tool", "disabled"), "user\n");
      EXPECT_TRUE(root().exists("/flash/PCKGS_CHANGED"));
      clearSchedules();
      root().remove("/flash/PCKGS_CHANGED");
    }
    {
      SCOPED_TRACE("idle run");
      EXPECT_EQ(e2e::messagesOf(idleRunChangesNothing().out), "");
    }
    if (!uninstallWhileDisabled) {
      SCOPED_TRACE("enable");
      schedule("tool", "enable");
      RunResult result = cycle();
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(e2e::messagesOf(result.out), "enabled tool-1.0\n");
      expectToolAt(root(), "/flash/");
      EXPECT_EQ(filesAside(), std::vector<std::string>());
      EXPECT_EQ(db("tool", "files"), toolFileList("flash/"));
      EXPECT_FALSE(hasDb("tool", "disabled"));
      EXPECT_EQ(db("tool", "enabled"), "user\n");
      clearSchedules();
    }
    {
      SCOPED_TRACE("uninstall");
      schedule("tool", "uninstall");
      RunResult result = cycle();
      EXPECT_EQ(result.status, 0);
      EXPECT_FALSE(contains(result.out, "ERROR")) << result.out;
      EXPECT_FALSE(root().exists("/flash/var/pdb/tool"));
      for (const std::string& path : kToolPaths) {
        EXPECT_FALSE(root().exists("/flash/" + path)) << path;
      }
      EXPECT_EQ(filesAside(), std::vector<std::string>());
      EXPECT_EQ(root().readFile("/flash/lib/base.so"), "base\n");
      clearSchedules();
    }
    {
      SCOPED_TRACE("run after the uninstall");
      RunResult result = cycle();
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(e2e::messagesOf(result.out), "");
      EXPECT_EQ(listedNames(), std::set<std::string>{"base"});
    }
  }
}

// An upgrade of "c" that conflicts with the installed "a": the planner
// disables "a" while the new "c" goes in, and the re-enable step after
// the install must not enable "a" again while "c" conflicts with it. The
// user can still prefer "a" later, which disables "c".
TEST_F(LifecycleTest, UpgradeThatConflictsKeepsTheOtherPackageDisabled) {
  {
    SCOPED_TRACE("install a-1.0 and c-1.0");
    putPackages(
        {{"a.qpk", plainPackage("a", finalRelease(1, 0),
                                {fileEntry("bin/a", "a 1.0\n", 0755)})},
         {"c.qpk", plainPackage("c", finalRelease(1, 0),
                                {fileEntry("bin/c", "c 1.0\n", 0755)})}});
    RunResult result = cycle();
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(sortedMessages(result),
              (std::vector<std::string>{"installed a-1.0",
                                        "installed c-1.0"}));
  }
  {
    SCOPED_TRACE("upgrade to c-2.0, which conflicts with a");
    PackageRecipe c2 = packageRecipe(
        "c", finalRelease(2, 0),
        {fileEntry("bin/c", "c 2.0\n", 0755),
         fileEntry("share/c/new", "new in 2.0\n")});
    c2.conflicts = std::vector<DependencyEntry>{entry("a")};
    putPackages({{"c.qpk", buildPackage(c2)}});
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    std::string messages = e2e::messagesOf(result.out);
    EXPECT_TRUE(contains(messages, "installed c-2.0\n")) << messages;
    EXPECT_FALSE(contains(messages, "enabled a-1.0")) << messages;
    EXPECT_FALSE(contains(messages, "ERROR")) << messages;

    EXPECT_EQ(root().readFile("/flash/bin/c"), "c 2.0\n");
    EXPECT_EQ(root().readFile("/flash/share/c/new"), "new in 2.0\n");
    EXPECT_EQ(db("c", "files"), "flash/bin/c\nflash/share/c/new\n");
    EXPECT_FALSE(hasDb("c", "disabled"));

    EXPECT_EQ(root().readFile("/flash/x/a/bin/a"), "a 1.0\n");
    EXPECT_FALSE(root().exists("/flash/bin/a"));
    EXPECT_EQ(db("a", "files"), "flash/x/a/bin/a\n");
    EXPECT_EQ(db("a", "disabled"), "auto\n");
    putPackages({});
  }
  {
    SCOPED_TRACE("reload");
    EXPECT_EQ(e2e::messagesOf(idleRunChangesNothing().out), "");
  }
  {
    SCOPED_TRACE("the user enables a");
    schedule("a", "enable");
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out),
              "disabled c-2.0\nenabled a-1.0\n");
    EXPECT_EQ(root().readFile("/flash/bin/a"), "a 1.0\n");
    EXPECT_EQ(db("a", "enabled"), "user\n");
    EXPECT_EQ(root().readFile("/flash/x/c/bin/c"), "c 2.0\n");
    EXPECT_EQ(root().readFile("/flash/x/c/share/c/new"), "new in 2.0\n");
    EXPECT_FALSE(root().exists("/flash/bin/c"));
    EXPECT_EQ(db("c", "disabled"), "auto\n");
    clearSchedules();
  }
  {
    SCOPED_TRACE("reload after the user's choice");
    idleRunChangesNothing();
  }
}

// The other way round: an upgrade of "panel" comes in disabled because the
// installed "guard" conflicts with it, and later in the same run "guard"
// is upgraded to a version that no longer does. "panel" was enabled before
// the run and nothing conflicts with it now, so the re-enable step enables
// it again: its new files, staged aside a moment earlier, must end at
// their enabled places, and nothing of the old version may stay.
//
// The new "guard" must come after the new "panel": it depends on "ui",
// which the new "panel" provides, so the candidates are ordered so; "shell"
// provides "ui" too (with the same precedence, so neither conflicts with
// the other) and satisfies that dependency while "panel" is disabled.
TEST_F(LifecycleTest, PackageBroughtInDisabledIsEnabledAgainInTheSameRun) {
  PackageRecipe guard1 = packageRecipe(
      "guard", finalRelease(1, 0), {fileEntry("bin/guard", "guard 1.0\n")});
  guard1.conflicts =
      std::vector<DependencyEntry>{entry("panel", finalRelease(2, 0))};
  PackageRecipe shell = packageRecipe(
      "shell", finalRelease(1, 0), {fileEntry("bin/shell", "shell\n")});
  shell.provides = std::vector<DependencyEntry>{entry("ui")};
  {
    SCOPED_TRACE("install panel-1.0, guard-1.0 and shell");
    putPackages(
        {{"panel.qpk",
          plainPackage("panel", finalRelease(1, 0),
                       {fileEntry("bin/panel", "panel 1.0\n", 0755),
                        fileEntry("share/panel/old.txt", "only in 1.0\n")})},
         {"guard.qpk", buildPackage(guard1)},
         {"shell.qpk", buildPackage(shell)}});
    RunResult result = cycle();
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(sortedMessages(result),
              (std::vector<std::string>{"installed guard-1.0",
                                        "installed panel-1.0",
                                        "installed shell-1.0"}));
    ASSERT_EQ(root().readFile("/flash/bin/panel"), "panel 1.0\n");
  }
  {
    SCOPED_TRACE("upgrade panel and guard together");
    PackageRecipe panel2 = packageRecipe(
        "panel", finalRelease(2, 0),
        {fileEntry("bin/panel", "panel 2.0\n", 0755),
         fileEntry("share/panel/www/index.html", "<html>2.0</html>\n")});
    panel2.provides = std::vector<DependencyEntry>{entry("ui")};
    PackageRecipe guard2 = packageRecipe(
        "guard", finalRelease(2, 0), {fileEntry("bin/guard", "guard 2.0\n")});
    guard2.depends = std::vector<DependencyEntry>{entry("ui")};
    putPackages({{"guard.qpk", buildPackage(guard2)},
                 {"panel.qpk", buildPackage(panel2)}});
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out),
              "installed (disabled) panel-2.0\n"
              "installed guard-2.0\n"
              "enabled panel-2.0\n");

    EXPECT_EQ(root().readFile("/flash/bin/panel"), "panel 2.0\n");
    EXPECT_EQ(root().snapshot("/flash/bin")["/flash/bin/panel"].mode, 0755u);
    EXPECT_EQ(root().readFile("/flash/share/panel/www/index.html"),
              "<html>2.0</html>\n");
    EXPECT_FALSE(root().exists("/flash/share/panel/old.txt"));
    EXPECT_EQ(db("panel", "files"),
              "flash/bin/panel\nflash/share/panel/www/index.html\n");
    EXPECT_FALSE(hasDb("panel", "disabled"));
    EXPECT_EQ(db("panel", "version"),
              std::to_string(finalRelease(2, 0)) + " " +
                  std::to_string(e2e::kBuildTime) + "\n");
    EXPECT_EQ(filesAside(), std::vector<std::string>());
    EXPECT_EQ(root().readFile("/flash/bin/guard"), "guard 2.0\n");
    EXPECT_FALSE(hasDb("guard", "disabled"));
    // The entry describes guard-2.0, which conflicts with nothing; a list
    // left from guard-1.0 would have the next run disable "panel".
    EXPECT_TRUE(!hasDb("guard", "conflicts") ||
                db("guard", "conflicts").empty())
        << "guard-2.0 is recorded with the conflicts of guard-1.0: "
        << db("guard", "conflicts");
    putPackages({});
  }
  {
    SCOPED_TRACE("reload");
    EXPECT_EQ(e2e::messagesOf(idleRunChangesNothing().out), "");
  }
}

// A bundle whose members the user disables one by one. Once the last one
// is disabled, the enabled bundle record has nothing active left and is
// uninstalled; its members stay, as packages of their own, disabled, with
// their files aside, through every later run, and can be enabled again.
TEST_F(LifecycleTest, BundleMembersAllDisabledSurviveReloads) {
  BundleRecipe suite;
  suite.name = "suite";
  suite.version = finalRelease(1, 0);
  suite.buildTime = e2e::kBuildTime;
  suite.imageData = "suite image";
  suite.members = {
      packageRecipe("core", finalRelease(1, 0),
                    {fileEntry("bin/core", "core\n", 0755),
                     fileEntry("etc/core.conf", "core=1\n")}),
      packageRecipe("extra", finalRelease(1, 0),
                    {fileEntry("bin/extra", "extra\n", 0755)}),
      packageRecipe("more", finalRelease(1, 0),
                    {fileEntry("share/more/data", "more\n")})};
  const std::string bundle = buildBundle(suite);
  const std::vector<std::string> members = {"core", "extra", "more"};
  {
    SCOPED_TRACE("install");
    // "base" stays enabled, so that disabling every member is no attempt
    // to disable everything.
    putPackages({{"suite.qpk", bundle}, {"base.qpk", basePackage()}});
    RunResult result = cycle();
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(sortedMessages(result),
              (std::vector<std::string>{"installed base-1.0",
                                        "installed suite-1.0"}));
    ASSERT_EQ(db("suite", "image"), bundle);
    for (const std::string& member : members) {
      EXPECT_EQ(db(member, "bundle"), "suite\n") << member;
    }
    putPackages({});
  }
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE("disable " + members[i]);
    schedule(members[i], "disable");
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out),
              "disabled " + members[i] + "-1.0\n");
    EXPECT_EQ(db(members[i], "disabled"), "user\n");
    const bool last = i + 1 == members.size();
    EXPECT_EQ(root().isDirectory("/flash/var/pdb/suite"), !last);
    clearSchedules();
  }
  const Snapshot settled = root().snapshot();
  for (int reload = 1; reload <= 2; ++reload) {
    SCOPED_TRACE("reload " + std::to_string(reload));
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out), "");
    EXPECT_EQ(e2e::changedPaths(settled, root().snapshot()),
              std::set<std::string>());
    for (const std::string& member : members) {
      SCOPED_TRACE(member);
      EXPECT_EQ(db(member, "disabled"), "user\n");
      EXPECT_FALSE(hasDb(member, "bundle"));
      EXPECT_EQ(listedState(member), " X  ");
    }
    EXPECT_EQ(root().readFile("/flash/x/core/bin/core"), "core\n");
    EXPECT_EQ(root().readFile("/flash/x/core/etc/core.conf"), "core=1\n");
    EXPECT_EQ(root().readFile("/flash/x/extra/bin/extra"), "extra\n");
    EXPECT_EQ(root().readFile("/flash/x/more/share/more/data"), "more\n");
    EXPECT_FALSE(root().exists("/flash/bin/core"));
    EXPECT_EQ(listedNames(),
              (std::set<std::string>{"base", "core", "extra", "more"}));
  }
  {
    SCOPED_TRACE("enable core again");
    schedule("core", "enable");
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out), "enabled core-1.0\n");
    EXPECT_EQ(root().readFile("/flash/bin/core"), "core\n");
    EXPECT_EQ(root().readFile("/flash/etc/core.conf"), "core=1\n");
    EXPECT_EQ(db("core", "files"), "flash/bin/core\nflash/etc/core.conf\n");
    clearSchedules();
    RunResult after = cycle();
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(e2e::messagesOf(after.out), "");
  }
}

// A package file left waiting after it went in is offered again at every
// run: the very same package is passed over with a warning, and nothing
// on flash is written again, neither its files nor a kept image, nor the
// marker that tells the system something changed.
TEST_F(LifecycleTest, IdenticalPackageLeftWaitingIsPassedOver) {
  PackageRecipe keeperRecipe = packageRecipe(
      "keeper", finalRelease(1, 0), {fileEntry("lib/keeper.so", "keeper\n")});
  keeperRecipe.imageData = "keeper image";
  const std::string keeper = buildPackage(keeperRecipe);
  const std::string hello = plainPackage(
      "hello", finalRelease(1, 0),
      {fileEntry("bin/hello", "hello\n", 0755),
       fileEntry("etc/hello.conf", "greeting=hi\n")});
  {
    SCOPED_TRACE("first run");
    putPackages({{"hello.qpk", hello}, {"keeper.qpk", keeper}});
    RunResult result = cycle();
    ASSERT_EQ(result.status, 0);
    ASSERT_EQ(sortedMessages(result),
              (std::vector<std::string>{"installed hello-1.0",
                                        "installed keeper-1.0"}));
    ASSERT_EQ(db("keeper", "image"), keeper);
    ASSERT_TRUE(root().exists("/flash/PCKGS_CHANGED"));
    root().remove("/flash/PCKGS_CHANGED");
  }
  const std::map<std::string, ino_t> installed = inodes();
  ASSERT_EQ(installed.count("/flash/var/pdb/keeper/image"), 1u);
  ASSERT_EQ(installed.count("/flash/bin/hello"), 1u);
  for (int again = 2; again <= 3; ++again) {
    SCOPED_TRACE("run " + std::to_string(again));
    // The kept package's file moved into the database; its copy is
    // offered once more beside the plain package's, still waiting.
    root().addPackage("keeper.qpk", keeper);
    const std::map<std::string, ino_t> before = inodes();
    const Snapshot snapshot = root().snapshot();

    RunResult result = cycle();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sortedMessages(result),
              (std::vector<std::string>{
                  "WARNING: omitting package hello-1.0: it is already "
                  "installed",
                  "WARNING: omitting package keeper-1.0: it is already "
                  "installed"}));
    EXPECT_EQ(e2e::changedPaths(snapshot, root().snapshot()),
              std::set<std::string>{"/flash/postlog"});
    const std::map<std::string, ino_t> now = inodes();
    EXPECT_EQ(now, before);
    for (const auto& item : installed) {
      auto found = now.find(item.first);
      EXPECT_TRUE(found != now.end() && found->second == item.second)
          << item.first << " was written again";
    }
    EXPECT_FALSE(root().exists("/flash/PCKGS_CHANGED"));
    EXPECT_EQ(db("keeper", "image"), keeper);
    EXPECT_TRUE(root().temporaryFiles("/ram").empty());
  }
}

// A candidate turned away after another one was staged in the same run
// cancels the run: the log ends by saying so, and nothing of either
// package reaches flash. The run after it, with the fault mended, brings
// both in.
TEST_F(LifecycleTest, RefusedCandidateAfterAnInstalledOneChangesNothing) {
  const std::string lib = plainPackage(
      "lib", finalRelease(1, 0), {fileEntry("lib/libfoo.so", "foo\n")});
  // "app" needs "lib", so "lib" is always taken first.
  auto appRecipe = []() {
    PackageRecipe app = packageRecipe(
        "app", finalRelease(1, 0), {fileEntry("bin/app", "app\n", 0755)});
    app.depends = std::vector<DependencyEntry>{entry("lib")};
    return app;
  };
  PackageRecipe foreign = appRecipe();
  foreign.architecture = std::string("mips");
  PackageRecipe needy = appRecipe();
  needy.depends->push_back(entry("ghost"));
  std::string tampered = buildPackage(appRecipe());
  tampered[tampered.size() - 100] ^= 0x01;
  struct Case {
    std::string label;
    std::string app;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"foreign architecture", buildPackage(foreign),
       "ERROR: can not install app-1.0: it is not made for i386, but for "
       "mips\n"},
      {"missing dependency", buildPackage(needy),
       "ERROR: can not install app-1.0: ghost is not installed, but is "
       "required\n"},
      {"damaged", tampered,
       "ERROR: installation of app-1.0 failed: broken package\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(newRoot());
    {
      SCOPED_TRACE("install base");
      putPackages({{"base.qpk", basePackage()}});
      ASSERT_EQ(cycle().status, 0);
      putPackages({});
    }
    {
      SCOPED_TRACE("refused run");
      putPackages({{"lib.qpk", lib}, {"app.qpk", c.app}});
      const Snapshot before = root().snapshot();
      RunResult result = cycle();
      EXPECT_EQ(result.status, 0);
      const std::string messages = e2e::messagesOf(result.out);
      EXPECT_EQ(messages, "installed lib-1.0\n" + c.reason +
                              "ERROR: installation cancelled, nothing was "
                              "changed\n");
      const std::vector<std::string> log =
          linesOf(root().readFile("/flash/postlog"));
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back(),
                "ERROR: installation cancelled, nothing was changed");
      EXPECT_EQ(e2e::changedPaths(before, root().snapshot()),
                std::set<std::string>{"/flash/postlog"});
      EXPECT_FALSE(root().exists("/flash/var/pdb/lib"));
      EXPECT_FALSE(root().exists("/flash/var/pdb/app"));
      EXPECT_FALSE(root().exists("/flash/lib/libfoo.so"));
      EXPECT_FALSE(root().exists("/flash/bin/app"));
      EXPECT_TRUE(root().temporaryFiles("/ram").empty());
    }
    {
      SCOPED_TRACE("mended run");
      putPackages({{"lib.qpk", lib}, {"app.qpk", buildPackage(appRecipe())}});
      RunResult result = cycle();
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(e2e::messagesOf(result.out),
                "installed lib-1.0\ninstalled app-1.0\n");
      EXPECT_EQ(root().readFile("/flash/bin/app"), "app\n");
      EXPECT_EQ(root().readFile("/flash/lib/libfoo.so"), "foo\n");
    }
  }
}

// A "--safe" run leaves its staged files on flash, some of them in the
// package database, until "--commit": the listing meanwhile shows what is
// installed, and nothing that merely waits. The commit then carries out
// the whole set, a scheduled disable included.
TEST_F(LifecycleTest, SavedSetIsListedOnlyOnceCommitted) {
  {
    SCOPED_TRACE("install base and extra");
    putPackages({{"base.qpk", basePackage()},
                 {"extra.qpk",
                  plainPackage("extra", finalRelease(1, 0),
                               {fileEntry("bin/extra", "extra\n", 0755)})}});
    ASSERT_EQ(cycle().status, 0);
    putPackages({});
  }
  {
    SCOPED_TRACE("--safe");
    putPackages({{"tool.qpk", toolPackage()}});
    schedule("extra", "disable");
    RunResult result = cycle({"--safe"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out),
              "disabled extra-1.0\ninstalled tool-1.0\n");
    ASSERT_TRUE(root().exists("/ram/MANIFEST"));
    // The staged database files wait beside the entries.
    bool stagedInDatabase = false;
    for (const std::string& path : root().temporaryFiles("/flash")) {
      if (isUnder(path, "/flash/var/pdb")) stagedInDatabase = true;
    }
    EXPECT_TRUE(stagedInDatabase);
    EXPECT_FALSE(root().exists("/flash/var/pdb/tool"));
    EXPECT_EQ(root().readFile("/flash/bin/extra"), "extra\n");
  }
  {
    SCOPED_TRACE("--show before the commit");
    EXPECT_EQ(listedNames(), (std::set<std::string>{"base", "extra"}));
    EXPECT_EQ(listedState("extra"), "    ");
    expectConsistent();
  }
  {
    SCOPED_TRACE("--commit");
    RunResult result = cycle({"--commit"});
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(root().exists("/ram/MANIFEST"));
    expectToolAt(root(), "/flash/");
    EXPECT_EQ(db("tool", "files"), toolFileList("flash/"));
    EXPECT_EQ(root().readFile("/flash/x/extra/bin/extra"), "extra\n");
    EXPECT_FALSE(root().exists("/flash/bin/extra"));
    EXPECT_EQ(db("extra", "disabled"), "user\n");
    clearSchedules();
    putPackages({});
  }
  {
    SCOPED_TRACE("--show after the commit");
    EXPECT_EQ(listedNames(),
              (std::set<std::string>{"base", "extra", "tool"}));
    EXPECT_EQ(listedState("extra"), " X  ");
  }
  {
    SCOPED_TRACE("run after the commit");
    idleRunChangesNothing();
  }
}

// A bundle's list brings its own listed members in disabled. A listed name
// that is no member of it is another package's business: a standalone
// package of that name stays enabled through the bundle's install, its
// upgrade and later runs.
TEST_F(LifecycleTest, BundleListLeavesOtherPackagesAlone) {
  auto suite = [](unsigned minor) {
    BundleRecipe bundle;
    bundle.name = "suite";
    bundle.version = finalRelease(1, minor);
    bundle.buildTime = e2e::kBuildTime;
    bundle.imageData = "suite image";
    bundle.bundleList =
        std::vector<DependencyEntry>{entry("x"), entry("extra")};
    const std::string text = "1." + std::to_string(minor) + "\n";
    bundle.members = {
        packageRecipe("core", finalRelease(1, minor),
                      {fileEntry("bin/core", text, 0755)}),
        packageRecipe("extra", finalRelease(1, minor),
                      {fileEntry("bin/extra", text, 0755)})};
    return buildBundle(bundle);
  };
  auto expectXEnabled = [this]() {
    EXPECT_EQ(root().readFile("/flash/bin/x"), "x\n");
    EXPECT_EQ(db("x", "files"), "flash/bin/x\n");
    EXPECT_FALSE(hasDb("x", "disabled"));
    EXPECT_FALSE(hasDb("x", "bundle"));
    EXPECT_FALSE(root().exists("/flash/x/x"));
  };
  {
    SCOPED_TRACE("install x");
    putPackages({{"x.qpk", plainPackage("x", finalRelease(1, 0),
                                        {fileEntry("bin/x", "x\n", 0755)})}});
    ASSERT_EQ(cycle().status, 0);
    putPackages({});
  }
  for (unsigned minor : {0u, 1u}) {
    SCOPED_TRACE("suite-1." + std::to_string(minor));
    putPackages({{"suite.qpk", suite(minor)}});
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out),
              "installed suite-1." + std::to_string(minor) + "\n");
    expectXEnabled();
    const std::string text = "1." + std::to_string(minor) + "\n";
    EXPECT_EQ(root().readFile("/flash/bin/core"), text);
    EXPECT_EQ(root().readFile("/flash/x/extra/bin/extra"), text);
    EXPECT_EQ(db("extra", "disabled"), "auto\n");
    putPackages({});
  }
  {
    SCOPED_TRACE("reload");
    RunResult result = cycle();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(e2e::messagesOf(result.out), "");
    expectXEnabled();
  }
}

}  // namespace
