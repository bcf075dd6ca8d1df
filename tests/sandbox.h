#ifndef INSTALLER_TESTS_SANDBOX_H_
#define INSTALLER_TESTS_SANDBOX_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "store/layout.h"

// The names in a directory of this host, sorted, without "." and "..";
// none when it cannot be read.
std::vector<std::string> directoryEntries(const std::string& hostPath);

// A fresh scratch root for tests that need the router's fixed paths: a new
// directory under /tmp with the subdirectories asked for, and the Layout
// rooted there. The destructor unmounts what the sandbox mounted and
// removes the whole tree.
//
// Paths given to the helpers are router paths ("/flash/x"); path() puts
// them under the root.
class Sandbox {
 public:
  // The subdirectories to make, as router paths, parents first.
  explicit Sandbox(std::initializer_list<const char*> directories = {
                       "/flash", "/flash/boot", "/ram", "/rw"});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  const Layout& layout() const { return layout_; }
  // root + routerPath.
  std::string path(const std::string& routerPath) const;

  // Mounts a tmpfs of the given size (bytes, rounded up to pages by the
  // kernel) on routerPath, creating the directory; with inodes not 0, it
  // holds that many files and directories at most (its root among them).
  // Needs canMountTmpfs(); false (with the reason added as a test failure)
  // when the mount fails.
  bool mountTmpfs(const std::string& routerPath, size_t bytes,
                  size_t inodes = 0);

  // Small file helpers on router paths; failures are added as test
  // failures by writeFile and makeDir.
  bool writeFile(const std::string& routerPath, const std::string& content,
                 unsigned mode = 0644) const;
  bool makeDir(const std::string& routerPath) const;
  // The whole content, or "<missing>" when it cannot be read.
  std::string readFile(const std::string& routerPath) const;
  bool exists(const std::string& routerPath) const;
  // Names in the directory, sorted, without "." and "..".
  std::vector<std::string> list(const std::string& routerPath) const;

  // Writes a file "filler" into routerPath until its file system is full.
  bool fillUp(const std::string& routerPath) const;

 private:
  std::string root_;
  Layout layout_;
  std::vector<std::string> mounts_;
};

// Whether this process may mount tmpfs file systems. On the first call as
// root it moves the whole test process into a private mount namespace, so
// that sandbox mounts are seen by no other process and vanish with it.
bool canMountTmpfs();
// Why canMountTmpfs() said no.
std::string tmpfsSkipReason();

// Skips the current test when real tmpfs mounts are not available.
#define SKIP_WITHOUT_TMPFS()                                 \
  do {                                                       \
    if (!canMountTmpfs()) GTEST_SKIP() << tmpfsSkipReason(); \
  } while (0)

#endif  // INSTALLER_TESTS_SANDBOX_H_
