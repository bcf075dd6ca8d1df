#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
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
  PackageRecipe recipe = packageRecipe(
      "hello", version,
      {fileEntry("bin/hello", text, 0755), fileEntry("etc/hello.conf", text)});
  recipe.provides = std::vector<DependencyEntry>{entry("greeter")};
  return buildPackage(recipe);
}

std::string keeperPackage() {
  PackageRecipe recipe = packageRecipe("keeper", finalRelease(1, 0),
                                 {fileEntry("lib/keeper.so", "keeper\n")});
  recipe.imageData = "kept";
  return buildPackage(recipe);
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

  // An empty root for a scenario, with room enough for the big packages.
  std::unique_ptr<TestRoot> freshRoot() {
    e2e::RootOptions options;
    options.flashBytes = 2u << 20;
    options.ramBytes = 4u << 20;
    return std::make_unique<TestRoot>(options);
  }

  // Installs one package file as the router would, then takes it away with
  // what the run left for others (the log, the marker).
  static void installAndClear(TestRoot& root, const std::string& fileName,
                              const std::string& bytes) {
    root.addPackage(fileName, bytes);
    EXPECT_EQ(root.run({}).status, 0);
    root.remove("/flash/rw/pckg/" + fileName);
    root.remove("/flash/postlog");
    root.remove("/flash/PCKGS_CHANGED");
  }

  // The temporary files under "/flash" and "/ram".
  std::vector<std::string> litter(const TestRoot& root) {
    std::vector<std::string> found = root.temporaryFiles("/flash");
    for (const std::string& path : root.temporaryFiles("/ram")) {
      found.push_back(path);
    }
    return found;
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
                   buildPackage(packageRecipe(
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

// A run to be killed in its commit: how its root is prepared, how it is
// started, and what it installs.
struct CommitScenario {
  std::string label;
  std::function<std::unique_ptr<TestRoot>()> prepare;
  std::vector<std::string> args;
  std::string input;  // standard input, for stream mode
  // A database file and the text it has once the new version's record is
  // in place ("version", or a kept image), with the files that must all be
  // in place by then.
  struct Record {
    std::string file;
    std::string newText;
    std::vector<std::string> files;
  };
  std::vector<Record> records;
  // A package file and the place it moves to: at any moment it is in
  // exactly one of them.
  std::vector<std::pair<std::string, std::string>> moves;
};

// Where a change falls in the commit: everything outside the package
// database before anything in it; in each part removals and links before
// moves; then path order.
std::tuple<bool, bool, std::string> commitPlace(const std::string& path,
                                                const e2e::Snapshot& done) {
  auto will = done.find(path);
  bool moved = will != done.end() && will->second.type == 'f';
  return {startsWith(path, "/flash/var/pdb/"), moved, path};
}

// Runs the scenario whole once, then again killed (SIGKILL, as a power cut
// or the out-of-memory killer would end it) before every system call of
// its commit that touches files: every rename, unlink, link and mkdir, and
// every write. Each time every file the run changes must be wholly old or
// wholly new, the new ones a first part of the commit's order; a database
// record must never name the new version before all its files are in
// place; and the next run, started the same way, must end exactly where an
// undisturbed run ends, with no temporary file left on flash.
void killThroughCommit(const CommitScenario& scenario) {
  SCOPED_TRACE(scenario.label);
  auto model = scenario.prepare();
  ASSERT_TRUE(model->ok());
  std::string trace;
  RunResult whole =
      model->runStraced({}, scenario.args, &trace, scenario.input);
  ASSERT_EQ(whole.status, 0) << whole.out;
  const e2e::Snapshot done = flashBesidesLitter(*model);
  std::vector<Call> calls = parseTrace(trace);
  size_t start = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name == "chdir") {
      start = i;
      break;
    }
  }
  size_t commit = calls.size();
  for (size_t i = start; i < calls.size(); ++i) {
    if (changesFlash(calls[i])) {
      commit = i;
      break;
    }
  }
  ASSERT_LT(commit, calls.size()) << "the commit changed nothing";
  size_t end = calls.size();
  while (end > commit && calls[end - 1].name != "exit_group") --end;

  auto fresh = scenario.prepare();
  ASSERT_TRUE(fresh->ok());
  const e2e::Snapshot before = flashBesidesLitter(*fresh);
  std::vector<std::string> changing;
  for (const std::string& path : e2e::changedPaths(before, done)) {
    // Waiting package files leave with the move of their image, which is
    // checked with the record; the marker says nothing about packages.
    if (startsWith(path, "/flash/rw/pckg/") ||
        path == "/flash/PCKGS_CHANGED") {
      continue;
    }
    changing.push_back(path);
  }
  std::sort(changing.begin(), changing.end(),
            [&done](const std::string& a, const std::string& b) {
              return commitPlace(a, done) < commitPlace(b, done);
            });

  size_t runs = 0;
  size_t recordsNew = 0;
  for (size_t i = commit; i < end; ++i) {
    if (touchesNoFile(calls[i])) continue;
    ++runs;
    SCOPED_TRACE("killed before call " + std::to_string(i) + ": " +
                 calls[i].line);
    auto root = scenario.prepare();
    ASSERT_TRUE(root->ok());
    RunResult killed = root->runStraced(
        {"-e", "inject=" + calls[i].name + ":signal=SIGKILL:when=" +
                   std::to_string(calls[i].occurrence)},
        scenario.args, nullptr, scenario.input);
    ASSERT_EQ(killed.status, 128 + 9);
    e2e::Snapshot after = flashBesidesLitter(*root);

    std::map<std::string, bool> isNewAt;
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
      isNewAt[path] = isNew;
      // Directories are made on the way and are left out of the order.
      if (will != done.end() && will->second.type == 'd') continue;
      if (isOld && !isNew) sawOld = true;
      if (isNew && !isOld) {
        EXPECT_FALSE(sawOld) << path << " is new after an old one";
      }
    }
    for (const auto& move : scenario.moves) {
      EXPECT_NE(root->exists(move.first), root->exists(move.second))
          << move.first << " and " << move.second;
    }
    for (const CommitScenario::Record& record : scenario.records) {
      auto now = after.find(record.file);
      if (now == after.end() || now->second.data != record.newText) continue;
      ++recordsNew;
      for (const std::string& file : record.files) {
        EXPECT_TRUE(isNewAt[file])
            << record.file << " names the new version before " << file
            << " is in place";
      }
    }

    RunResult next = root->run(scenario.args, scenario.input);
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(e2e::changedPaths(done, flashBesidesLitter(*root)),
              std::set<std::string>());
    EXPECT_EQ(root->temporaryFiles("/flash"), std::vector<std::string>());
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::cout << "[   KILLS  ] " << scenario.label << ": " << runs
            << " runs killed in their commit, " << recordsNew
            << " new records seen in place\n";
  EXPECT_GT(recordsNew, 0u);
}

// Killed during its commit, a run leaves flash part old, part new, each
// file whole (a rename, or a copy under a temporary name and a rename); the
// package database changes last, so a record is complete only when its
// files are in place. The next run, with the package still waiting, puts
// everything right, and the sweep takes away what the killed run staged.
TEST_F(KillTest, KilledDuringItsCommit) {
  auto hello = [](Version version, const std::string& text) {
    return helloPackage(version, text);
  };
  const std::string hello11 = hello(finalRelease(1, 1), "1.1\n");
  auto keeper = [](Version version, const std::vector<FileEntry>& files) {
    PackageRecipe recipe = packageRecipe("keeper", version, files);
    recipe.imageData = "kept";
    return buildPackage(recipe);
  };
  const std::string keeper11 = keeper(
      finalRelease(1, 1), {fileEntry("lib/keeper.so", "keeper 1.1\n"),
                           fileEntry("lib/plugin.so", "plugin 1.1\n")});
  // A big new file that a tight flash cannot stage with a tenth to spare:
  // it is staged in "/ram" and copied in at commit. Of 222 free blocks, the
  // two small files take one each before it is staged (220 left: not
  // enough for it and a tenth); with the three meta files, five are taken
  // by staged files, and the lowest point of the commit, once the big file
  // is copied in (the small ones have given theirs back by then), leaves
  // 222 - 5 + 1 - 200 = 18.
  const std::string bigData = e2e::incompressibleBytes(200 * 4096, 2);
  auto big = [](Version version, const std::vector<FileEntry>& files) {
    return buildPackage(packageRecipe("big", version, files));
  };
  const std::string big11 =
      big(finalRelease(1, 1), {fileEntry("bin/small", "small 1.1\n"),
                               fileEntry("etc/big.conf", "conf 1.1\n"),
                               fileEntry("bin/zbig", bigData)});
  const std::string newVersion =
      std::to_string(finalRelease(1, 1)) + " " + std::to_string(e2e::kBuildTime) +
      "\n";

  const std::vector<CommitScenario> scenarios = {
      {"plain upgrade and a new kept image",
       [this] { return preparedRoot(); },
       {},
       "",
       {{"/flash/var/pdb/hello/version", newVersion,
         {"/flash/bin/hello", "/flash/etc/hello.conf"}},
        {"/flash/var/pdb/keeper/image", keeperPackage(),
         {"/flash/lib/keeper.so"}}},
       {{"/flash/rw/pckg/keeper.qpk", "/flash/var/pdb/keeper/image"}}},
      {"kept-image upgrade",
       [&] {
         auto root = freshRoot();
         installAndClear(*root, "keeper.qpk",
                         keeper(finalRelease(1, 0),
                                {fileEntry("lib/keeper.so", "keeper 1.0\n"),
                                 fileEntry("lib/old.so", "old\n")}));
         root->addPackage("keeper.qpk", keeper11);
         return root;
       },
       {},
       "",
       {{"/flash/var/pdb/keeper/image", keeper11,
         {"/flash/lib/keeper.so", "/flash/lib/plugin.so",
          "/flash/lib/old.so"}}},
       {}},
      {"stream upgrade",
       [&] {
         auto root = freshRoot();
         installAndClear(*root, "hello.qpk", hello(finalRelease(1, 0), "1.0\n"));
         return root;
       },
       {"-"},
       hello11,
       {{"/flash/var/pdb/hello/version", newVersion,
         {"/flash/bin/hello", "/flash/etc/hello.conf"}}},
       {}},
      {"upgrade through /ram on a tight flash",
       [&] {
         auto root = freshRoot();
         installAndClear(*root, "big.qpk",
                         big(finalRelease(1, 0),
                             {fileEntry("bin/small", "small 1.0\n"),
                              fileEntry("etc/big.conf", "conf 1.0\n")}));
         root->addPackage("big.qpk", big11);
         root->leaveFree("/flash/.filler", 222 * 4096);
         return root;
       },
       {},
       "",
       {{"/flash/var/pdb/big/version", newVersion,
         {"/flash/bin/zbig", "/flash/bin/small", "/flash/etc/big.conf"}}},
       {}},
  };
  for (const CommitScenario& scenario : scenarios) {
    killThroughCommit(scenario);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
