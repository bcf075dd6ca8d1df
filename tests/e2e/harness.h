#ifndef INSTALLER_TESTS_E2E_HARNESS_H_
#define INSTALLER_TESTS_E2E_HARNESS_H_

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/version.h"
#include "tools/package_builder.h"

// End-to-end harness: runs the real installer binary (INSTALLER_BIN) in a
// throwaway root that holds the router's fixed paths, and inspects what it
// leaves behind.
//
// A root is a scratch directory whose "/flash" and "/ram" are separate
// tmpfs mounts of a chosen size, so that a copy across file systems, free
// space and a full disk are real. The installer is started in a child that
// chroots into the root; the system's /usr, /etc, /proc and the build
// directory are bind-mounted read-only beside "/flash" and "/ram" so the
// dynamically linked (and possibly sanitized) binary can start there.
// Mounting needs root: the process moves once into a private mount
// namespace, so nothing it mounts is seen outside and everything goes away
// with the process.
namespace e2e {

// What one run of the installer left: its exit status (128 + the signal
// number when it was killed), standard output and standard error.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Environment variables for the installer ("arch", "bootimage"). The run
// otherwise gets only PATH and the sanitizer options of this process.
using Environment = std::map<std::string, std::string>;

// The path of the installer under test; empty when INSTALLER_BIN is unset.
std::string installerBinary();

// Runs the installer in this process's own root, without chroot. Only for
// runs that touch no file (the usage line).
RunResult runInstallerHere(const std::vector<std::string>& args);

// The installer as built with INSTALLER_REQUIRE_SIGNED_BUNDLES
// (SIGNED_ONLY_INSTALLER_BIN, or installer_signed_only beside the test
// binary).
std::string signedOnlyInstallerBinary();

// Runs the package tool (QPK_BIN, or the qpk beside the test binary) in
// this process's own root.
RunResult runQpk(const std::vector<std::string>& args);

// Empty when roots can be made here; otherwise why not. The first call
// moves the process into its private mount namespace.
std::string rootsUnavailableReason();

// Skips the running test when roots cannot be made.
#define E2E_REQUIRE_ROOTS()                                        \
  do {                                                             \
    std::string e2eWhyNot = ::e2e::rootsUnavailableReason();       \
    if (!e2eWhyNot.empty()) GTEST_SKIP() << e2eWhyNot;             \
  } while (0)

// Where the end-to-end tests expect strace, which the kill tests run the
// installer under.
constexpr char kStrace[] = "/usr/bin/strace";

// Skips the running test when strace is not installed.
#define E2E_REQUIRE_STRACE()                                             \
  do {                                                                   \
    if (access(::e2e::kStrace, X_OK) != 0)                               \
      GTEST_SKIP() << "needs strace (scripts/deps.sh test installs it)"; \
  } while (0)

// One file-system object as a snapshot records it. type: 'f' regular file,
// 'd' directory, 'l' symbolic link, 'o' anything else. data: the content of
// a regular file or the text of a link.
struct FileState {
  char type = 'o';
  unsigned mode = 0;  // permission bits
  uint64_t size = 0;
  std::string data;

  bool operator==(const FileState& other) const {
    return type == other.type && mode == other.mode && size == other.size &&
           data == other.data;
  }
  bool operator!=(const FileState& other) const { return !(*this == other); }
};

// Every object under a directory, keyed by its path inside the root
// ("/flash/var/pdb/a/files"); the directory itself is included.
using Snapshot = std::map<std::string, FileState>;

// The paths that were added, removed or changed in type, mode, size or
// content between two snapshots.
std::set<std::string> changedPaths(const Snapshot& before,
                                   const Snapshot& after);

// The build time every test package carries unless a test says otherwise:
// Nov/14/2023 22:13:20 UTC.
constexpr uint32_t kBuildTime = 1700000000;

// The packed version of the final release major.minor(.build).
constexpr Version finalRelease(unsigned major, unsigned minor,
                               unsigned build = 0) {
  return (major << 24) | (minor << 16) | (0x66u << 8) | build;
}

// A regular file entry.
FileEntry fileEntry(const std::string& name, const std::string& data,
                    uint16_t permissions = 0644);

// A signed package holding files, with no lists.
PackageRecipe packageRecipe(const std::string& name, Version version,
                        const std::vector<FileEntry>& files);

// A dependency, conflict or bundle-list entry; 0 is no bound.
DependencyEntry entry(const std::string& name, Version minVersion = 0,
                      Version maxVersion = 0);

// Bytes that zlib cannot shrink, for tests that need a package of a size.
std::string incompressibleBytes(size_t size, uint32_t seed = 1);

// The console output with the status line taken out: the updates of the
// status line (cursor hidden, text, cursor shown) and the wipes before a
// message. What is left are the messages, one per line.
std::string messagesOf(const std::string& out);

// The lines of a text, without their newlines.
std::vector<std::string> linesOf(const std::string& text);

// The texts the status line showed, in order.
std::vector<std::string> statusLinesOf(const std::string& out);

struct RootOptions {
  uint64_t flashBytes = 32u << 20;
  // When not 0, "/flash" holds at most this many files and directories.
  uint64_t flashInodes = 0;
  uint64_t ramBytes = 32u << 20;
  // When not 0, "/flash/boot" is a tmpfs of its own of this size;
  // otherwise a plain directory on the "/flash" file system.
  uint64_t bootBytes = 0;
};

// A throwaway root. Paths given to its helpers are paths inside the root
// ("/flash/postlog"); the helpers fail the running test on any error.
// Fresh, it holds "/flash", "/flash/boot", "/flash/var/pdb",
// "/flash/rw/pckg", "/ram", "/ram/pdb" and "/rw". Everything is unmounted
// and removed when it is destroyed.
class TestRoot {
 public:
  explicit TestRoot(const RootOptions& options = RootOptions());
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  // Whether the root was set up completely; the reason is in the failure
  // the constructor added otherwise.
  bool ok() const { return ok_; }

  // The host path of the root, and of a path inside it.
  const std::string& hostRoot() const { return root_; }
  std::string host(const std::string& path) const { return root_ + path; }

  void writeFile(const std::string& path, const std::string& contents,
                 unsigned mode = 0644);
  void makeDir(const std::string& path);  // with missing parents
  void makeSymlink(const std::string& linkText, const std::string& path);
  // Removes a file, a link or a whole directory tree.
  void remove(const std::string& path);

  // Content of a file; empty (and a test failure) when it cannot be read.
  std::string readFile(const std::string& path) const;
  bool exists(const std::string& path) const;  // lstat: links count too
  bool isSymlink(const std::string& path) const;
  bool isDirectory(const std::string& path) const;
  std::string linkText(const std::string& path) const;
  // The names in a directory, sorted, without "." and "..".
  std::vector<std::string> list(const std::string& path) const;

  // Runs the installer chrooted into the root, with stdinData on its
  // standard input (a pipe). A run that takes longer than two minutes is
  // killed.
  RunResult run(const std::vector<std::string>& args,
                const std::string& stdinData = std::string(),
                const Environment& env = Environment()) const;
  // The same with another build of the installer, which must sit in the
  // installer's directory.
  RunResult runBuild(const std::string& binary,
                     const std::vector<std::string>& args,
                     const std::string& stdinData = std::string()) const;

  // Runs body in a child process chrooted into the root, so that code of
  // the installer's libraries sees the same fixed paths as the binary.
  // Returns body's result, or -1 when the child did not exit normally.
  int runInside(const std::function<int()>& body) const;

  Snapshot snapshot(const std::string& directory = "/flash") const;

  // Writes a package file into "/flash/rw/pckg/".
  void addPackage(const std::string& fileName, const std::string& bytes) {
    writeFile("/flash/rw/pckg/" + fileName, bytes);
  }

  // Files named "tmp" plus six characters (the change set's temporary
  // files) anywhere under directory.
  std::vector<std::string> temporaryFiles(
      const std::string& directory = "/flash") const;

  // Fault helpers.

  // The block size and the free bytes (all free blocks, as the installer
  // counts them) of the file system holding path; 0 when statfs fails.
  uint64_t blockSize(const std::string& path) const;
  uint64_t freeBytes(const std::string& path) const;

  // Allocates a filler file at fillerPath so that its file system keeps
  // exactly bytes free; bytes must be a multiple of the block size and no
  // more than is free now.
  void leaveFree(const std::string& fillerPath, uint64_t bytes);

  // Remounts one of the root's own mounts ("/flash", "/ram") read-only or
  // writable again.
  void remount(const std::string& path, bool readOnly);

  // Unmounts one of the root's own mounts and removes its mount point, so
  // that the path is missing altogether.
  void unmount(const std::string& path);

  // Runs wrapper (a program and its options, as seen inside the root)
  // chrooted into the root, with the installer's path and args after it:
  // a tracer that kills the installer at a chosen system call, say.
  RunResult runWrapped(const std::vector<std::string>& wrapper,
                       const std::vector<std::string>& args,
                       const std::string& stdinData = std::string(),
                       const Environment& env = Environment()) const;

  // Runs the installer under strace with straceOptions ("-e", ...); the
  // trace ("-o") lands in *trace when trace is not null.
  RunResult runStraced(const std::vector<std::string>& straceOptions,
                       const std::vector<std::string>& args, std::string* trace,
                       const std::string& stdinData = std::string(),
                       const Environment& env = Environment()) const;

 private:
  // Both add a test failure and return false when they fail.
  bool mountTmpfs(const std::string& path, uint64_t bytes,
                  uint64_t inodes = 0);
  bool bindReadOnly(const std::string& hostPath);

  bool ok_ = false;
  std::string root_;
  // Host paths of everything mounted here, in mounting order.
  std::vector<std::string> mounts_;
};

// A test on a fresh root, skipped where roots cannot be made.
class RootTest : public testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_ROOTS();
    newRoot();
  }

  // Replaces the root with a fresh one (a fatal failure when it cannot be
  // made: callers in a loop wrap it in ASSERT_NO_FATAL_FAILURE).
  void newRoot(const RootOptions& options = RootOptions()) {
    root_.reset();
    root_ = std::make_unique<TestRoot>(options);
    ASSERT_TRUE(root_->ok());
  }

  TestRoot& root() { return *root_; }

  // Replaces whatever waits in "/flash/rw/pckg/" with files (name, bytes).
  void putPackages(
      const std::vector<std::pair<std::string, std::string>>& files) {
    for (const std::string& old : root().list("/flash/rw/pckg")) {
      root().remove("/flash/rw/pckg/" + old);
    }
    for (const auto& file : files) root().addPackage(file.first, file.second);
  }

  std::unique_ptr<TestRoot> root_;
};

}  // namespace e2e

#endif  // INSTALLER_TESTS_E2E_HARNESS_H_
