/*
 * Gives each test a scratch root under /tmp, where router paths such as "/flash/x" become host
 * paths by prefixing the root, with small helpers to make, read, list and fill files there. tmpfs
 * mounts made through a Sandbox are recorded, then detached newest first by the destructor before
 * the whole tree is removed. canMountTmpfs checks once per process whether mounting works, keeping
 * the answer and the reason in one shared static record that tmpfsSkipReason reads. Call it, or
 * SKIP_WITHOUT_TMPFS, before mountTmpfs, because its first successful call is what moves the
 * process into a private mount namespace.
 */
#include "tests/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// nftw callback: it ignores remove's result and returns 0, so one entry that cannot be removed
// does not stop the walk over the rest.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// The cached answer of canMountTmpfs; checked makes the namespace switch happen at most once, and
// reason is only filled on a refusal.
struct MountState {
  bool checked = false;
  bool available = false;
  std::string reason;
};

// A function-local static, built on first use and shared by canMountTmpfs and tmpfsSkipReason.
MountState& mountState() {
  static MountState state;
  return state;
}

}  // namespace

Sandbox::Sandbox(std::initializer_list<const char*> directories) {
  // mkdtemp rewrites the X's in place, so this must be a writable array; on failure root_ stays
  // empty, which makes the destructor skip removal.
  char pattern[] = "/tmp/installer-sandbox-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  root_ = pattern;
  layout_ = Layout::rootedAt(root_);
  // Each goes through makeDir, which also makes missing parents; a failure is added as a test
  // failure but the remaining directories are still made.
  for (const char* directory : directories) makeDir(directory);
}

Sandbox::~Sandbox() {
  // Newest first, so a mount made inside an earlier mount is detached before it; MNT_DETACH
  // detaches even while files are open, and results are not checked.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    umount2(it->c_str(), MNT_DETACH);
  }
  if (!root_.empty()) {
    // FTW_DEPTH visits a directory's contents before the directory, so remove finds it empty;
    // FTW_PHYS keeps the walk from following symlinks out of the tree.
    nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

std::string Sandbox::path(const std::string& routerPath) const {
  // Plain concatenation, so routerPath should start with "/": root "/tmp/s" and "/flash/x" give
  // "/tmp/s/flash/x".
  return root_ + routerPath;
}

bool Sandbox::mountTmpfs(const std::string& routerPath, size_t bytes,
                         size_t inodes) {
  if (!makeDir(routerPath)) return false;
  std::string target = path(routerPath);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // With inodes 0 no limit option is passed and tmpfs keeps its default; bytes 4096 with inodes 3
  // gives "size=4096,mode=0755,nr_inodes=3".
  if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
  if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    ADD_FAILURE() << "mount tmpfs on " << target << ": " << strerror(errno);
    return false;
  }
  // Recorded as a host path for the destructor's unmount.
  mounts_.push_back(target);
  return true;
}

bool Sandbox::writeFile(const std::string& routerPath,
                        const std::string& content, unsigned mode) const {
  std::string target = path(routerPath);
  // The creation mode is reduced by the umask and is ignored for an existing file, hence the
  // fchmod below to set mode exactly.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << target << ": " << strerror(errno);
    return false;
  }
  ssize_t written = write(fd, content.data(), content.size());
  // A single write call; a short write counts as failure.
  bool ok = written == static_cast<ssize_t>(content.size());
  if (!ok) ADD_FAILURE() << "write " << target << ": " << strerror(errno);
  fchmod(fd, mode);
  close(fd);
  return ok;
}

bool Sandbox::makeDir(const std::string& routerPath) const {
  // Every missing component, like mkdir -p.
  std::string target = path(routerPath);
  // Starts past the root, so the root itself is not made; for root "/tmp/s" and "/flash/boot",
  // slash starts at 7, find gives 12, making "/tmp/s/flash", then npos makes the whole path and
  // ends the loop.
  for (size_t slash = root_.size() + 1; slash != std::string::npos;) {
    slash = target.find('/', slash + 1);
    std::string part = target.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir " << part << ": " << strerror(errno);
      return false;
    }
  }
  return true;
}

std::string Sandbox::readFile(const std::string& routerPath) const {
  std::ifstream in(path(routerPath), std::ios::binary);
  // A marker instead of empty text, so a test can tell an absent file from an empty one.
  if (!in.is_open()) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Sandbox::exists(const std::string& routerPath) const {
  struct stat status;
  // lstat, so a dangling symlink still counts as existing.
  return lstat(path(routerPath).c_str(), &status) == 0;
}

// Sorted so that results do not depend on readdir's order.
std::vector<std::string> directoryEntries(const std::string& hostPath) {
  std::vector<std::string> names;
  DIR* dir = opendir(hostPath.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Sandbox::list(const std::string& routerPath) const {
  return directoryEntries(path(routerPath));
}

bool Sandbox::fillUp(const std::string& routerPath) const {
  std::string target = path(routerPath) + "/filler";
  // O_APPEND lets repeated calls keep growing the same filler file.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return false;
  // Large pieces first, then ever smaller ones, so that the last byte of
  // room is taken too.
  static char zeros[65536];
  // Piece sizes halve from 65536 down to 1; each size is written until a write does not take the
  // whole piece, then the next smaller size tries the remaining room.
  for (size_t piece = sizeof zeros; piece > 0; piece /= 2) {
    while (write(fd, zeros, piece) == static_cast<ssize_t>(piece)) {
    }
  }
  // Judged by errno from the last failed write; any other error gives false.
  bool full = errno == ENOSPC;
  close(fd);
  return full;
}

bool canMountTmpfs() {
  MountState& state = mountState();
  // Later calls return the first answer without trying again.
  if (state.checked) return state.available;
  state.checked = true;
  if (geteuid() != 0) {
    state.reason = "needs root to mount tmpfs";
    return false;
  }
  // A private namespace keeps the test mounts out of the host's view and
  // takes them away when the process ends, even after a crash.
  if (unshare(CLONE_NEWNS) != 0) {
    state.reason = std::string("needs root to mount tmpfs (unshare: ") +
                   strerror(errno) + ")";
    return false;
  }
  // Making "/" recursively private stops mount events from propagating back to the namespace the
  // process was copied from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    state.reason = std::string("needs root to mount tmpfs (mount: ") +
                   strerror(errno) + ")";
    return false;
  }
  state.available = true;
  return true;
}

// Empty until canMountTmpfs has refused.
std::string tmpfsSkipReason() { return mountState().reason; }
