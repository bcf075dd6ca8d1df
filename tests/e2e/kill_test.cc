#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/package_fixtures.h"

namespace {

using e2e::entry;
using e2e::fileEntry;
using e2e::finalRelease;
using e2e::packageSpec;
using e2e::RunResult;
using e2e::TestRoot;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A change set's temporary file: "tmp" and six more characters.
bool isTemporaryName(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  return name.size() == 9 && startsWith(name, "tmp");
}

// One system call of a trace: its name, which call of that name it is
// (from 1, as strace counts for "when="), and the paths it names.
struct Call {
  std::string name;
  int occurrence = 0;
  std::vector<std::string> paths;
  std::string line;
};

// The system calls of a trace written by strace without -f, in order.
std::vector<Call> parseTrace(const std::string& trace) {
  std::vector<Call> calls;
  std::map<std::string, int> seen;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    size_t paren = line.find('(');
    if (paren == std::string::npos || startsWith(line, "+++") ||
        startsWith(line, "---")) {
      continue;
    }
    Call call;
    call.name = line.substr(0, paren);
    // mkstemp draws random bits as it needs them, so their calls differ
    // from run to run; they change nothing and are left out (strace counts
    // each name on its own, so the rest keep their numbers).
    if (call.name == "getrandom") continue;
    call.occurrence = ++seen[call.name];
    call.line = line;
    // Every quoted argument that looks like an absolute path.
    size_t at = paren;
    while ((at = line.find("\"/", at)) != std::string::npos) {
      size_t end = line.find('"', at + 1);
      if (end == std::string::npos) break;
      call.paths.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    }
    calls.push_back(call);
  }
  return calls;
}

// Whether the call changes something under "/flash" that is neither a
// temporary file nor the post-install log (which the run writes anew after
// its commit).
bool changesFlash(const Call& call) {
  static const std::set<std::string> kChanging = {
      "unlink", "unlinkat", "rmdir",     "mkdir",   "mkdirat",
      "rename", "renameat", "renameat2", "symlink", "symlinkat",
      "link",   "linkat",   "truncate",  "creat"};
  bool opensForWriting =
      call.name == "openat" &&
      (contains(call.line, "O_WRONLY") || contains(call.line, "O_RDWR") ||
       contains(call.line, "O_CREAT"));
  if (kChanging.count(call.name) == 0 && !opensForWriting) return false;
  for (const std::string& path : call.paths) {
    if (!startsWith(path, "/flash/") && path != "/flash") continue;
    if (path == "/flash/postlog" || isTemporaryName(path)) continue;
    // The first argument of symlink is the link's text, not a path.
    if ((call.name == "symlink" || call.name == "symlinkat") &&
        path == call.paths.front() && call.paths.size() > 1) {
      continue;
    }
    return true;
  }
  return false;
}

bool touchesNoFile(const Call& call) {
  static const std::set<std::string> kMemoryAndSignals = {
      "mmap",           "munmap",      "mremap", "brk",
      "mprotect",       "madvise",     "futex",  "rt_sigaction",
      "rt_sigprocmask", "sigaltstack", "times",  "clock_gettime",
      "sched_yield",    "getpid",      "gettid", "prlimit64"};
  return kMemoryAndSignals.count(call.name) != 0;
}

// The names of the first `count` calls, leaving out those that touch no
// file.
std::vector<std::string> fileCalls(const std::vector<Call>& calls,
                                   size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count && i < calls.size(); ++i) {
    if (!touchesNoFile(calls[i])) names.push_back(calls[i].name);
  }
  return names;
}

// Where two traces part: the two lines of the first file call in which
// they differ.
std::string firstDifference(const std::vector<Call>& one,
                            const std::vector<Call>& other) {
  size_t a = 0;
  size_t b = 0;
  while (true) {
    while (a < one.size() && touchesNoFile(one[a])) ++a;
    while (b < other.size() && touchesNoFile(other[b])) ++b;
    if (a == one.size() || b == other.size()) break;
    if (one[a].name != other[b].name) {
      return one[a].line + " | " + other[b].line;
    }
    ++a;
    ++b;
  }
  return "the end of one of them";
}

bool makesTemporary(const Call& call) {
  if (call.name != "openat" || !contains(call.line, "O_EXCL")) return false;
  for (const std::string& path : call.paths) {
    if (isTemporaryName(path)) return true;
  }
  return false;
}

// The packages of the run that is killed: an upgrade (so that the set
// holds removals too) and a new package that keeps its image (so that it
// holds a move of a package file).
std::string helloPackage(Version version, const std::string& text) {
  PackageSpec recipe = packageSpec(
      "hello", version,
      {fileEntry("bin/hello", text, 0755), fileEntry("etc/hello.conf", text)});
  recipe.provides = std::vector<DependencyEntry>{entry("greeter")};
  return buildPackage(recipe);
}

std::string keeperPackage() {
  PackageSpec recipe = packageSpec("keeper", finalRelease(1, 0),
                                 {fileEntry("lib/keeper.so", "keeper\n")});
  recipe.imageData = "kept";
  return buildPackage(recipe);
}

class KillTest : public testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_ROOTS();
    E2E_REQUIRE_STRACE();
  }

  // A root with hello 1.0 installed and hello 1.1 and keeper waiting.
  std::unique_ptr<TestRoot> preparedRoot() {
    e2e::RootOptions options;
    options.flashBytes = 2u << 20;
    options.ramBytes = 2u << 20;
    auto root = std::make_unique<TestRoot>(options);
    EXPECT_TRUE(root->ok());
    if (!root->ok()) return root;
    root->addPackage("hello.qpk", helloPackage(finalRelease(1, 0), "1.0\n"));
    EXPECT_EQ(root->run({}).status, 0);
    root->remove("/flash/rw/pckg/hello.qpk");
    root->remove("/flash/postlog");
    root->remove("/flash/PCKGS_CHANGED");
    root->addPackage("hello.qpk", helloPackage(finalRelease(1, 1), "1.1\n"));
    root->addPackage("keeper.qpk", keeperPackage());
    return root;
  }

  // Runs the prepared install once, whole and traced, in a root of its
  // own (model_): its result, its calls, the first of them that is the
  // run's own (the change to "/"), and the first of its commit that changes
  // "/flash".
  void traceWholeRun() {
    model_ = preparedRoot();
    ASSERT_TRUE(model_->ok());
    std::string trace;
    whole_ = model_->runStraced({}, {}, &trace);
    ASSERT_EQ(whole_.status, 0) << whole_.out;
    ASSERT_EQ(e2e::messagesOf(whole_.out),
              "installed hello-1.1\ninstalled keeper-1.0\n");
    calls_ = parseTrace(trace);
    const std::vector<Call>& calls = calls_;

    // The post-install log is written after the commit, behind a sync of
    // everything; the temporary files staged for the commit come before.
    size_t logSync = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name == "sync") logSync = i;
    }
    size_t start = calls.size();
    size_t lastTemporary = 0;
    for (size_t i = 0; i < logSync; ++i) {
      if (start == calls.size() && calls[i].name == "chdir") start = i;
      if (makesTemporary(calls[i])) lastTemporary = i;
    }
    ASSERT_LT(start, calls.size()) << "no chdir in the trace";
    ASSERT_GT(lastTemporary, start);
    size_t commit = calls.size();
    for (size_t i = start; i < calls.size(); ++i) {
      if (!changesFlash(calls[i])) continue;
      // Nothing before the last staged file (the marker "PCKGS_CHANGED",
      // staged right before the commit) may touch flash.
      EXPECT_GT(i, lastTemporary)
          << "flash changed before the commit: " << calls[i].line;
      commit = i;
      break;
    }
    ASSERT_LT(commit, calls.size()) << "the commit changed nothing";
    start_ = start;
    commit_ = commit;
  }

  // Runs the installer in root, killed just before the given call.
  RunResult runKilledAt(const TestRoot& root, const Call& call,
                        std::string* trace) {
    return root.runStraced(
        {"-e", "inject=" + call.name +
                   ":signal=SIGKILL:when=" + std::to_string(call.occurrence)},
        {}, trace);
  }

  // The temporary files under "/flash" and "/ram".
  std::vector<std::string> litter(const TestRoot& root) {
    std::vector<std::string> found = root.temporaryFiles("/flash");
    for (const std::string& path : root.temporaryFiles("/ram")) {
      found.push_back(path);
    }
    return found;
  }

  // "/flash" without its temporary files and post-install log.
  e2e::Snapshot flashBesidesLitter(const TestRoot& root) {
    e2e::Snapshot snapshot = root.snapshot();
    snapshot.erase("/flash/postlog");
    for (const std::string& path : root.temporaryFiles("/flash")) {
      snapshot.erase(path);
    }
    return snapshot;
  }

  // What traceWholeRun found.
  std::unique_ptr<TestRoot> model_;
  RunResult whole_;
  std::vector<Call> calls_;
  size_t start_ = 0;
  size_t commit_ = 0;
};

// The run is killed (SIGKILL, as a power cut or the out-of-memory killer
// would end it) just before each of its system calls, from its first own
// step (the change to "/") up to and including the first call of its
// commit that changes "/flash". Every time, "/flash" must be as it was but
// for temporary files and the post-install log; the next run then installs
// as if nothing had happened.
TEST_F(KillTest, KilledBeforeItsCommitLeavesFlashAsItWas) {
  ASSERT_NO_FATAL_FAILURE(traceWholeRun());
  const std::vector<Call>& calls = calls_;
  const size_t commit = commit_;

  auto root = preparedRoot();
  ASSERT_TRUE(root->ok());
  const e2e::Snapshot before = flashBesidesLitter(*root);
  size_t runs = 0;
  size_t mostLitter = 0;
  size_t killsWithLitter = 0;
  size_t retries = 0;
  std::map<std::string, size_t> litterPlaces;
  for (size_t i = start_; i <= commit; ++i) {
    const Call& call = calls[i];
    // A call that only manages memory, signals or the clock leaves the
    // files as the next call finds them: killed before it, the run leaves
    // what it leaves killed before that next call, which is tried anyway.
    // (The sanitizer builds make many of them.)
    if (touchesNoFile(call)) continue;
    SCOPED_TRACE("killed before call " + std::to_string(i) + ": " + call.line);
    // The killed run must have died where the whole run made that call;
    // otherwise the runs differ and the kill lands elsewhere. Calls that
    // only manage memory are left out of the comparison. Should a run still
    // take another way (a busy machine has been seen to add a call), it is
    // tried again in a fresh root, at most twice more; every way it took is
    // reported.
    std::string parted;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        root = preparedRoot();
        ASSERT_TRUE(root->ok());
        ++retries;
      }
      std::string killedTrace;
      RunResult killed = runKilledAt(*root, call, &killedTrace);
      ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
      std::vector<Call> done = parseTrace(killedTrace);
      ASSERT_FALSE(done.empty());
      if (done.back().name == call.name &&
          done.back().occurrence == call.occurrence &&
          fileCalls(done, done.size()) == fileCalls(calls, i + 1)) {
        parted.clear();
        break;
      }
      parted += "\n  attempt " + std::to_string(attempt + 1) +
                " died at: " + done.back().line +
                "; first difference: " + firstDifference(done, calls);
    }
    ++runs;
    ASSERT_EQ(parted, "") << "the killed run took another way";

    EXPECT_EQ(e2e::changedPaths(before, flashBesidesLitter(*root)),
              std::set<std::string>());
    std::vector<std::string> left = litter(*root);
    if (!left.empty()) ++killsWithLitter;
    if (left.size() > mostLitter) mostLitter = left.size();
    for (const std::string& path : left) {
      ++litterPlaces[path.substr(0, path.rfind('/'))];
      root->remove(path);
    }
    root->remove("/flash/postlog");
    if (HasFatalFailure()) return;
  }
  std::string places;
  for (const auto& place : litterPlaces) {
    places += " " + place.first + " (" + std::to_string(place.second) + ")";
  }
  std::cout << "[   KILLS  ] " << runs << " runs killed, " << killsWithLitter
            << " left temporary files, at most " << mostLitter
            << " at once, in:" << places << "; " << retries
            << " tried again\n";

  // After all that, an unkilled run does what the first one did.
  RunResult after = root->run({});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(e2e::messagesOf(after.out), e2e::messagesOf(whole_.out));
  e2e::Snapshot expected = flashBesidesLitter(*model_);
  EXPECT_EQ(e2e::changedPaths(expected, flashBesidesLitter(*root)),
            std::set<std::string>());
  EXPECT_EQ(litter(*root), std::vector<std::string>());
}

// What a run killed at the last moment before its commit leaves (every
// file staged) the next run sweeps away, and installs as if nothing had
// happened.
TEST_F(KillTest, NextRunSweepsWhatAKilledRunLeft) {
  ASSERT_NO_FATAL_FAILURE(traceWholeRun());
  const std::vector<Call>& calls = calls_;
  const size_t commit = commit_;
  auto root = preparedRoot();
  ASSERT_TRUE(root->ok());

  RunResult killed = runKilledAt(*root, calls[commit], nullptr);
  ASSERT_EQ(killed.status, 128 + 9);
  std::vector<std::string> left = root->temporaryFiles("/flash");
  EXPECT_GE(left.size(), 5u);

  RunResult next = root->run({});

  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(e2e::messagesOf(next.out), e2e::messagesOf(whole_.out));
  EXPECT_EQ(root->temporaryFiles("/flash"), std::vector<std::string>());
  EXPECT_EQ(
      e2e::changedPaths(flashBesidesLitter(*model_), flashBesidesLitter(*root)),
      std::set<std::string>());
}

// The sweep is conservative: it leaves the files of a saved change set
// (which "--commit" still needs), files of that form that an installed
// package owns, names of any other form, and directories where nothing
// installed lies (another component's temporary files may be there).
TEST_F(KillTest, SweepSparesWhatIsNotLitter) {
  auto root = preparedRoot();
  ASSERT_TRUE(root->ok());
  // hello 1.0 is installed with a file that has the temporary form.
  root->remove("/flash/rw/pckg/hello.qpk");
  root->remove("/flash/rw/pckg/keeper.qpk");
  root->addPackage("owner.qpk",
                   buildPackage(packageSpec(
                       "owner", finalRelease(1, 0),
                       {fileEntry("share/owner/tmpAbC123", "owned\n")})));
  ASSERT_EQ(root->run({}).status, 0);
  root->remove("/flash/rw/pckg/owner.qpk");
  // A saved set: hello 1.1 staged, waiting for "--commit".
  root->addPackage("hello.qpk", helloPackage(finalRelease(1, 1), "1.1\n"));
  ASSERT_EQ(root->run({"--safe"}).status, 0);
  root->remove("/flash/rw/pckg/hello.qpk");
  std::vector<std::string> saved = root->temporaryFiles("/flash");
  ASSERT_FALSE(saved.empty());
  // Litter where it is swept, and look-alikes where it is not.
  const std::vector<std::string> swept = {
      "/flash/tmpLitt01", "/flash/bin/tmpLitt02",
      "/flash/var/pdb/hello/tmpLitt03", "/flash/var/pdb/tmpLitt04",
      "/flash/share/owner/tmpLitt05"};
  const std::vector<std::string> kept = {
      "/flash/bin/tmpLitt0.", "/flash/bin/tmpLitt0", "/flash/bin/tmpLitt006",
      "/flash/rw/config/tmpOther1", "/flash/var/pdb/hello/tmpDirect"};
  for (const std::string& path : swept) root->writeFile(path, "litter\n");
  for (const std::string& path : kept) {
    if (path == "/flash/var/pdb/hello/tmpDirect") {
      root->makeDir(path);
    } else {
      root->writeFile(path, "not litter\n");
    }
  }
  std::string manifest = root->readFile("/ram/MANIFEST");

  RunResult result = root->run({});

  EXPECT_EQ(result.status, 0);
  for (const std::string& path : swept) {
    EXPECT_FALSE(root->exists(path)) << path;
  }
  for (const std::string& path : kept) EXPECT_TRUE(root->exists(path)) << path;
  for (const std::string& path : saved) EXPECT_TRUE(root->exists(path)) << path;
  EXPECT_EQ(root->readFile("/flash/share/owner/tmpAbC123"), "owned\n");
  EXPECT_EQ(root->readFile("/ram/MANIFEST"), manifest);

  // The saved set still commits whole.
  RunResult commit = root->run({"--commit"});
  EXPECT_EQ(commit.status, 0);
  EXPECT_EQ(commit.err, "");
  EXPECT_EQ(root->readFile("/flash/bin/hello"), "1.1\n");
  EXPECT_EQ(root->readFile("/flash/etc/hello.conf"), "1.1\n");
}

// Killed during its commit, a run leaves flash part old, part new. What the
// commit does is, in this order: every removal and link; one sync; every
// move of a staged file into place, in byte-wise path order; one more
// sync; then the marker and the post-install log. Each move is one rename
// (or, for a file staged in "/ram", a copy under a temporary name and a
// rename), so every file is either wholly old or wholly new, and the new
// ones are always a first part of the path order. The database entries
// ("/flash/var/pdb/NAME/...") sort after "/flash/bin", "/flash/etc" and
// "/flash/lib", so a package's files reach their place before its record
// says that it is installed (but "/flash/x/", where a disabled package's
// files go, sorts after the database, and "/flash/boot/" before "/flash/
// etc").
//
// The next run, with the package files still waiting, puts everything
// right: killed before hello's record says 1.1, it sees hello 1.0 and does
// the whole install again; killed after that, it says that hello 1.1 is
// already installed but installs it once more over itself (a repair), and
// keeper too unless its image, which is its whole record, had already
// moved into the database. Either way flash ends as after an undisturbed
// run, and the sweep takes away what the killed run had staged.
TEST_F(KillTest, KilledDuringItsCommit) {
  ASSERT_NO_FATAL_FAILURE(traceWholeRun());
  const std::vector<Call>& calls = calls_;
  const size_t commit = commit_;
  const e2e::Snapshot done = flashBesidesLitter(*model_);
  size_t end = calls.size();
  while (end > commit && calls[end - 1].name != "exit_group") --end;
  ASSERT_GT(end, commit);

  // The paths the commit changes. keeper's package file leaves with the
  // move of its image and is checked with it.
  auto fresh = preparedRoot();
  ASSERT_TRUE(fresh->ok());
  const e2e::Snapshot before = flashBesidesLitter(*fresh);
  std::set<std::string> changing = e2e::changedPaths(before, done);
  changing.erase("/flash/PCKGS_CHANGED");
  const std::string keeperFile = "/flash/rw/pckg/keeper.qpk";
  const std::string keeperImage = "/flash/var/pdb/keeper/image";
  ASSERT_EQ(changing.erase(keeperFile), 1u);
  ASSERT_EQ(changing.count(keeperImage), 1u);
  ASSERT_EQ(changing.count("/flash/var/pdb/hello/version"), 1u);

  size_t runs = 0;
  size_t afterRecord = 0;
  for (size_t i = commit + 1; i < end; ++i) {
    if (touchesNoFile(calls[i])) continue;
    ++runs;
    SCOPED_TRACE("killed before call " + std::to_string(i) + ": " +
                 calls[i].line);
    auto root = preparedRoot();
    ASSERT_TRUE(root->ok());
    RunResult killed = runKilledAt(*root, calls[i], nullptr);
    ASSERT_EQ(killed.status, 128 + 9);
    e2e::Snapshot after = flashBesidesLitter(*root);

    // Every changed path is wholly old or wholly new, and the new ones
    // come first in path order. Directories are made on the way and are
    // left out of the order.
    bool sawOld = false;
    for (const std::string& path : changing) {
      auto now = after.find(path);
      auto was = before.find(path);
      auto will = done.find(path);
      bool isNew = will == done.end()
                       ? now == after.end()
                       : now != after.end() && now->second == will->second;
      bool isOld = was == before.end()
                       ? now == after.end()
                       : now != after.end() && now->second == was->second;
      EXPECT_TRUE(isNew || isOld) << path << " is neither old nor new";
      if (will != done.end() && will->second.type == 'd') continue;
      if (isOld) sawOld = true;
      if (isNew && !isOld) {
        EXPECT_FALSE(sawOld) << path << " is new after an old one";
      }
    }
    EXPECT_NE(root->exists(keeperFile), root->exists(keeperImage));

    bool recordSaysNew =
        startsWith(root->readFile("/flash/var/pdb/hello/version"),
                   std::to_string(finalRelease(1, 1)) + " ");
    bool keeperMoved = !root->exists(keeperFile);
    RunResult next = root->run({});

    EXPECT_EQ(next.status, 0);
    std::string expected = e2e::messagesOf(whole_.out);
    if (recordSaysNew) {
      ++afterRecord;
      expected =
          "WARNING: omitting package hello-1.1: it is already "
          "installed\ninstalled hello-1.1\n";
      if (!keeperMoved) expected += "installed keeper-1.0\n";
    }
    EXPECT_EQ(e2e::messagesOf(next.out), expected);
    EXPECT_EQ(e2e::changedPaths(done, flashBesidesLitter(*root)),
              std::set<std::string>());
    EXPECT_EQ(root->temporaryFiles("/flash"), std::vector<std::string>());
  }
  std::cout << "[   KILLS  ] " << runs << " runs killed in their commit, "
            << afterRecord << " of them after hello's record was in place\n";
  EXPECT_GT(afterRecord, 0u);
}

}  // namespace
