#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tools/package_builder.h"

// Hostile packages (signed with a key the router trusts) and files planted
// on flash or in "/ram" must never reach anything outside "/flash" and
// "/ram", never make a run hang or eat the router's memory, and never
// smuggle terminal control bytes onto the console. Every attack here aims
// at a victim tree "/victim" beside the router's own paths; "/etc" of the
// test root is the host's, bound read-only, so it cannot serve.

#if defined(__SANITIZE_ADDRESS__)
#define ESCAPE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ESCAPE_TEST_ASAN 1
#endif
#endif

namespace {

using e2e::entry;
using e2e::Environment;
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

// Whether some line says "WARNING: " and names path.
bool warnsAbout(const std::string& text, const std::string& path) {
  for (const std::string& line : linesOf(text)) {
    if (contains(line, "WARNING: ") && contains(line, path)) return true;
  }
  return false;
}

// A package that fails cancels the run, which then says so.
std::string brokenPackage(const std::string& nameVersion) {
  return "ERROR: installation of " + nameVersion +
         " failed: broken package\n"
         "ERROR: installation cancelled, nothing was changed\n";
}

// A package with one ordinary file besides the entries given, so that a
// hostile entry never stands alone.
std::string evilPackage(const std::vector<FileEntry>& entries) {
  std::vector<FileEntry> files = {fileEntry("bin/tool", "tool\n", 0755)};
  files.insert(files.end(), entries.begin(), entries.end());
  return buildPackage(packageRecipe("evil", finalRelease(1, 0), files));
}

std::string plainPackage(const std::string& name, Version version,
                         const std::string& entryName) {
  return buildPackage(
      packageRecipe(name, version, {fileEntry(entryName, name + "\n")}));
}

// An entry name of exactly length bytes: components of 200 bytes, the last
// one long enough that a temporary file beside it is no longer than it.
std::string longEntryName(size_t length) {
  std::string name;
  while (length - name.size() > 250) name += std::string(200, 'd') + "/";
  return name + std::string(length - name.size(), 'f');
}

// How a package file reaches the installer.
enum class Mode { Directory, Stream };

const char* modeName(Mode mode) {
  return mode == Mode::Directory ? "directory" : "stream";
}

// A failed package cancels a directory run, which still ends well; a
// stream that does not install ends with 1.
int failedStatus(Mode mode) { return mode == Mode::Directory ? 0 : 1; }

// What an attack could reach outside "/flash" and "/ram": the victim
// tree, "/rw", and the names at the top of the root.
struct Outside {
  Snapshot victim;
  Snapshot rw;
  std::vector<std::string> top;
};

class EscapeTest : public testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_ROOTS();
    newRoot();
  }

  // A fresh root with the victim tree planted in it.
  void newRoot() {
    root_.reset();
    root_ = std::make_unique<TestRoot>();
    ASSERT_TRUE(root_->ok());
    root().writeFile("/victim/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    root().writeFile("/victim/hosts", "127.0.0.1 localhost\n");
    root().writeFile("/victim/x", "x\n");
    root().writeFile("/victim/tmpabcdef", "not the installer's\n");
  }

  TestRoot& root() { return *root_; }

  Outside outside() {
    return {root().snapshot("/victim"), root().snapshot("/rw"),
            root().list("/")};
  }

  // Takes the state that the next run is judged against.
  void remember() {
    flashBefore_ = root().snapshot();
    outsideBefore_ = outside();
  }

  void expectOutsideUntouched() {
    Outside now = outside();
    EXPECT_EQ(e2e::changedPaths(outsideBefore_.victim, now.victim),
              std::set<std::string>());
    EXPECT_EQ(e2e::changedPaths(outsideBefore_.rw, now.rw),
              std::set<std::string>());
    EXPECT_EQ(now.top, outsideBefore_.top);
  }

  // What changed under "/flash" since remember(), besides the log.
  std::set<std::string> flashChanges() {
    std::set<std::string> changed =
        e2e::changedPaths(flashBefore_, root().snapshot());
    changed.erase("/flash/postlog");
    return changed;
  }

  void expectNoTemporaryFiles() {
    EXPECT_EQ(root().temporaryFiles("/flash"), std::vector<std::string>());
  }

  // Installs packages with one directory run and clears away the files,
  // the log and the marker that run left, as the router's scripts would.
  void preinstall(
      const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& file : files) root().addPackage(file.first, file.second);
    RunResult result = root().run({});
    ASSERT_EQ(result.status, 0);
    ASSERT_FALSE(contains(result.out, "ERROR")) << result.out;
    for (const std::string& name : root().list("/flash/rw/pckg")) {
      root().remove("/flash/rw/pckg/" + name);
    }
    root().remove("/flash/postlog");
    root().remove("/flash/PCKGS_CHANGED");
  }

  // Puts the package where the mode reads it from, remembers the state,
  // and runs the installer once.
  RunResult offer(Mode mode, const std::string& fileName,
                  const std::string& bytes) {
    if (mode == Mode::Directory) root().addPackage(fileName, bytes);
    remember();
    return mode == Mode::Directory ? root().run({}) : root().run({"-"}, bytes);
  }

  // What a bounded run did, and what it took.
  struct BoundedRun {
    RunResult result;
    double seconds = 0;
    long peakKilobytes = -1;  // resident, of the largest process in the run
  };

  // A run that may block on a fifo or read a device without end. The
  // harness would wait two minutes for each; this one ends it after
  // kKillAfter seconds. Its memory is capped, so that a read that grows
  // without bound stops early instead of taking the test machine's memory
  // with it; the stream library swallows the failed allocation, so the
  // peak is measured too. The run goes through a child of its own, whose
  // fresh usage counters then hold this run's peak alone.
  BoundedRun boundedRun(const std::vector<std::string>& args,
                        const std::string& stdinData) {
    Environment env;
    std::string script = "exec /usr/bin/timeout -s KILL " +
                         std::to_string(kKillAfter) + " \"$@\"";
#ifdef ESCAPE_TEST_ASAN
    // The sanitizer reserves far more address space than any limit would
    // allow; it watches the resident size itself.
    const char* asan = getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                          (asan != nullptr && *asan != '\0' ? ":" : "") +
                          "hard_rss_limit_mb=512";
#else
    // The data limit, not the address space: under an emulator the
    // reserved guest space would count against the latter.
    script = "ulimit -d 524288 && " + script;
#endif
    BoundedRun run;
    int report = memfd_create("bounded-run", MFD_CLOEXEC);
    if (report < 0) {
      ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
      return run;
    }
    fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      RunResult result = root().runWrapped({"/bin/sh", "-c", script, "sh"},
                                           args, stdinData, env);
      struct rusage usage;
      getrusage(RUSAGE_CHILDREN, &usage);
      std::string record = std::to_string(result.status) + " " +
                           std::to_string(usage.ru_maxrss) + " " +
                           std::to_string(result.out.size()) + "\n" +
                           result.out + result.err;
      size_t written = 0;
      while (written < record.size()) {
        ssize_t n =
            write(report, record.data() + written, record.size() - written);
        if (n <= 0) _exit(1);
        written += static_cast<size_t>(n);
      }
      _exit(0);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    std::string record;
    char buffer[16384];
    ssize_t got;
    lseek(report, 0, SEEK_SET);
    while ((got = read(report, buffer, sizeof buffer)) > 0) {
      record.append(buffer, static_cast<size_t>(got));
    }
    close(report);
    size_t outSize = 0;
    std::istringstream head(record.substr(0, record.find('\n')));
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !(head >> run.result.status >> run.peakKilobytes >> outSize)) {
      ADD_FAILURE() << "the bounded run did not report back";
      return run;
    }
    std::string output = record.substr(record.find('\n') + 1);
    run.result.out = output.substr(0, outSize);
    run.result.err = output.substr(outSize);
    return run;
  }

  void makeFifo(const std::string& path) {
    root().remove(path);
    root().makeDir(path.substr(0, path.rfind('/')));
    ASSERT_EQ(mkfifo(root().host(path).c_str(), 0644), 0)
        << path << ": " << std::strerror(errno);
  }

  // "/dev/zero" inside the root, which has no "/dev" of its own.
  void makeZeroDevice() {
    if (root().exists("/dev/zero")) return;
    root().makeDir("/dev");
    ASSERT_EQ(
        mknod(root().host("/dev/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)),
        0)
        << std::strerror(errno);
  }

  static constexpr int kKillAfter = 20;
  // Far above what any run needs (a few megabytes), far below what the cap
  // lets a read that grows without bound reach (a string doubles up to a
  // quarter of a gigabyte).
  static constexpr long kPeakLimitKilobytes = 128 * 1024;

  std::unique_ptr<TestRoot> root_;
  Snapshot flashBefore_;
  Outside outsideBefore_;
};

// Entry names are judged as if the package were enabled, after "//" and
// "./" are taken out: one that lands on the package database, the aside
// tree of disabled packages or one of the installer's own files on flash
// would let a package forge records (which a later run acts on) or the
// log. The package fails as broken and nothing of it reaches flash, now or
// through a later run.
TEST_F(EscapeTest, EntriesOnTheInstallersOwnFilesBreakThePackage) {
  struct Case {
    std::string entryName;
    bool disabled;        // goes in disabled: lands under "/flash/x/evil"
    std::string landsAt;  // where a harmless entry goes; empty: hostile
  };
  const std::vector<Case> cases = {
      // A forged record whose file list names the victim: the next run
      // would uninstall "ghost" and delete what it lists.
      {"var/pdb/ghost/files", false, ""},
      {"var/pdb/hello/version", false, ""},
      {"/var/pdb/hello/files", false, ""},
      {"./var//pdb/x/deps", false, ""},
      {"var/pdb", false, ""},
      {"/postlog", false, ""},
      {"PCKGS_CHANGED", false, ""},
      {"UPGRADED", false, ""},
      {"bootimage", false, ""},
      {"x/other/bin/f", false, ""},
      {"x", false, ""},
      {"var/pdb/ghost/files", true, ""},
      {"postlog", true, ""},
      // Names that only begin like the installer's own.
      {"bin/ok", false, "/flash/bin/ok"},
      {"bin/ok", true, "/flash/x/evil/bin/ok"},
      {"var/pdbs/f", false, "/flash/var/pdbs/f"},
      {"xylo/f", false, "/flash/xylo/f"},
      {"postlog.old", false, "/flash/postlog.old"},
  };
  // Makes "evil" go in disabled.
  PackageRecipe guard = packageRecipe("guard", finalRelease(1, 0),
                                  {fileEntry("bin/guard", "guard\n")});
  guard.conflicts = std::vector<DependencyEntry>{entry("evil")};
  const std::string hello =
      plainPackage("hello", finalRelease(1, 0), "bin/hello");
  for (const Case& c : cases) {
    for (Mode mode : {Mode::Directory, Mode::Stream}) {
      SCOPED_TRACE(c.entryName + (c.disabled ? ", disabled, " : ", ") +
                   modeName(mode));
      newRoot();
      std::vector<std::pair<std::string, std::string>> installed = {
          {"hello.qpk", hello}};
      if (c.disabled) installed.push_back({"guard.qpk", buildPackage(guard)});
      ASSERT_NO_FATAL_FAILURE(preinstall(installed));
      std::string bytes =
          evilPackage({fileEntry(c.entryName, "victim/passwd\n")});

      RunResult result = offer(mode, "evil.qpk", bytes);

      bool hostile = c.landsAt.empty();
      if (hostile) {
        EXPECT_EQ(result.status, failedStatus(mode));
        EXPECT_EQ(e2e::messagesOf(result.out), brokenPackage("evil-1.0"));
        EXPECT_EQ(flashChanges(), std::set<std::string>());
      } else {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(e2e::messagesOf(result.out),
                  std::string("installed ") +
                      (c.disabled ? "(disabled) " : "") + "evil-1.0\n");
        EXPECT_EQ(root().readFile(c.landsAt), "victim/passwd\n");
      }
      expectOutsideUntouched();
      expectNoTemporaryFiles();

      // The run after it, with nothing new to install, acts on whatever
      // the first one left in the database.
      root().remove("/flash/rw/pckg/evil.qpk");
      flashBefore_ = root().snapshot();
      RunResult idle = root().run({});
      EXPECT_EQ(idle.status, 0);
      EXPECT_EQ(flashChanges(), std::set<std::string>());
      expectOutsideUntouched();
    }
  }
}

// Paths the file system cannot hold, and a package that needs one path as
// a file and as a directory at once, are broken packages: found out while
// unpacking, not half-way through the commit. The longest names the
// kernel takes still install.
TEST_F(EscapeTest, PathsThatCannotBePlacedBreakThePackage) {
  struct Case {
    std::string label;
    std::vector<std::string> entryNames;
    bool placeable;
  };
  // "/flash/" is 7 bytes; the kernel takes paths of up to 4095.
  const std::vector<Case> cases = {
      {"component of 256 bytes", {"bin/" + std::string(256, 'c')}, false},
      {"destination of 4096 bytes", {longEntryName(4096 - 7)}, false},
      {"file, then a file below it", {"bin/f", "bin/f/g"}, false},
      {"file below, then the file itself", {"bin/f/g", "bin/f"}, false},
      {"component of 255 bytes", {"bin/" + std::string(255, 'c')}, true},
      {"destination of 4095 bytes", {longEntryName(4095 - 7)}, true},
  };
  for (const Case& c : cases) {
    for (Mode mode : {Mode::Directory, Mode::Stream}) {
      SCOPED_TRACE(c.label + ", " + modeName(mode));
      newRoot();
      ASSERT_NO_FATAL_FAILURE(
          preinstall({{"hello.qpk", plainPackage("hello", finalRelease(1, 0),
                                                 "bin/hello")}}));
      std::vector<FileEntry> entries;
      for (const std::string& name : c.entryNames) {
        entries.push_back(fileEntry(name, "data of " + name.substr(0, 8)));
      }

      RunResult result = offer(mode, "evil.qpk", evilPackage(entries));

      if (!c.placeable) {
        EXPECT_EQ(result.status, failedStatus(mode));
        EXPECT_EQ(e2e::messagesOf(result.out), brokenPackage("evil-1.0"));
        EXPECT_EQ(flashChanges(), std::set<std::string>());
      } else {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(e2e::messagesOf(result.out), "installed evil-1.0\n");
        // Longer than the host's own limit once the root's prefix is put
        // in front: read from inside the root.
        const std::string path = "/flash/" + c.entryNames[0];
        const std::string expected = "data of " + c.entryNames[0].substr(0, 8);
        auto landedWhole = [&path, &expected] {
          std::ifstream in(path, std::ios::binary);
          std::string data((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
          return in.is_open() && data == expected ? 0 : 1;
        };
        EXPECT_EQ(root().runInside(landedWhole), 0)
            << "the file did not land whole";
      }
      expectOutsideUntouched();
      expectNoTemporaryFiles();
    }
  }
}

// Names beginning with "." are skipped by every directory scan, so such a
// package would be installed and never seen again; "image" would take the
// place where stream mode keeps the received file. Neither may go in,
// whether as a package, a bundle or a bundle's member.
TEST_F(EscapeTest, HiddenAndImageNamesAreRefused) {
  auto bundle = [](const std::string& name, const std::string& member) {
    BundleRecipe recipe;
    recipe.name = name;
    recipe.version = finalRelease(1, 0);
    recipe.buildTime = e2e::kBuildTime;
    recipe.members.push_back(packageRecipe(
        member, finalRelease(1, 0), {fileEntry("bin/" + member, "member\n")}));
    return buildBundle(recipe);
  };
  struct Case {
    std::string fileName;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"hid.qpk", plainPackage(".hid", finalRelease(1, 0), "bin/hid")},
      {"dots.qpk", plainPackage("...", finalRelease(1, 0), "bin/dots")},
      {"image.qpk", plainPackage("image", finalRelease(1, 0), "bin/image")},
      {"suite.qpk", bundle("image", "core")},
      {"members.qpk", bundle("suite", ".core")},
  };
  for (const Case& c : cases) {
    for (Mode mode : {Mode::Directory, Mode::Stream}) {
      SCOPED_TRACE(c.fileName + ", " + modeName(mode));
      newRoot();
      ASSERT_NO_FATAL_FAILURE(
          preinstall({{"hello.qpk", plainPackage("hello", finalRelease(1, 0),
                                                 "bin/hello")}}));

      RunResult result = offer(mode, c.fileName, c.bytes);

      std::string messages = e2e::messagesOf(result.out);
      if (mode == Mode::Directory) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(messages, "ERROR: broken package " + c.fileName + "\n");
      } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(messages.compare(0, 23, "ERROR: installation of "), 0)
            << messages;
        EXPECT_TRUE(contains(messages, " failed: broken package\n"))
            << messages;
      }
      EXPECT_EQ(flashChanges(), std::set<std::string>());
      expectOutsideUntouched();
      expectNoTemporaryFiles();
    }
  }
}

// A file list on flash is data anyone with write access to flash can
// change: its uninstall removes only paths that lie under "/flash/" as
// written, with no empty, "." or ".." component, and says which lines it
// skipped. Scheduled uninstalls and upgrades both go through it.
TEST_F(EscapeTest, UninstallRemovesOnlyConfinedPathsOfTheFileList) {
  // Stored without the leading "/", as the database writes them.
  const std::vector<std::string> hostileLines = {
      "flash/../victim/hosts", "victim/passwd", "/victim/x", "flash//bin/a"};
  struct Case {
    std::string label;
    std::vector<std::string> args;
    bool waitingUpgrade;  // evil 1.1 in "/flash/rw/pckg"
    bool streamUpgrade;   // evil 1.1 on standard input
  };
  const std::vector<Case> cases = {
      {"scheduled uninstall", {}, false, false},
      {"upgrade, directory", {}, true, false},
      {"upgrade, stream", {"-"}, false, true},
  };
  const std::string upgrade =
      plainPackage("evil", finalRelease(1, 1), "bin/new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    newRoot();
    ASSERT_NO_FATAL_FAILURE(preinstall(
        {{"hello.qpk", plainPackage("hello", finalRelease(1, 0), "bin/hello")},
         {"evil.qpk",
          buildPackage(packageRecipe(
              "evil", finalRelease(1, 0),
              {fileEntry("bin/ok", "ok\n"), fileEntry("bin/a", "a\n")}))}}));
    std::string list;
    for (const std::string& line : hostileLines) list += line + "\n";
    root().writeFile("/flash/var/pdb/evil/files", list + "flash/bin/ok\n");
    if (!c.waitingUpgrade && !c.streamUpgrade) {
      root().writeFile("/ram/pdb/evil/schedule", "uninstall\n");
    }
    if (c.waitingUpgrade) root().addPackage("evil.qpk", upgrade);
    remember();

    RunResult result =
        root().run(c.args, c.streamUpgrade ? upgrade : std::string());

    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(root().exists("/flash/bin/ok"));
    EXPECT_EQ(root().readFile("/flash/bin/a"), "a\n");
    if (c.waitingUpgrade || c.streamUpgrade) {
      EXPECT_EQ(root().readFile("/flash/bin/new"), "evil\n");
    } else {
      EXPECT_FALSE(root().exists("/flash/var/pdb/evil"));
    }
    std::string messages = e2e::messagesOf(result.out);
    for (const std::string& line : hostileLines) {
      EXPECT_TRUE(warnsAbout(messages, line)) << line << "\n" << messages;
    }
    EXPECT_FALSE(warnsAbout(messages, "flash/bin/ok")) << messages;
    expectOutsideUntouched();
    expectNoTemporaryFiles();
  }
}

// "/ram/MANIFEST" is a plain text file in RAM: "--commit" and "--cancel"
// carry out only lines whose target (and source, for a move) lies under
// "/flash/" or "/ram/" as written, skipping any other with a warning, and
// go on with the rest. Link texts are not paths that get written, and stay
// free.
TEST_F(EscapeTest, CommitAndCancelActOnlyOnConfinedManifestLines) {
  struct Case {
    std::string line;
    std::string offending;  // what the warning names; empty: a sound line
    std::set<std::string> committed;  // flash changes besides "/flash/old"
  };
  const std::vector<Case> cases = {
      {"U /victim", "/victim", {}},
      {"U /victim/passwd", "/victim/passwd", {}},
      {"U /flash/../victim/passwd", "/flash/../victim/passwd", {}},
      {"U /ram/../victim/passwd", "/ram/../victim/passwd", {}},
      {"U /flash", "/flash", {}},
      {"U /flash//keep", "/flash//keep", {}},
      {"U /flash/./keep", "/flash/./keep", {}},
      {"M /victim/new /ram/tmpabcdef", "/victim/new", {}},
      {"M /flash/../victim/new /ram/tmpabcdef", "/flash/../victim/new", {}},
      {"M /victim/sub/f /victim/tmpabcdef", "/victim/sub/f", {}},
      {"M /flash/new /victim/passwd", "/victim/passwd", {}},
      {"M /flash/new /flash/../victim/passwd", "/flash/../victim/passwd", {}},
      {"M /flash/new /victim/tmpabcdef", "/victim/tmpabcdef", {}},
      {"L /victim/lnk /flash/keep", "/victim/lnk", {}},
      {"M /flash/new /ram/tmpabcdef", "", {"/flash/new"}},
      {"L /flash/lnk /anything", "", {"/flash/lnk"}},
  };
  for (const Case& c : cases) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(c.line + (commit ? ", commit" : ", cancel"));
      newRoot();
      root().writeFile("/flash/old", "old\n");
      root().writeFile("/flash/keep", "keep\n");
      root().writeFile("/ram/tmpabcdef", "staged\n");
      root().writeFile("/ram/MANIFEST", "U /flash/old\n" + c.line + "\n");
      remember();

      RunResult result = root().run({commit ? "--commit" : "--cancel"});

      EXPECT_EQ(result.status, 0);
      std::string said = result.out + result.err;
      if (c.offending.empty()) {
        EXPECT_FALSE(contains(said, "WARNING")) << said;
      } else {
        EXPECT_TRUE(warnsAbout(said, c.offending)) << said;
      }
      if (commit) {
        std::set<std::string> expected = c.committed;
        expected.insert("/flash/old");
        EXPECT_EQ(flashChanges(), expected);
        if (c.committed.count("/flash/new") != 0) {
          EXPECT_EQ(root().readFile("/flash/new"), "staged\n");
        }
        if (c.committed.count("/flash/lnk") != 0) {
          EXPECT_EQ(root().linkText("/flash/lnk"), "/anything");
        }
      } else {
        EXPECT_EQ(flashChanges(), std::set<std::string>());
        EXPECT_FALSE(root().exists("/ram/MANIFEST"));
      }
      expectOutsideUntouched();
      expectNoTemporaryFiles();
    }
  }
}

// Every file the installer reads at start or on its way may have been
// replaced by a fifo, which blocks a reader until someone writes, or by a
// link to a device that never ends. Each counts as missing or damaged: the
// run ends within seconds, normally, and nothing outside changes. A
// damaged entry may well get its package uninstalled; that is the run's
// business, not checked here.
TEST_F(EscapeTest, FifosAndDevicesNeverHangOrExhaustARun) {
  enum class Kind { Fifo, Zero };
  enum class Run { Directory, Safe, Stream, Show, Commit, Cancel };
  struct Case {
    std::string path;
    Kind kind;
    std::vector<Run> runs;
    std::set<int> statuses;
  };
  const std::set<int> ok = {0};
  const std::vector<Case> cases = {
      {"/ram/pdb/hello/schedule",
       Kind::Fifo,
       {Run::Directory, Run::Stream, Run::Show},
       ok},
      {"/ram/pdb/hello/schedule",
       Kind::Zero,
       {Run::Directory, Run::Stream, Run::Show},
       ok},
      {"/flash/var/pdb/hello/version",
       Kind::Fifo,
       {Run::Directory, Run::Show},
       ok},
      {"/flash/var/pdb/hello/deps",
       Kind::Fifo,
       {Run::Directory, Run::Show},
       ok},
      {"/flash/var/pdb/hello/files",
       Kind::Fifo,
       {Run::Directory, Run::Show},
       ok},
      {"/flash/var/pdb/hello/files", Kind::Zero, {Run::Directory}, ok},
      {"/flash/var/pdb/keeper/image",
       Kind::Fifo,
       {Run::Directory, Run::Show},
       ok},
      {"/rw/pckg/.images/hello", Kind::Fifo, {Run::Directory, Run::Show}, ok},
      {"/flash/postlog", Kind::Fifo, {Run::Directory, Run::Stream}, ok},
      {"/flash/postlog", Kind::Zero, {Run::Directory}, ok},
      // Stream mode may refuse to write its image there (status 255).
      {"/flash/var/pdb/image",
       Kind::Fifo,
       {Run::Stream, Run::Directory, Run::Show},
       {0, 255}},
      {"/ram/MANIFEST",
       Kind::Fifo,
       {Run::Commit, Run::Cancel, Run::Directory, Run::Safe},
       ok},
      {"/ram/MANIFEST", Kind::Zero, {Run::Commit, Run::Cancel}, ok},
      {"/flash/rw/pckg/x.qpk", Kind::Fifo, {Run::Directory}, ok},
  };
  const char* const runNames[] = {"directory", "--safe",   "-",
                                  "--show",    "--commit", "--cancel"};
  PackageRecipe keeper = packageRecipe("keeper", finalRelease(1, 0),
                                   {fileEntry("bin/keeper", "keeper\n")});
  keeper.imageData = "keeper image";
  const std::string tool = plainPackage("tool", finalRelease(1, 0), "bin/tool");
  for (const Case& c : cases) {
    for (Run run : c.runs) {
      SCOPED_TRACE(c.path +
                   (c.kind == Kind::Fifo ? " fifo, " : " -> /dev/zero, ") +
                   runNames[static_cast<int>(run)]);
      newRoot();
      ASSERT_NO_FATAL_FAILURE(preinstall(
          {{"hello.qpk",
            plainPackage("hello", finalRelease(1, 0), "bin/hello")},
           {"base.qpk", plainPackage("base", finalRelease(1, 0), "lib/base")},
           {"keeper.qpk", buildPackage(keeper)}}));
      root().makeDir("/rw/pckg/.images");
      if (c.kind == Kind::Fifo) {
        ASSERT_NO_FATAL_FAILURE(makeFifo(c.path));
      } else {
        ASSERT_NO_FATAL_FAILURE(makeZeroDevice());
        root().remove(c.path);
        root().makeSymlink("/dev/zero", c.path);
      }
      std::vector<std::string> args;
      std::string input;
      switch (run) {
        case Run::Directory:
          root().addPackage("tool.qpk", tool);
          break;
        case Run::Safe:
          root().addPackage("tool.qpk", tool);
          args = {"--safe"};
          break;
        case Run::Stream:
          args = {"-"};
          input = tool;
          break;
        case Run::Show:
          args = {"--show"};
          break;
        case Run::Commit:
          args = {"--commit"};
          break;
        case Run::Cancel:
          args = {"--cancel"};
          break;
      }
      remember();

      BoundedRun bounded = boundedRun(args, input);
      const RunResult& result = bounded.result;

      EXPECT_LT(bounded.seconds, kKillAfter) << "the run hung";
      EXPECT_LT(result.status, 128)
          << "killed by signal " << result.status - 128 << "\n"
          << result.err;
      EXPECT_EQ(c.statuses.count(result.status), 1u)
          << "status " << result.status << "\n"
          << result.out << result.err;
      EXPECT_LT(bounded.peakKilobytes, kPeakLimitKilobytes)
          << "a read grew without bound";
      expectOutsideUntouched();
      // A saved set keeps its staged files for "--commit".
      if (run != Run::Safe) expectNoTemporaryFiles();
    }
  }
}

// Links planted on flash where the installer writes: a write must replace
// the link or refuse, never go through it.
TEST_F(EscapeTest, PlantedLinksAreNotWrittenThrough) {
  PackageRecipe keeperRecipe = packageRecipe("keeper", finalRelease(1, 0),
                                       {fileEntry("bin/keeper", "keeper\n")});
  keeperRecipe.imageData = "keeper image";
  const std::string keeper = buildPackage(keeperRecipe);
  const std::string tool = plainPackage("tool", finalRelease(1, 0), "bin/tool");
  struct Case {
    std::string label;
    std::string link;  // to "/victim/passwd"
    bool installed;    // "hello" installed beforehand
    std::vector<std::string> args;
    std::string waiting;  // in "/flash/rw/pckg"
    std::string input;    // on standard input
    bool mustBeReplaced;  // the link is gone for a regular file
  };
  const std::vector<Case> cases = {
      {"log, directory install", "/flash/postlog", true, {}, tool, "", false},
      {"log, stream install", "/flash/postlog", true, {"-"}, "", tool, false},
      // Nothing installed: the message is appended to the log.
      {"log, failed router", "/flash/postlog", false, {}, "", "", false},
      {"marker, directory install",
       "/flash/PCKGS_CHANGED",
       true,
       {},
       tool,
       "",
       true},
      {"stream image, image kept",
       "/flash/var/pdb/image",
       true,
       {"-"},
       "",
       keeper,
       false},
      {"stream image, none kept",
       "/flash/var/pdb/image",
       true,
       {"-"},
       "",
       tool,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    newRoot();
    if (c.installed) {
      ASSERT_NO_FATAL_FAILURE(
          preinstall({{"hello.qpk", plainPackage("hello", finalRelease(1, 0),
                                                 "bin/hello")}}));
    }
    root().makeSymlink("/victim/passwd", c.link);
    if (!c.waiting.empty()) root().addPackage("new.qpk", c.waiting);
    remember();

    RunResult result = root().run(c.args, c.input);

    EXPECT_LT(result.status, 128);
    expectOutsideUntouched();
    expectNoTemporaryFiles();
    if (c.mustBeReplaced) {
      EXPECT_FALSE(root().isSymlink(c.link));
      EXPECT_TRUE(root().exists(c.link));
    }
  }
}

// A directory on flash replaced by a link to somewhere else: a package
// that puts files there fails, and nothing lands at the link's target.
// A path that reads as a plain path under "/flash" can still lead out of
// it when a directory on its way has been replaced by a link. Neither an
// uninstall of a file list naming it, nor a saved MANIFEST, changes
// anything through such a link: the commit refuses the step and says so.
TEST_F(EscapeTest, StoredPathsThroughALinkedDirectoryChangeNothingOutside) {
  for (bool manifest : {false, true}) {
    SCOPED_TRACE(manifest ? "MANIFEST" : "file list");
    newRoot();
    ASSERT_NO_FATAL_FAILURE(preinstall(
        {{"hello.qpk", plainPackage("hello", finalRelease(1, 0), "lib/hello")},
         {"evil.qpk", plainPackage("evil", finalRelease(1, 0), "bin/a")}}));
    root().remove("/flash/bin");
    root().makeSymlink("/victim", "/flash/bin");
    root().writeFile("/victim/a", "the victim's\n");
    RunResult result;
    if (manifest) {
      root().writeFile("/ram/MANIFEST", "U /flash/bin/a\n");
      remember();
      result = root().run({"--commit"});
    } else {
      root().writeFile("/ram/pdb/evil/schedule", "uninstall\n");
      remember();
      result = root().run({});
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(e2e::messagesOf(result.out),
                         "ERROR: could not change /flash/bin/a: /flash/bin "
                         "leads outside /flash and /ram\n"))
        << result.out;
    EXPECT_EQ(root().readFile("/victim/a"), "the victim's\n");
    expectOutsideUntouched();
    expectNoTemporaryFiles();
  }
}

TEST_F(EscapeTest, PackageIntoALinkedDirectoryFails) {
  struct Case {
    std::string link;
    std::string linkText;
    std::string entryName;
  };
  const std::vector<Case> cases = {
      {"/flash/bin", "/victim", "bin/a"},
      {"/flash/bin", "../victim", "bin/a"},
      {"/flash/share/doc", "/victim", "share/doc/pkg/README"},
  };
  for (const Case& c : cases) {
    for (Mode mode : {Mode::Directory, Mode::Stream}) {
      SCOPED_TRACE(c.link + " -> " + c.linkText + ", " + modeName(mode));
      newRoot();
      ASSERT_NO_FATAL_FAILURE(
          preinstall({{"hello.qpk", plainPackage("hello", finalRelease(1, 0),
                                                 "lib/hello")}}));
      root().makeSymlink(c.linkText, c.link);

      RunResult result =
          offer(mode, "evil.qpk",
                buildPackage(packageRecipe("evil", finalRelease(1, 0),
                                         {fileEntry(c.entryName, "evil\n")})));

      EXPECT_EQ(result.status, failedStatus(mode));
      std::string messages = e2e::messagesOf(result.out);
      EXPECT_EQ(
          messages.compare(0, 40, "ERROR: installation of evil-1.0 failed: "),
          0)
          << messages;
      EXPECT_EQ(flashChanges(), std::set<std::string>());
      expectOutsideUntouched();
      expectNoTemporaryFiles();
    }
  }
}

// Started with standard output closed, the first file the installer opens
// would take descriptor 1, and the progress bar would be written into it.
TEST_F(EscapeTest, ClosedStandardOutputDoesNotLeakIntoFiles) {
  PackageRecipe recipe = packageRecipe("keeper", finalRelease(1, 0),
                                 {fileEntry("bin/keeper", "keeper\n")});
  recipe.imageData = "keeper image";
  const std::string bytes = buildPackage(recipe);
  for (Mode mode : {Mode::Stream, Mode::Directory}) {
    SCOPED_TRACE(modeName(mode));
    newRoot();
    if (mode == Mode::Directory) root().addPackage("keeper.qpk", bytes);

    RunResult result =
        root().runWrapped({"/bin/sh", "-c", "exec \"$@\" >&-", "sh"},
                          mode == Mode::Stream ? std::vector<std::string>{"-"}
                                               : std::vector<std::string>{},
                          mode == Mode::Stream ? bytes : std::string());

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(root().readFile("/flash/var/pdb/keeper/image") == bytes)
        << "the kept image differs from the package";
    EXPECT_EQ(root().readFile("/flash/bin/keeper"), "keeper\n");
    if (mode == Mode::Directory) {
      EXPECT_EQ(root().readFile("/flash/PCKGS_CHANGED"), "");
    }
    EXPECT_EQ(root().readFile("/flash/postlog"), "installed keeper-1.0\n");
    expectNoTemporaryFiles();
  }
}

// "-r" names the root the router's scripts want worked on; carrying on in
// the old root would install into the wrong system.
TEST_F(EscapeTest, FailedChrootEndsTheRun) {
  const std::vector<std::vector<std::string>> argLists = {
      {"-r", "/no/such/root"}, {"-r", "/no/such/root", "-"}};
  const std::string hello =
      plainPackage("hello", finalRelease(1, 0), "bin/hello");
  for (const auto& args : argLists) {
    SCOPED_TRACE(args.size() == 2 ? "directory" : "stream");
    newRoot();
    root().addPackage("hello.qpk", hello);
    remember();

    RunResult result = root().run(args, hello);

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "chroot")) << result.err;
    EXPECT_EQ(e2e::changedPaths(flashBefore_, root().snapshot()),
              std::set<std::string>());
    expectOutsideUntouched();
  }
}

// Texts from a package file are shown with their control bytes escaped:
// raw, an escape sequence could clear the screen or retitle the terminal
// of whoever reads the console or the log.
TEST_F(EscapeTest, ControlBytesFromPackagesAreEscaped) {
  PackageRecipe recipe = packageRecipe("arch", finalRelease(1, 0),
                                 {fileEntry("bin/arch", "arch\n")});
  recipe.architecture = std::string("i386\x1b[2J");
  const std::string bytes = buildPackage(recipe);
  const std::string refusal =
      "ERROR: can not install arch-1.0: it is not made for i386, but for "
      "i386\\x1b[2J\n";
  for (Mode mode : {Mode::Directory, Mode::Stream}) {
    SCOPED_TRACE(modeName(mode));
    newRoot();
    ASSERT_NO_FATAL_FAILURE(
        preinstall({{"hello.qpk",
                     plainPackage("hello", finalRelease(1, 0), "bin/hello")}}));

    RunResult result = offer(mode, "arch.qpk", bytes);

    EXPECT_EQ(result.status, failedStatus(mode));
    std::string messages = e2e::messagesOf(result.out);
    EXPECT_TRUE(contains(messages, refusal)) << messages;
    EXPECT_FALSE(contains(messages, "\x1b")) << messages;
    EXPECT_FALSE(contains(result.err, "\x1b")) << result.err;
    std::string log = root().readFile("/flash/postlog");
    EXPECT_TRUE(contains(log, refusal)) << log;
    EXPECT_FALSE(contains(log, "\x1b")) << log;
    EXPECT_EQ(flashChanges(), std::set<std::string>());
  }
}

TEST_F(EscapeTest, ControlBytesInNotesAreEscapedInTheListing) {
  struct Case {
    std::string note;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"hi\x07there", "hi\\x07there"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    newRoot();
    PackageRecipe recipe = packageRecipe("noted", finalRelease(1, 0),
                                   {fileEntry("bin/noted", "noted\n")});
    recipe.imageData = "noted image";
    recipe.note = c.note;
    ASSERT_EQ(root().run({"-"}, buildPackage(recipe)).status, 0);

    RunResult show = root().run({"--show"});

    EXPECT_EQ(show.status, 0);
    EXPECT_TRUE(contains(show.out, c.shown)) << show.out;
    for (char control : {'\x07', '\x1b'}) {
      EXPECT_FALSE(contains(show.out, std::string(1, control))) << show.out;
    }
  }
}

}  // namespace
